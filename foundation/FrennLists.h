#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace orvex {

// Owning object list shared by several threads. Every operation takes the list's own lock, which is
// re-entrant on the thread that holds it; a caller that walks the list (Count / Items) holds Lock ...
// Unlock (or Guard) around the whole walk. The lock guards the list structure only, not the items.
// Destroying the list frees the items without locking: no other thread may use it by then.
template <class T>
class TFrennSyncObjectList {
 public:
  TFrennSyncObjectList() = default;
  virtual ~TFrennSyncObjectList() = default;
  TFrennSyncObjectList(const TFrennSyncObjectList&) = delete;
  TFrennSyncObjectList& operator=(const TFrennSyncObjectList&) = delete;

  void Lock() { FCS.lock(); }
  void Unlock() { FCS.unlock(); }
  std::unique_lock<std::recursive_mutex> Guard() { return std::unique_lock<std::recursive_mutex>(FCS); }

  // Index of the new item.
  int Add(std::unique_ptr<T> item) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    FItems.push_back(std::move(item));
    return static_cast<int>(FItems.size()) - 1;
  }

  // Throws std::out_of_range when index is below 0 or above Count.
  void Insert(int index, std::unique_ptr<T> item) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (index < 0 || static_cast<size_t>(index) > FItems.size())
      throw std::out_of_range("List index out of bounds");
    FItems.insert(FItems.begin() + index, std::move(item));
  }

  // Removes the item without freeing it; nullptr when it is not in the list.
  std::unique_ptr<T> Extract(const T* item) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    int i = Find(item);
    if (i < 0) return nullptr;
    std::unique_ptr<T> out = std::move(FItems[static_cast<size_t>(i)]);
    FItems.erase(FItems.begin() + i);
    return out;
  }

  // Removes and frees the item; its former index, or -1 (nothing freed) when it is not in the list.
  int Remove(const T* item) {
    std::unique_ptr<T> removed;  // freed after the lock is released
    std::lock_guard<std::recursive_mutex> lock(FCS);
    int i = Find(item);
    if (i >= 0) {
      removed = std::move(FItems[static_cast<size_t>(i)]);
      FItems.erase(FItems.begin() + i);
    }
    return i;
  }

  int IndexOf(const T* item) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    return Find(item);
  }

  // Index of the first item from startAt whose type is U (exact) or U or derived from U; -1 when none.
  template <class U>
  int FindInstanceOf(bool exact, int startAt) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    for (size_t i = startAt < 0 ? 0 : static_cast<size_t>(startAt); i < FItems.size(); ++i) {
      const T* p = FItems[i].get();
      if (p == nullptr) continue;
      if constexpr (std::is_polymorphic_v<T>) {
        if (exact ? typeid(*p) == typeid(U) : dynamic_cast<const U*>(p) != nullptr)
          return static_cast<int>(i);
      } else {
        if (std::is_same_v<T, U>) return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Throw std::out_of_range on an empty list.
  T* First() {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (FItems.empty()) throw std::out_of_range("List index out of bounds");
    return FItems.front().get();
  }
  T* Last() {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (FItems.empty()) throw std::out_of_range("List index out of bounds");
    return FItems.back().get();
  }

  // Removes and frees the item at index; an index outside the list is ignored.
  void Delete(int index) {
    std::unique_ptr<T> removed;
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (index < 0 || static_cast<size_t>(index) >= FItems.size()) return;
    removed = std::move(FItems[static_cast<size_t>(index)]);
    FItems.erase(FItems.begin() + index);
  }

  // Removes and frees every item.
  virtual void Clear() {
    std::vector<std::unique_ptr<T>> removed;
    std::lock_guard<std::recursive_mutex> lock(FCS);
    removed.swap(FItems);
  }

  // These take the lock as well, but a walk over several items needs the caller's Lock around it.
  int Count() {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    return static_cast<int>(FItems.size());
  }
  // Throws std::out_of_range outside the list.
  T* Items(int index) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (index < 0 || static_cast<size_t>(index) >= FItems.size())
      throw std::out_of_range("List index out of bounds");
    return FItems[static_cast<size_t>(index)].get();
  }

 private:
  int Find(const T* item) const {
    for (size_t i = 0; i < FItems.size(); ++i) {
      if (FItems[i].get() == item) return static_cast<int>(i);
    }
    return -1;
  }

  std::recursive_mutex FCS;
  std::vector<std::unique_ptr<T>> FItems;  // guarded by FCS
};

}  // namespace orvex
