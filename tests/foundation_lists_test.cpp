/*
 * Checks TFrennSyncObjectList, a lockable list of object pointers, by counting destroyed items. An
 * owning list frees each item it deletes, removes, clears or still holds when destroyed, and frees
 * an item it fails to insert, while Extract hands an item back unfreed. A list built with false
 * frees nothing and refuses unique_ptr items. The last test holds the list's lock across several
 * calls on one thread and shows another thread waiting until Unlock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/FrennLists.h"

using orvex::TFrennSyncObjectList;

namespace {

// Counts TItem destructor calls; each test resets it before counting.
int gFreed = 0;

struct TItem {
  explicit TItem(int v) : value(v) {}
  // Virtual, so a TSpecialItem freed through a TItem pointer is counted too.
  virtual ~TItem() { ++gFreed; }
  int value;
};
struct TSpecialItem : TItem {
  using TItem::TItem;
};

}  // namespace

TEST(SyncObjectList, OwnershipAndIndexRules) {
  gFreed = 0;
  {
    TFrennSyncObjectList<TItem> list;
    EXPECT_THROW(list.First(), std::out_of_range);
    EXPECT_THROW(list.Last(), std::out_of_range);
    EXPECT_EQ(list.Add(std::make_unique<TItem>(1)), 0);
    EXPECT_EQ(list.Add(std::make_unique<TItem>(3)), 1);
    list.Insert(1, std::make_unique<TSpecialItem>(2));
    EXPECT_THROW(list.Insert(4, std::make_unique<TItem>(9)), std::out_of_range);
    EXPECT_EQ(gFreed, 1);  // the item that could not be inserted
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.First()->value, 1);
    EXPECT_EQ(list.Items(1)->value, 2);
    EXPECT_EQ(list.Last()->value, 3);

    // Indexes outside 0 to Count()-1 are ignored rather than thrown.
    list.Delete(-1);
    list.Delete(list.Count());
    EXPECT_EQ(list.Count(), 3);

    TItem stranger(7);
    EXPECT_EQ(list.Remove(&stranger), -1);
    EXPECT_EQ(list.Extract(&stranger), nullptr);
    EXPECT_EQ(gFreed, 1);

    EXPECT_EQ(list.FindInstanceOf<TSpecialItem>(true, 0), 1);
    EXPECT_EQ(list.FindInstanceOf<TSpecialItem>(true, 2), -1);
    // With true only the exact type matches, so the TSpecialItem at index 1 is skipped and index 2
    // is found; with false it matches as a TItem.
    EXPECT_EQ(list.FindInstanceOf<TItem>(true, 1), 2);
    EXPECT_EQ(list.FindInstanceOf<TItem>(false, 1), 1);

    TItem* second = list.Items(1);
    std::unique_ptr<TItem> extracted(list.Extract(second));
    EXPECT_EQ(extracted.get(), second);
    EXPECT_EQ(gFreed, 1);  // extracted, not freed
    EXPECT_EQ(list.Count(), 2);

    TItem* last = list.Last();
    EXPECT_EQ(list.IndexOf(last), 1);
    EXPECT_EQ(list.Remove(last), 1);
    EXPECT_EQ(gFreed, 2);
    list.Delete(0);
    EXPECT_EQ(gFreed, 3);

    list.Add(std::make_unique<TItem>(4));
    list.Add(std::make_unique<TItem>(5));
    list.Clear();
    EXPECT_EQ(gFreed, 5);
    list.Add(std::make_unique<TItem>(6));
  }
  EXPECT_EQ(gFreed, 8);  // the list's last item, the extracted one and the stranger
}

// A list created without ownership never frees what it holds, whichever way an item leaves it.
TEST(SyncObjectList, NonOwningListFreesNothing) {
  gFreed = 0;
  TItem a(1), b(2), c(3), d(4);
  {
    TFrennSyncObjectList<TItem> list(false);
    EXPECT_FALSE(list.OwnsObjects());
    EXPECT_EQ(list.Add(&a), 0);
    list.Add(&b);
    list.Insert(0, &c);
    EXPECT_THROW(list.Insert(9, &d), std::out_of_range);
    EXPECT_THROW(list.Add(std::make_unique<TItem>(5)), std::logic_error);  // stays with the caller
    // The unique_ptr kept the rejected item and freed it once the throw left the call.
    EXPECT_EQ(gFreed, 1);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.First(), &c);
    EXPECT_EQ(list.Remove(&a), 1);
    EXPECT_EQ(list.Extract(&b), &b);
    list.Add(&a);
    list.Delete(0);
    list.Add(&b);
    list.Add(&d);
    list.Clear();
    list.Add(&a);
  }
  EXPECT_EQ(gFreed, 1);
  EXPECT_EQ(a.value + b.value + c.value + d.value, 10);
}

TEST(SyncObjectList, LockIsReentrantAndExcludesOtherThreads) {
  TFrennSyncObjectList<TItem> list;
  list.Lock();
  TItem* mine = list.Items(list.Add(std::make_unique<TItem>(1)));  // no self-deadlock
  std::atomic<bool> added{false};
  std::thread other([&] {
    list.Add(std::make_unique<TItem>(2));
    added = true;
  });
  // Gives the other thread time to reach Add and block on the lock this thread holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(added);  // waits for our Unlock
  EXPECT_EQ(list.Remove(mine), 0);
  EXPECT_EQ(list.Count(), 0);
  list.Unlock();
  other.join();
  EXPECT_TRUE(added);
  auto guard = list.Guard();
  EXPECT_EQ(list.Count(), 1);
}
