// The store's JSON text: both record forms, variants, id maps, numbers, and the message
// and position of each failure.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "vector/ivf/index/manifest_json.h"
#include "vector/store/manifest.h"

using namespace zentoq::vector;

namespace {

using Store = VectorManifest;

// Spliced as raw text both into doc() and in as element 0 of the array-form documents below, so
// those also show an object record being read inside an array record.
const std::string kConfig =
    R"({"dimensions":2,"metric":"Euclidean","row_group_size":4,"fragment_target_size":8,"normalize_on_insert":false})";
// The data mixes integers and fractions, with spaces after the commas: 1 and -3 must still be read
// as floats.
const std::string kFragment =
    R"({"id":0,"state":"Active","row_groups":[{"id":0,"count":2,"data":[1, 2.5, 0.1, -3]}],"total_vectors":2,"deletion_bitmap":[2],"deleted_count":1})";

// Both arguments go in unescaped. The tail lands after the last member and before the closing
// brace, so it must be empty or begin with a comma to add members. The key "0" stands twice in
// vector_to_node on purpose.
std::string doc(const std::string& config = kConfig, const std::string& tail = "") {
  return R"({"config":)" + config + R"(,"fragments":[)" + kFragment +
         R"(],"active_fragment_id":0,"total_vectors":2,"total_deleted":1,"next_vector_id":2,)" +
         R"("node_to_vector":{"10":0},"vector_to_node":{"0":10,"0":11},"vector_locations":{"0":{"fragment_id":0,"local_index":0}})" +
         tail + "}";
}

TEST(ManifestJson, ReadsEveryField) {
  auto m = manifest_from_json<Store>(doc());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->config.dimensions, 2u);
  EXPECT_EQ(m->config.metric, DistanceMetric::Euclidean);
  EXPECT_EQ(m->config.row_group_size, 4u);
  EXPECT_FALSE(m->config.normalize_on_insert);
  // Stops the test here on a wrong count, since the next lines index fragments[0].
  ASSERT_EQ(m->fragments.size(), 1u);
  EXPECT_EQ(m->fragments[0].row_groups[0].data, (std::vector<float>{1.0f, 2.5f, 0.1f, -3.0f}));
  EXPECT_EQ(m->fragments[0].deletion_bitmap, (std::vector<uint32_t>{2}));
  EXPECT_EQ(m->vector_to_node.at(0), 11u);  // the later of a repeated key
  EXPECT_EQ(m->vector_locations.at(0), (VectorLocation{0, 0}));
  EXPECT_EQ(m->next_vector_id, 2u);
}

TEST(ManifestJson, ArrayFormAndVariantObjects) {
  // Each record lists its values in field order, without names, and a variant is an object with
  // one null member. vector_to_node holds just 11, the value that the repeated key in doc() ends
  // with, so the two stores compare equal.
  const std::string arrays =
      R"([[2,{"Euclidean":null},4,8,false],[[0,{"Active":null},[[0,2,[1,2.5,0.1,-3]]],2,[2],1]],0,2,1,2,{"10":0},{"0":11},{"0":[0,0]}])";
  auto a = manifest_from_json<Store>(arrays);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  auto b = manifest_from_json<Store>(doc());
  EXPECT_EQ(a->config, b->config);
  EXPECT_EQ(a->fragments, b->fragments);
  EXPECT_EQ(a->vector_locations, b->vector_locations);
  EXPECT_EQ(a->vector_to_node, b->vector_to_node);
}

struct Case {
  std::string text;
  std::string message;  // the message without the position
};

class ManifestErrors : public ::testing::TestWithParam<Case> {};

TEST_P(ManifestErrors, Message) {
  const auto& c = GetParam();
  auto m = manifest_from_json<Store>(c.text);
  ASSERT_FALSE(m.has_value()) << c.text;
  const std::string text = m.error().text();
  // Cuts at the last " at line ", so a message is compared whole up to its position. If there is
  // no such suffix, rfind gives npos and the entire text is compared.
  EXPECT_EQ(text.substr(0, text.rfind(" at line ")), c.message) << c.text;
}

