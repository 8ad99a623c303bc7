/*
 * Checks the records that the bindings exchange with the engine: property values, and the
 * statistics and check results shown to callers. The value tests turn a PropValue into a
 * PropertyValue, turn one back, or do both in a row, and compare kinds, payloads and float
 * rounding. Further tests fix the exact text of repr() and debug_form(), so a change of wording
 * there fails here. The statistics tests do the same for repr() and also fix the arithmetic behind
 * hit rates and node and edge counts, including what happens when 64-bit sums wrap. The tests
 * share no state and need no database.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bindings/types/prop_value_record.h"
#include "bindings/types/stats_records.h"

namespace zentoq::bindings {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Names a kind but leaves its value field unset. Conversion and repr() must then fall back to that
// kind's zero value: false, 0, 0.0, an empty string or an empty vector.
PropValue with_type(const char* t) {
  PropValue p;
  p.prop_type = t;
  return p;
}

struct EngineCase {
  const char* name;
  PropValue in;
  PropertyValue out;
};

TEST(PropValueRecord, ToEngineValueByExactKind) {
  // The payload is set but the kind is spelled "Int". Only the exact lower-case kind selects a
  // field, so the 9 is ignored and the result is null.
  PropValue all_fields = with_type("Int");
  all_fields.int_value = 9;
  const EngineCase cases[] = {
      {"null", PropValue::null(), PropertyValue::null()},
      {"bool", PropValue::of_bool(true), PropertyValue::of_bool(true)},
      {"int", PropValue::of_int(INT64_MIN), PropertyValue::of_int(INT64_MIN)},
      {"float", PropValue::of_float(-0.5), PropertyValue::of_float(-0.5)},
      {"string", PropValue::of_string("a\nb"), PropertyValue::of_string("a\nb")},
      {"vector", PropValue::of_vector({1.0, 2.5}), PropertyValue::of_vector({1.0f, 2.5f})},
      {"empty bool", with_type("bool"), PropertyValue::of_bool(false)},
      {"empty int", with_type("int"), PropertyValue::of_int(0)},
      {"empty float", with_type("float"), PropertyValue::of_float(0.0)},
      {"empty string", with_type("string"), PropertyValue::of_string("")},
      {"empty vector", with_type("vector"), PropertyValue::of_vector({})},
      {"unknown kind", with_type("text"), PropertyValue::null()},
      {"kind is case-sensitive", all_fields, PropertyValue::null()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversion is called on an rvalue and the case is const, so it is given a copy that it
    // may consume.
    PropValue copy = c.in;
    EXPECT_EQ(std::move(copy).to_property_value(), c.out);
  }
}

// A vector goes to the engine as 32-bit floats and comes back widened.
TEST(PropValueRecord, VectorRoundsToNearestFloat32) {
  const double max_f = FLT_MAX;
  // Halfway between FLT_MAX (0x1.fffffep127) and 2^128. The tie goes to the even significand,
  // which is 2^128 and so infinity as a float; the next double below it still rounds to FLT_MAX.
  const double midpoint_above_max = 0x1.ffffffp127;
  const struct {
    double in;
    double back;
  } cases[] = {
      {0.1, 0.10000000149011612},
      {1.0, 1.0},
      {1.0 + 0x1p-24, 1.0},                // tie: to the even significand
      {1.0 + 3 * 0x1p-24, 1.0 + 0x1p-22},  // tie: up to the even one
      {0x1p-149, 0x1p-149},                // smallest subnormal float
      {0x1p-150, 0.0},                     // tie between 0 and it: 0
      {max_f, max_f},
      {std::nextafter(midpoint_above_max, 0.0), max_f},
      {midpoint_above_max, kInf},
      {1e39, kInf},
      {-1e39, -kInf},
      {DBL_MAX, kInf},
      {kInf, kInf},
      {-0.0, -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    PropValue back = PropValue::from_property_value(PropValue::of_vector({c.in}).to_property_value());
    ASSERT_EQ(back.prop_type, "vector");
    // The element is read by index below, so a wrong length has to stop the test here.
    ASSERT_EQ(back.vector_value->size(), 1u);
    const double got = (*back.vector_value)[0];
    EXPECT_EQ(got, c.back);
    // -0.0 == 0.0 holds, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(got), std::signbit(c.back));
  }
  // NaN is unequal to itself and cannot go through the table's EXPECT_EQ.
  PropValue nan = PropValue::from_property_value(PropValue::of_vector({std::nan("")}).to_property_value());
  EXPECT_TRUE(std::isnan((*nan.vector_value)[0]));
}

TEST(PropValueRecord, FromEngineValueSetsOnlyTheKindsField) {
  const PropValue s = PropValue::from_property_value(PropertyValue::of_string("x"));
  EXPECT_EQ(s.prop_type, "string");
  EXPECT_EQ(s.string_value, "x");
  // This tests whether the fields are present, not what they hold: a bool_value set to false would
  // fail here too.
  EXPECT_FALSE(s.bool_value || s.int_value || s.float_value || s.vector_value);
  const PropValue n = PropValue::from_property_value(PropertyValue::null());
  EXPECT_EQ(n.prop_type, "null");
  EXPECT_FALSE(n.bool_value || n.int_value || n.float_value || n.string_value || n.vector_value);
}

// repr() puts strings in quotes without escaping what is inside, so inner quotes and newlines
// appear raw. It prints the whole float 2.0 as 2 and gives only the length of a vector.
TEST(PropValueRecord, ReprAndDebugForms) {
  const struct {
    PropValue v;
    const char* repr;
  } cases[] = {
      {PropValue::null(), "PropValue(null)"},
      {PropValue::of_bool(false), "PropValue(false)"},
      {PropValue::of_int(-7), "PropValue(-7)"},
      {PropValue::of_float(2.0), "PropValue(2)"},
      {PropValue::of_float(1e20), "PropValue(100000000000000000000)"},
      {PropValue::of_float(std::nan("")), "PropValue(NaN)"},
      {PropValue::of_string("say \"hi\"\n"), "PropValue(\"say \"hi\"\n\")"},
      {PropValue::of_vector({}), "PropValue(vector, len=0)"},
      {with_type("float"), "PropValue(0)"},
      {with_type("string"), "PropValue(\"\")"},
      {with_type("vector"), "PropValue(vector, len=0)"},
      {with_type("Null"), "PropValue(unknown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.repr(), c.repr);

  // Unlike repr(), this form lists every field, set or not, escapes the newline in a string and
  // writes whole floats with a decimal point, as in 1.0.
  EXPECT_EQ(PropValue::of_int(5).debug_form(),
            "PropValue { prop_type: \"int\", bool_value: None, int_value: Some(5), "
            "float_value: None, string_value: None, vector_value: None }");
  EXPECT_EQ(PropValue::of_string("a\nb").debug_form(),
            "PropValue { prop_type: \"string\", bool_value: None, int_value: None, "
            "float_value: None, string_value: Some(\"a\\nb\"), vector_value: None }");
  EXPECT_EQ(PropValue::of_vector({1, 0.5, 1e-7}).debug_form(),
            "PropValue { prop_type: \"vector\", bool_value: None, int_value: None, "
            "float_value: None, string_value: None, vector_value: Some([1.0, 0.5, 1e-7]) }");
}

TEST(StatsRecords, HitRates) {
  const struct {
    int64_t hits, misses;
    double rate;
  } cases[] = {
      {0, 0, 0.0},
      {3, 1, 0.75},
      {5, 0, 1.0},
      {0, 4, 0.0},
      // The sum wraps to INT64_MIN; the rate follows the wrapped total.
      {INT64_MAX, 1, static_cast<double>(INT64_MAX) / static_cast<double>(INT64_MIN)},
      // The sum wraps to 0.
      {INT64_MIN, INT64_MIN, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_rate(c.hits, c.misses), c.rate) << c.hits << "/" << c.misses;
}

TEST(StatsRecords, ReprsAndCounts) {
  DbStats s;
  s.snapshot_nodes = 10;
  s.delta_nodes_created = 2;
  s.delta_nodes_deleted = 1;
  s.snapshot_edges = 4;
  // Nodes are snapshot plus created minus deleted, 10 + 2 - 1 = 11. Edges follow the same pattern,
  // here 4 + 0 - 0.
  EXPECT_EQ(s.repr(), "DbStats(nodes=11, edges=4, wal_bytes=0, recommend_compact=false)");

  DbStats neg;
  neg.delta_nodes_deleted = 3;
  neg.delta_edges_added = 1;
  neg.delta_edges_deleted = 2;
  neg.wal_bytes = 4096;
  neg.recommend_compact = true;
  // Counts are not clamped at zero: 0 + 0 - 3 = -3 for nodes and 0 + 1 - 2 = -1 for edges.
  EXPECT_EQ(neg.node_count(), -3);
  EXPECT_EQ(neg.edge_count(), -1);
  EXPECT_EQ(neg.repr(), "DbStats(nodes=-3, edges=-1, wal_bytes=4096, recommend_compact=true)");

  DbStats wrap;
  wrap.snapshot_nodes = INT64_MAX;
  wrap.delta_nodes_created = 1;
  EXPECT_EQ(wrap.node_count(), INT64_MIN);

  // Each field gets a different number, so a repr that reads the wrong field shows. The values are
  // positional: reordering the members of these structs changes what the lines below expect.
  EXPECT_EQ((MvccStats{1, 2, 3, 4, 5, 6, 7}).repr(), "MvccStats(active_tx=1, gc_runs=4, versions_pruned=3)");
  EXPECT_EQ((CacheStats{1, 2, 3, 4, 5, 6, 7, 8, 9}).repr(),
            "CacheStats(property_hits=1, traversal_hits=4, query_hits=7)");
  EXPECT_EQ((CheckResult{true, {}, {"No nodes in database"}}).repr(), "CheckResult(valid=true, errors=0, warnings=1)");
  EXPECT_EQ((CheckResult{false, {"a", "b"}, {}}).repr(), "CheckResult(valid=false, errors=2, warnings=0)");
}

}  // namespace
}  // namespace zentoq::bindings
