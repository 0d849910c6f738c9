// SPDX-License-Identifier: MIT
#include "frame/handle_table.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qv {
namespace {

// Checks a table of three slots that trades object pointers for opaque handles. The tests add
// objects, look them up by handle, then remove, clear or overfill, and expect null wherever a
// handle no longer stands for an object, comes from a table of another kind or was made up. The
// objects live on the test's stack and outlast the table calls that use them.
struct Object {
  int id = 0;
};

using SmallTable = HandleTable<Object, 3>;

TEST(HandleTable, HandlesAreNonNullAndFindTheirObject) {
  SmallTable table(HandleKind::kReader);
  Object a{1}, b{2};
  void* ha = table.Add(&a);
  void* hb = table.Add(&b);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(table.Find(ha), &a);
  EXPECT_EQ(table.Find(hb), &b);
}

TEST(HandleTable, RemovedHandleStaysDeadWhenItsSlotIsReused) {
  SmallTable table(HandleKind::kReader);
  Object a{1}, b{2};
  void* stale = table.Add(&a);
  EXPECT_EQ(table.Remove(stale), &a);
  EXPECT_EQ(table.Remove(stale), nullptr);
  // Many reuses of the same slot, even for an object at the same address.
  for (int i = 0; i < 100; ++i) {
    void* fresh = table.Add(i % 2 ? &a : &b);
    EXPECT_NE(fresh, stale);
    EXPECT_EQ(table.Find(stale), nullptr);
    // Frees the slot for the next round. Without it the table would be full after three rounds,
    // and a null `fresh` would pass the check above without testing any reuse.
    table.Remove(fresh);
  }
  table.Add(&a);
  table.Clear();
  EXPECT_EQ(table.Find(stale), nullptr);
}

TEST(HandleTable, FullTableGivesNoHandle) {
  SmallTable table(HandleKind::kCard);
  Object o;
  // One object takes all three slots: adding a duplicate yields a further entry, so the fourth Add
  // meets a full table.
  for (int i = 0; i < 3; ++i) EXPECT_NE(table.Add(&o), nullptr);
  EXPECT_EQ(table.Add(&o), nullptr);
}

TEST(HandleTable, ForgedAndOtherKindHandlesFail) {
  SmallTable readers(HandleKind::kReader);
  SmallTable cards(HandleKind::kCard);
  Object o;
  void* reader = readers.Add(&o);
  void* card = cards.Add(&o);
  EXPECT_EQ(cards.Find(reader), nullptr);
  EXPECT_EQ(readers.Find(card), nullptr);
  Object stack;
  for (const void* forged : {static_cast<const void*>(&stack), static_cast<const void*>(nullptr),
                             reinterpret_cast<const void*>(std::uintptr_t{0xFFFFFFFF}),
                             reinterpret_cast<const void*>(std::uintptr_t{1})}) {
    EXPECT_EQ(readers.Find(forged), nullptr);
    EXPECT_EQ(cards.Find(forged), nullptr);
  }
}

TEST(HandleTable, ReservedSlotHasNoObjectUntilSet) {
  SmallTable table(HandleKind::kReader);
  Object o;
  void* handle = table.Add(nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(table.Find(handle), nullptr);
  table.Set(handle, &o);
  EXPECT_EQ(table.Find(handle), &o);
  int live = 0;
  // The two slots that were not handed out must be skipped, hence one visit in a table of three.
  table.ForEach([&](const void* h, Object* object) {
    EXPECT_EQ(h, handle);
    EXPECT_EQ(object, &o);
    ++live;
  });
  EXPECT_EQ(live, 1);
}

}  // namespace
}  // namespace qv
