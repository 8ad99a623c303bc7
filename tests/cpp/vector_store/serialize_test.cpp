/*
 * Checks the bounds-tested readers for serialized data and the validation of vectors. A reader
 * takes the buffer and a cursor: on success it returns the value and moves the cursor past it, on
 * failure it returns an error naming the caller's context and leaves the cursor alone. Error texts
 * are compared in full, so a change of wording shows up here.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "vector/ivf/serialize/serialize.h"
#include "vector/types/vector_types.h"

namespace zentoq::vector {
namespace {

TEST(SerializeReaders, ReadAdvanceAndUnderflow) {
  // Little-endian bytes: a u32 of 1, a u64 of 2 at offset 4, and 1.0f (0x3f800000) at offset 12.
  const std::vector<uint8_t> buf = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3f};
  uint64_t off = 0;
  EXPECT_EQ(serialize::read_u32(buf, off, "a"), 1u);
  EXPECT_EQ(off, 4u);
  EXPECT_EQ(serialize::read_u64(buf, off, "b"), 2u);
  EXPECT_EQ(off, 12u);
  EXPECT_EQ(serialize::read_f32(buf, off), 1.0f);
  EXPECT_EQ(off, 16u);
  struct Case {
    uint64_t offset;
    uint64_t need;
    const char* text;
  };
  // An offset past the end reports 0 bytes available; a plain 16 - 20 in unsigned arithmetic would
  // wrap to a huge number.
  const Case cases[] = {
      {14, 4, "Buffer underflow in ctx: need 4 bytes at offset 14, but only 2 available"},
      {20, 8, "Buffer underflow in ctx: need 8 bytes at offset 20, but only 0 available"},
      {UINT64_MAX, 4, "Buffer underflow in ctx: need 4 bytes at offset 18446744073709551615, but only 0 available"},
  };
  for (const Case& c : cases) {
    uint64_t o = c.offset;
    const std::string text = c.need == 4 ? serialize::read_u32(buf, o, "ctx").error().to_string()
                                         : serialize::read_u64(buf, o, "ctx").error().to_string();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(o, c.offset);
  }
  EXPECT_TRUE(serialize::check_bytes(buf, 16, 0, "x").has_value());
  // 1 + UINT64_MAX wraps to 0, so comparing offset plus need with the size would accept this.
  EXPECT_FALSE(serialize::check_bytes(buf, 1, UINT64_MAX, "x").has_value());
  uint64_t o = 15;
  EXPECT_EQ(serialize::read_f32(buf, o).error().to_string(),
            "Buffer underflow in row group data: need 4 bytes at offset 15, but only 1 available");
  EXPECT_EQ(SerializeError::invalid_magic(0x56454331, 0xab).to_string(),
            "Invalid magic: expected 0x56454331, got 0x000000AB");
  EXPECT_EQ(SerializeError::invalid_metric(3).to_string(),
            "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)");
}

TEST(VectorValidation, FirstOffenderDecides) {
  struct Case {
    std::vector<float> v;
    const char* text;
  };
  // An empty vector has no non-zero value and counts as all zeros. 1e-12 passes: being tiny does
  // not make it zero.
  const Case cases[] = {
      {{0.0f, -0.0f}, "Invalid vector: Vector is all zeros"},
      {{}, "Invalid vector: Vector is all zeros"},
      {{1.0f, NAN, INFINITY}, "Invalid vector: Vector contains NaN"},
      {{INFINITY, NAN}, "Invalid vector: Vector contains Infinity"},
      {{-INFINITY}, "Invalid vector: Vector contains Infinity"},
      {{1e-12f, 0.0f}, nullptr},
  };
  for (const Case& c : cases) {
    auto err = validate(c.v);
    if (c.text == nullptr) {
      EXPECT_FALSE(err.has_value());
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->to_string(), c.text);
    }
  }
  EXPECT_EQ(VectorError::dimension_mismatch(128, 64).to_string(), "Vector dimension mismatch: expected 128, got 64");
  EXPECT_EQ(VectorError::not_found(9).to_string(), "Vector not found: 9");
  EXPECT_EQ(VectorError::invariant_violation("x").to_string(), "Invariant violation: x");
}

}  // namespace
}  // namespace zentoq::vector
