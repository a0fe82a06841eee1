#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace orvex {

// Object list shared by several threads; it owns its items (frees them on removal) unless created with
// ownsObjects false. Every operation takes the list's own lock, which is re-entrant on the thread that
// holds it; a caller that walks the list (Count / Items) holds Lock ... Unlock (or Guard) around the
// whole walk. The lock guards the list structure only, not the items. Destroying the list frees the
// owned items without locking: no other thread may use it by then.
template <class T>
class TFrennSyncObjectList {
 public:
  explicit TFrennSyncObjectList(bool ownsObjects = true) : FOwnsObjects(ownsObjects) {}
  virtual ~TFrennSyncObjectList() {
    if (FOwnsObjects)
      for (T* item : FItems) delete item;
  }
  TFrennSyncObjectList(const TFrennSyncObjectList&) = delete;
  TFrennSyncObjectList& operator=(const TFrennSyncObjectList&) = delete;

  bool OwnsObjects() const { return FOwnsObjects; }

  void Lock() { FCS.lock(); }
  void Unlock() { FCS.unlock(); }
  std::unique_lock<std::recursive_mutex> Guard() { return std::unique_lock<std::recursive_mutex>(FCS); }

  // Index of the new item. An owning list takes the item over; the unique_ptr form is for owning lists
  // only (std::logic_error otherwise, the item left with the caller).
  int Add(T* item) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    FItems.push_back(item);
    return static_cast<int>(FItems.size()) - 1;
  }
  int Add(std::unique_ptr<T> item) {
    RequireOwning();
    const int index = Add(item.get());
    item.release();
    return index;
  }

  // Throws std::out_of_range when index is below 0 or above Count (an owning list frees the item).
  void Insert(int index, T* item) {
    std::unique_lock<std::recursive_mutex> lock(FCS);
    if (index < 0 || static_cast<size_t>(index) > FItems.size()) {
      lock.unlock();
      Release(item);
      throw std::out_of_range("List index out of bounds");
    }
    FItems.insert(FItems.begin() + index, item);
  }
  void Insert(int index, std::unique_ptr<T> item) {
    RequireOwning();
    Insert(index, item.release());
  }

  // Removes the item without freeing it; nullptr when it is not in the list. The caller owns what an
  // owning list gives out.
  T* Extract(const T* item) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    const int i = Find(item);
    if (i < 0) return nullptr;
    T* out = FItems[static_cast<size_t>(i)];
    FItems.erase(FItems.begin() + i);
    return out;
  }

  // Removes the item (an owning list frees it); its former index, or -1 (nothing freed) when absent.
  int Remove(const T* item) {
    T* removed = nullptr;
    int i;
    {
      std::lock_guard<std::recursive_mutex> lock(FCS);
      i = Find(item);
      if (i >= 0) {
        removed = FItems[static_cast<size_t>(i)];
        FItems.erase(FItems.begin() + i);
      }
    }
    Release(removed);  // after the lock is released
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
      const T* p = FItems[i];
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
    return FItems.front();
  }
  T* Last() {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (FItems.empty()) throw std::out_of_range("List index out of bounds");
    return FItems.back();
  }

  // Removes the item at index (an owning list frees it); an index outside the list is ignored.
  void Delete(int index) {
    T* removed = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(FCS);
      if (index < 0 || static_cast<size_t>(index) >= FItems.size()) return;
      removed = FItems[static_cast<size_t>(index)];
      FItems.erase(FItems.begin() + index);
    }
    Release(removed);
  }

  // Removes every item (an owning list frees them).
  virtual void Clear() {
    std::vector<T*> removed;
    {
      std::lock_guard<std::recursive_mutex> lock(FCS);
      removed.swap(FItems);
    }
    for (T* item : removed) Release(item);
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
    return FItems[static_cast<size_t>(index)];
  }

 private:
  int Find(const T* item) const {
    for (size_t i = 0; i < FItems.size(); ++i) {
      if (FItems[i] == item) return static_cast<int>(i);
    }
    return -1;
  }
  void Release(T* item) const {
    if (FOwnsObjects) delete item;
  }
  void RequireOwning() const {
    if (!FOwnsObjects) throw std::logic_error("The list does not own its items");
  }

  const bool FOwnsObjects;
  std::recursive_mutex FCS;
  std::vector<T*> FItems;  // guarded by FCS; freed by the list when FOwnsObjects
};

}  // namespace orvex
