// variable_length_array_dst, used through the dst_buf interface as the readers use it.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ult/dst_buf.h"
#include "ult/object_pool.h"
#include "ult/variable_length_array_dst.h"

namespace {

using bytes = std::vector<unsigned char>;
using ult::dst_buf;
using ult::variable_length_array_dst;

// Each append must return the start of the room it added. With 10 bytes there before, the first
// room starts at index 10 and the second at 13. The first is filled before the second append,
// because growth may move the storage and leave the older pointer dangling; for the same reason
// v.data() is asked for anew each time.
TEST(VariableLengthArrayDst, AppendsBehindWhatIsThereAndInCallOrder) {
  const struct {
    const char* what;
    bytes before;
  } cases[] = {{"empty vector", {}}, {"vector holding 10 bytes", bytes(10, 0x5A)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes v = c.before;
    variable_length_array_dst<bytes> dst(&v);
    dst_buf<unsigned char>& d = dst;
    const std::size_t s = c.before.size();

    unsigned char* first = d.append(3);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, v.data() + s);
    std::memcpy(first, "abc", 3);
    unsigned char* second = d.append(5);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second, v.data() + s + 3);
    std::memcpy(second, "defgh", 5);

    bytes expected = c.before;
    for (char ch : std::string("abcdefgh")) expected.push_back(static_cast<unsigned char>(ch));
    EXPECT_EQ(v, expected);
  }
}

TEST(VariableLengthArrayDst, AppendOfNothingReturnsNullAndLeavesTheVector) {
  bytes v = {1, 2, 3};
  variable_length_array_dst<bytes> dst(&v);
  EXPECT_EQ(dst.append(0), nullptr);
  EXPECT_EQ(v, (bytes{1, 2, 3}));
}

TEST(VariableLengthArrayDst, RoomTheCallerDoesNotWriteIsZero) {
  // Storage beyond the size that once held other bytes must not show through.
  bytes v(64, 0xEE);
  // Shrinking keeps the capacity, so the 62 old bytes still lie behind the two that remain and the
  // 40 new ones fit over them without new storage.
  v.resize(2);
  variable_length_array_dst<bytes> dst(&v);
  unsigned char* room = dst.append(40);
  ASSERT_NE(room, nullptr);
  room[0] = 7;
  EXPECT_EQ(v.size(), 42u);
  EXPECT_EQ(v[2], 7);
  // Index 2 took the 7; the other 39 added bytes, 3 to 41, must be zero.
  for (std::size_t i = 3; i < v.size(); ++i) EXPECT_EQ(v[i], 0) << i;
}

// An allocator that refuses more than a few bytes, standing in for exhausted memory.
template <class T>
struct small_allocator {
  using value_type = T;
  // The converting constructor below suppresses the implicit default one, which a vector made
  // without an allocator argument needs.
  small_allocator() = default;
  template <class U>
  small_allocator(const small_allocator<U>&) {}
  T* allocate(std::size_t n) {
    // For unsigned char n is a count of bytes. Growing from 3 to 1003 is refused, growing to 13
    // passes even if the vector reserves more than it needs.
    if (n > 100) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  // Instances hold no state, so one can free what another allocated.
  bool operator==(const small_allocator&) const { return true; }
};

TEST(VariableLengthArrayDst, VectorThatCannotGrowThrowsAndKeepsItsBytes) {
  using small = std::vector<unsigned char, small_allocator<unsigned char>>;
  small v = {9, 8, 7};
  variable_length_array_dst<small> dst(&v);
  EXPECT_THROW(dst.append(1000), std::bad_alloc);
  EXPECT_EQ(v, (small{9, 8, 7}));
  EXPECT_NE(dst.append(10), nullptr) << "it still takes what fits";
  EXPECT_EQ(v.size(), 13u);
}

// Counts the objects alive, so that the tests see which the pool makes, keeps and deletes.
struct counted {
  // The tests compare absolute counts, so each needs this to be 0 when it starts. That holds as
  // long as a pool deletes the objects it keeps when it is destroyed.
  static inline int alive = 0;
  counted() { ++alive; }
  ~counted() { --alive; }
};

TEST(ObjectPool, GivesBackObjectsForTheNextBorrowerAndMakesOnlyWhatIsOutAtOnce) {
  ult::object_pool<counted> pool;
  const counted* first;
  const counted* second;
  {
    const auto a = pool.borrow();
    const auto b = pool.borrow();
    // Only the addresses outlive the block, for comparing later; the objects themselves go back to
    // the pool at its end.
    first = &*a;
    second = &*b;
    EXPECT_NE(first, second);
  }
  EXPECT_EQ(counted::alive, 2);
  for (int round = 0; round < 3; ++round) {
    // Each round gives its object back before the next one borrows, so none should need a third
    // object.
    const auto again = pool.borrow();
    EXPECT_TRUE(&*again == first || &*again == second);
  }
  EXPECT_EQ(counted::alive, 2);
}

// With one slot, three objects exist while three are out, one remains once they are back, and none
// after the pool itself has gone.
TEST(ObjectPool, KeepsAtMostItsSlotsAndDeletesTheRestWhenGivenBack) {
  {
    ult::object_pool<counted, 1> pool;
    {
      const auto a = pool.borrow();
      const auto b = pool.borrow();
      const auto c = pool.borrow();
      EXPECT_EQ(counted::alive, 3);
    }
    EXPECT_EQ(counted::alive, 1);
  }
  EXPECT_EQ(counted::alive, 0);
}

}  // namespace