// Elements are read in order, so the first bad one decides the message: the document starting with
// 1 has only 8 elements, yet reports the config. A repeated record field is an error, unlike a
// repeated map key. Number errors depend on how the text was read: 4294967296 is 2^32, an integer
// too large for u32, hence an invalid value, while 18446744073709551616 is 2^64, past every u64,
// so it is read as floating point and becomes an invalid type.
INSTANTIATE_TEST_SUITE_P(
    Messages, ManifestErrors,
    ::testing::Values(
        Case{doc(R"({"dimensions":2,"metric":"Cosine","row_group_size":4,"fragment_target_size":8})"),
             "missing field `normalize_on_insert`"},
        Case{
            doc(R"({"dimensions":2,"metric":"cosine","row_group_size":4,"fragment_target_size":8,"normalize_on_insert":true})"),
            "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct`"},
        Case{doc(kConfig, R"(,"config":{})"), "duplicate field `config`"},
        Case{R"([1,[],0,0,0,0,{},{}])", "invalid type: integer `1`, expected struct VectorStoreConfig"},
        Case{"[" + kConfig + R"(,[],0,0,0,0,{},{}])",
             "invalid length 8, expected struct VectorManifest with 9 elements"},
        Case{"[" + kConfig + R"(,[],0,0,0,0,{},{},{},5])", "trailing characters"},
        Case{"[" + kConfig + R"(,[],0,0,0,0,{},{},{},])", "trailing comma"},
        Case{"[" + kConfig + R"(,[],0,0,0,0,{"abc":1},{},{}])", "invalid value: expected key to be a number in quotes"},
        Case{"[" + kConfig + R"(,[[0,"Sealed",[[0,1]],0,[],0]],0,0,0,0,{},{},{}])",
             "invalid length 2, expected struct RowGroup with 3 elements"},
        Case{"[" + kConfig + R"(,[[0,"Sealed",[],0,[]]],0,0,0,0,{},{},{}])",
             "invalid length 5, expected struct Fragment with 6 elements"},
        Case{R"([[1,"Cosine"],[],0,0,0,0,{},{},{}])",
             "invalid length 2, expected struct VectorStoreConfig with 5 elements"},
        Case{"[" + kConfig + R"(,[],0,0,0,0,{},{},{"1":[1]}])",
             "invalid length 1, expected struct VectorLocation with 2 elements"},
        Case{"[" + kConfig + R"(,[[0,"Open",[],0,[],0]],0,0,0,0,{},{},{}])",
             "unknown variant `Open`, expected `Active` or `Sealed`"},
        Case{"[" + kConfig + R"(,[[0,"Sealed",[],0,[4294967296],0]],0,0,0,0,{},{},{}])",
             "invalid value: integer `4294967296`, expected u32"},
        Case{"[" + kConfig + R"(,[],1.0,0,0,0,{},{},{}])", "invalid type: floating point `1.0`, expected u64"},
        Case{"[" + kConfig + R"(,[],-1,0,0,0,{},{},{}])", "invalid value: integer `-1`, expected u64"},
        Case{"[" + kConfig + R"(,[],18446744073709551616,0,0,0,{},{},{}])",
             "invalid type: floating point `18446744073709552000.0`, expected u64"},
        Case{"[" + kConfig + R"(,{},0,0,0,0,{},{},{}])", "invalid type: map, expected a sequence"},
        Case{"[" + kConfig + R"(,[],0,0,0,0,[],{},{}])", "invalid type: sequence, expected a map"},
        Case{doc() + " {}", "trailing characters"}, Case{doc() + " 1", "trailing characters"}));

// The unknown member "x" is skipped, but its nesting still counts. The enclosing object adds one
// level: 126 brackets make 127 levels and pass, 127 make 128 and fail.
TEST(ManifestJson, DepthThroughAnIgnoredMember) {
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(manifest_from_json<Store>(doc(kConfig, R"(,"x":)" + deep126)).has_value());
  auto m = manifest_from_json<Store>(doc(kConfig, R"(,"x":)" + deep127));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "recursion limit exceeded");
}

TEST(ManifestJson, NumbersAndKeys) {
  // Integers span 0 .. 2^64-1; "5" is a key, " 5", "5x", "-5" and "abc" are not.
  auto ok = manifest_from_json<Store>("[" + kConfig + R"(,[],18446744073709551615,0,0,0,{"5":0},{},{}])");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->active_fragment_id, 18446744073709551615u);
  EXPECT_EQ(ok->node_to_vector.at(5), 0u);
  // An empty key, a fraction and a leading zero are refused as well, so a number has one spelling
  // as a key.
  for (const char* key : {"abc", "-5", "5x", " 5", "", "5.0", "05"}) {
    // The key is pasted between quotes as it is, so a new entry in this list must need no JSON
    // escaping.
    auto bad = manifest_from_json<Store>("[" + kConfig + R"(,[],0,0,0,0,{")" + key + R"(":0},{},{}])");
    EXPECT_FALSE(bad.has_value()) << key;
  }
}

}  // namespace
