/*
 * Checks the ownership rules of NVX::Bytes, a length-plus-pointer byte buffer. Every construction,
 * copy, Set and assignment copies into a buffer of its own, and a zero length always leaves a null
 * pointer. A null source yields zero-filled bytes, and a move hands over the pointer and empties
 * the source. Equality is checked both ways over length and contents.
 */
#include "nvx/bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

using NVX::Bytes;

// Copies the buffer out so contents can be compared with EXPECT_EQ; on an empty buffer both ends
// are null and the vector comes out empty.
std::vector<unsigned char> Contents(const Bytes& bytes) {
  return std::vector<unsigned char>(bytes.GetData(), bytes.GetData() + bytes.Len());
}

TEST(BytesTest, EmptyBuffersHoldNoPointer) {
  const Bytes byDefault;
  // A non-null source with length zero still yields no allocation, so emptiness never depends on
  // the pointer passed in.
  const Bytes zeroLength(0, reinterpret_cast<const unsigned char*>("abc"));
  for (const Bytes* bytes : {&byDefault, &zeroLength}) {
    EXPECT_EQ(bytes->Len(), 0u);
    EXPECT_EQ(bytes->GetData(), nullptr);
  }
}

TEST(BytesTest, NullSourceGivesZeroedBytes) {
  const Bytes bytes(3, nullptr);
  ASSERT_EQ(bytes.Len(), 3u);
  ASSERT_NE(bytes.GetData(), nullptr);
  EXPECT_EQ(Contents(bytes), (std::vector<unsigned char>{0, 0, 0}));
}

TEST(BytesTest, ConstructorCopiesTheSource) {
  unsigned char source[] = {1, 2, 3, 4};
  const Bytes bytes(sizeof(source), source);
  source[0] = 9;
  // Writing to the source after construction shows the object holds its own copy rather than a
  // view of the caller's array.
  EXPECT_NE(bytes.GetData(), source);
  EXPECT_EQ(Contents(bytes), (std::vector<unsigned char>{1, 2, 3, 4}));
}

TEST(BytesTest, CopiesAreDeep) {
  const unsigned char source[] = {5, 6, 7};
  const Bytes original(sizeof(source), source);
  const Bytes copied(original);
  Bytes assigned;
  assigned = original;
  EXPECT_NE(copied.GetData(), original.GetData());
  EXPECT_NE(assigned.GetData(), original.GetData());
  EXPECT_EQ(Contents(copied), Contents(original));
  EXPECT_EQ(Contents(assigned), Contents(original));
}

TEST(BytesTest, CopyOutlivesOriginal) {
  const unsigned char source[] = {5, 6, 7};
  auto original = std::make_unique<Bytes>(sizeof(source), source);
  const Bytes copy(*original);
  // Destroying the original first would leave a shallow copy dangling; the copy must still read 5,
  // 6, 7.
  original.reset();
  EXPECT_EQ(Contents(copy), (std::vector<unsigned char>{5, 6, 7}));
}

TEST(BytesTest, SelfAssignmentKeepsContents) {
  const unsigned char source[] = {1, 2};
  Bytes bytes(sizeof(source), source);
  // Self-assignment must leave the same buffer in place, not swap in a new allocation.
  const unsigned char* before = bytes.GetData();
  Bytes& alias = bytes;
  bytes = alias;
  EXPECT_EQ(bytes.GetData(), before);
  EXPECT_EQ(Contents(bytes), (std::vector<unsigned char>{1, 2}));
}

TEST(BytesTest, AssigningAnEmptyBufferEmpties) {
  const unsigned char source[] = {1, 2};
  Bytes bytes(sizeof(source), source);
  bytes = Bytes();
  EXPECT_EQ(bytes.Len(), 0u);
  EXPECT_EQ(bytes.GetData(), nullptr);
}

TEST(BytesTest, SetReplacesAndZeroLengthEmpties) {
  const unsigned char first[] = {1, 2, 3};
  const unsigned char second[] = {4};
  Bytes bytes(sizeof(first), first);
  bytes.Set(sizeof(second), second);
  EXPECT_EQ(Contents(bytes), (std::vector<unsigned char>{4}));
  bytes.Set(2, nullptr);
  EXPECT_EQ(Contents(bytes), (std::vector<unsigned char>{0, 0}));
  bytes.Set(0, second);
  EXPECT_EQ(bytes.Len(), 0u);
  EXPECT_EQ(bytes.GetData(), nullptr);
}

TEST(BytesTest, SetFromOwnBufferKeepsTheBytes) {
  const unsigned char source[] = {1, 2, 3, 4};
  Bytes bytes(sizeof(source), source);
  // The source lies inside the buffer being replaced, so Set must read the bytes 3, 4 before it
  // lets go of the old storage.
  bytes.Set(2, bytes.GetData() + 2);
  EXPECT_EQ(Contents(bytes), (std::vector<unsigned char>{3, 4}));
}

TEST(BytesTest, ClearEmpties) {
  Bytes bytes(4, nullptr);
  bytes.Clear();
  EXPECT_EQ(bytes.Len(), 0u);
  EXPECT_EQ(bytes.GetData(), nullptr);
  // A second Clear on an already empty buffer is allowed and changes nothing.
  bytes.Clear();
  EXPECT_EQ(bytes.Len(), 0u);
}

TEST(BytesTest, MoveLeavesSourceEmpty) {
  const unsigned char source[] = {1, 2};
  Bytes from(sizeof(source), source);
  const unsigned char* buffer = from.GetData();
  Bytes to(std::move(from));
  EXPECT_EQ(to.GetData(), buffer);
  EXPECT_EQ(from.GetData(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(from.Len(), 0u);
}

// The EmptyAndZeroByte row shows that an empty buffer and a single zero byte differ, because
// lengths are compared and not just the bytes both hold.
struct EqualityCase {
  const char* name;
  std::vector<unsigned char> left;
  std::vector<unsigned char> right;
  bool equal;
};

class BytesEqualityTest : public testing::TestWithParam<EqualityCase> {};

TEST_P(BytesEqualityTest, ComparesLengthAndContents) {
  const EqualityCase& c = GetParam();
  // Empty vectors pass null explicitly; a zero length gives an empty buffer whatever the pointer.
  const Bytes left(static_cast<uint32_t>(c.left.size()), c.left.empty() ? nullptr : c.left.data());
  const Bytes right(static_cast<uint32_t>(c.right.size()), c.right.empty() ? nullptr : c.right.data());
  EXPECT_EQ(left == right, c.equal);
  EXPECT_EQ(right == left, c.equal);
  // Comparing an object with itself must hold for every row, the empty ones included.
  EXPECT_TRUE(left == left);
}

// Each row's name becomes the test name suffix, so it must stay a valid identifier without spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, BytesEqualityTest,
    testing::Values(EqualityCase{"BothEmpty", {}, {}, true}, EqualityCase{"Same", {1, 2, 3}, {1, 2, 3}, true},
                    EqualityCase{"DifferentContent", {1, 2, 3}, {1, 2, 4}, false},
                    EqualityCase{"DifferentLength", {1, 2}, {1, 2, 3}, false},
                    EqualityCase{"EmptyAndZeroByte", {}, {0}, false}),
    [](const testing::TestParamInfo<EqualityCase>& info) { return std::string(info.param.name); });

}  // namespace
