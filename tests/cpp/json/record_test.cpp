// Records in both forms, unit variants, lists and id maps, on a small record family
// shaped like the stores that the index searches read.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/json/reader.h"
#include "util/json/record.h"

using namespace zentoq::json;

namespace {

// Reads a small Holder record from JSON text and checks both the values it yields and the exact
// error text and position. read_holder owns the Reader and drives read_record, which hands back a
// field index; the callback switches on that index and reads the value into the matching member,
// going through read_config for the nested record. An error travels up unchanged, and finish runs
// last to reject leftover text. The field-name tables and the switch cases share their order, so
// one can't be reordered without the other.
struct Config {
  uint64_t dimensions = 0;
  // 99 is no index into kMetrics, whose indices run from 0 to 2, so a later 0 for Cosine shows
  // that the value was really read.
  size_t metric = 99;
  uint64_t row_group_size = 0;
  uint64_t target = 0;
  bool normalize = false;
};

struct Holder {
  Config config;
  std::vector<uint32_t> words;
  std::vector<float> data;
  std::map<uint64_t, uint64_t> ids;
  // This text survives when the optional field is left out, which lets a test tell a missing note
  // from one that was read.
  std::string note = "absent";
};

constexpr std::array<std::string_view, 3> kMetrics = {"Cosine", "Euclidean", "DotProduct"};
// A name's position here is the index the callback gets and also its place in the array form.
// Index 3, fragment_target_size, lands in Config::target, so the member's name differs from the
// JSON one.
constexpr std::array<std::string_view, 5> kConfigFields = {"dimensions", "metric", "row_group_size",
                                                           "fragment_target_size", "normalize_on_insert"};
constexpr std::array<std::string_view, 5> kHolderFields = {"config", "words", "data", "ids", "note"};

// T is deduced from both arguments, so the reader's result type must match the destination exactly
// and no narrowing can slip in. On failure the error is passed on and out keeps its old value.
template <typename T>
Result<void> store(Result<T> v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

// Works on the caller's Reader, so it starts at the nested value and leaves the rest of the text
// to the caller. It must not call finish, because the outer record is still open.
Result<void> read_config(Reader& r, Config& c) {
  return read_record(r, RecordShape{"Config", kConfigFields}, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return store(r.read_u64(), c.dimensions);
      case 1:
        return store(read_unit_variant(r, kMetrics), c.metric);
      case 2:
        return store(r.read_u64(), c.row_group_size);
      case 3:
        return store(r.read_u64(), c.target);
      default:
        return store(r.read_bool(), c.normalize);
    }
  });
}

Result<Holder> read_holder(std::string_view text) {
  Holder h;
  Reader r(text);
  // Bit 4 of the mask marks index 4, note, as optional. That holds for the object form only: an
  // array with four elements still fails with an invalid length.
  auto e = read_record(r, RecordShape{"Holder", kHolderFields, /*optional=*/1u << 4}, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return read_config(r, h.config);
      case 1:
        // The slot is appended whether or not the read succeeds, so a failed read leaves a zero
        // element behind. That does no harm because read_holder returns the error and drops h.
        return read_array(r, [&]() { return store(r.read_u32(), h.words.emplace_back()); });
      case 2:
        return read_array(r, [&]() { return store(r.read_f32(), h.data.emplace_back()); });
      case 3:
        // Indexing the map makes a repeated id overwrite the earlier value: "5":0 followed by
        // "5":9 leaves 9. A repeated record field is an error instead.
        return read_id_map(r, [&](uint64_t id) { return store(r.read_u64(), h.ids[id]); });
      default: {
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        h.note = *s;
        return {};
      }
    }
  });
  if (!e) return std::unexpected(e.error());
  // Only whitespace may follow the record. Without this step a text such as a full holder followed
  // by {} would be accepted.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return h;
}

const std::string kConfig =
    R"({"dimensions":4,"metric":"Cosine","row_group_size":2,"fragment_target_size":8,"normalize_on_insert":true})";

// The config value always starts at column 11, after the 10 bytes of {"config":. With kConfig, 105
// bytes long, it ends at column 115 and rest starts at 117, which is what the expected error
// columns build on.
std::string holder(const std::string& config, const std::string& rest = R"("words":[],"data":[],"ids":{})") {
  return R"({"config":)" + config + "," + rest + "}";
}

TEST(Record, BothFormsReadTheSame) {
  // Covers the largest u32, an integer read as a float and a repeated id, with note left out.
  auto a = read_holder(holder(kConfig, R"("words":[1,4294967295],"data":[1, 2.5],"ids":{"5":0,"7":3,"5":9})"));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // The same values in array form, at both levels. The metric is written as an object with a null
  // value, the other spelling of a unit variant, and note has to be given here.
  auto b = read_holder(R"([[4,{"Cosine":null},2,8,true],[1,4294967295],[1,2.5],{"7":3,"5":9},"x"])");
  ASSERT_TRUE(b.has_value()) << b.error().text();
  for (const Holder* h : {&*a, &*b}) {
    EXPECT_EQ(h->config.dimensions, 4u);
    EXPECT_EQ(h->config.metric, 0u);
    EXPECT_EQ(h->config.row_group_size, 2u);
    EXPECT_EQ(h->config.target, 8u);
    EXPECT_TRUE(h->config.normalize);
    EXPECT_EQ(h->words, (std::vector<uint32_t>{1, 4294967295u}));
    EXPECT_EQ(h->data, (std::vector<float>{1.0f, 2.5f}));
    EXPECT_EQ(h->ids, (std::map<uint64_t, uint64_t>{{5, 9}, {7, 3}}));
  }
  EXPECT_EQ(a->note, "absent");
  EXPECT_EQ(b->note, "x");
}

TEST(Record, UnknownMembersAndEscapedNamesAndWhitespace) {
  const std::string text = "\n{ \"extra\" : {\"deep\": [1, {\"x\": null}]},\n  \"conf\\u0069g\" : " + kConfig +
                           ", \"words\":[], \"data\":[], \"ids\":{}, \"zz\": \"\\uDC00\" }  \r\n\t ";
  auto h = read_holder(text);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(h->config.dimensions, 4u);
}

TEST(Record, DepthCountsThroughSkippedMembers) {
  // The outer object and 126 arrays make 127 levels, which is still allowed; the error case with
  // 127 arrays fails on its last opening bracket, at column 5 + 127 = 132. The config that follows
  // also needs the skipped levels to be given back. substr(1) drops the second opening brace.
  const std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "," + holder(kConfig).substr(1);
  auto h = read_holder(ok);
  EXPECT_TRUE(h.has_value()) << h.error().text();
}

struct ErrCase {
  std::string text;
  std::string error;
};

class RecordErrors : public ::testing::TestWithParam<ErrCase> {};

TEST_P(RecordErrors, MessageAndPosition) {
  const auto& c = GetParam();
  auto h = read_holder(c.text);
  // Stops the test here on success, since there would be no error to compare below.
  ASSERT_FALSE(h.has_value()) << c.text;
  EXPECT_EQ(h.error().text(), c.error) << c.text;
}

const std::string kHead = R"({"config":)";  // 10 bytes before the config value

// Columns count bytes from 1, so changing kConfig or a field name shifts them. For
// {"metric":"cosine"} the brace is at 11, the name at 12 to 19, the colon at 20 and the string at
// 21 to 28, hence column 28. A duplicate field is reported right after its second name, before its
// value is read.
INSTANTIATE_TEST_SUITE_P(
    Messages, RecordErrors,
    ::testing::Values(
        ErrCase{holder(R"({"dimensions":4,"metric":"Cosine","row_group_size":2,"fragment_target_size":8})"),
                "missing field `normalize_on_insert` at line 1 column 88"},
        ErrCase{R"({"words":[],"data":[],"ids":{}})", "missing field `config` at line 1 column 31"},
        ErrCase{holder(R"({"metric":"cosine"})"),
                "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct` at line 1 column 28"},
        ErrCase{holder(R"({"metric":{"Cosine":1}})"), "invalid type: integer `1`, expected unit at line 1 column 31"},
        ErrCase{holder(R"({"metric":{"Cosine":null,"x":1}})"), "expected value at line 1 column 34"},
        ErrCase{holder(R"({"metric":5})"), "expected value at line 1 column 21"},
        ErrCase{holder(R"({"metric":{5:null}})"),
                "invalid type: integer `5`, expected variant identifier at line 1 column 22"},
        ErrCase{holder(R"({"dimensions":1.0})"),
                "invalid type: floating point `1.0`, expected u64 at line 1 column 27"},
        ErrCase{holder(R"({"dimensions":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 26"},
        ErrCase{holder(R"({"dimensions":1,"dimensions":2})"), "duplicate field `dimensions` at line 1 column 38"},
        ErrCase{holder(R"({"dimensions":"4"})"), "invalid type: string \"4\", expected u64 at line 1 column 27"},
        ErrCase{holder(R"({"normalize_on_insert":1})"),
                "invalid type: integer `1`, expected a boolean at line 1 column 34"},
        ErrCase{holder("5"), "invalid type: integer `5`, expected struct Config at line 1 column 11"},
        ErrCase{holder(R"([4,"Cosine",2,8])"),
                "invalid length 4, expected struct Config with 5 elements at line 1 column 26"},
        ErrCase{holder(R"([4,"Cosine",2,8,true,1])"), "trailing characters at line 1 column 32"},
        ErrCase{holder(R"([4,"Cosine",2,8,true,])"), "trailing comma at line 1 column 32"},
        ErrCase{holder(kConfig, R"("words":[4294967295, 4294967296],"data":[],"ids":{})"),
                "invalid value: integer `4294967296`, expected u32 at line 1 column 147"},
        ErrCase{holder(kConfig, R"("words":[],"data":[],"ids":{"abc":0})"),
                "invalid value: expected key to be a number in quotes at line 1 column 145"},
        ErrCase{holder(kConfig, R"("words":[],"data":[],"ids":{" 5":0})"),
                "invalid value: expected key to be a number in quotes at line 1 column 145"},
        ErrCase{holder(kConfig, R"("words":[],"data":[],"ids":{"-5":0})"),
                "invalid value: integer `-5`, expected u64 at line 1 column 147"},
        ErrCase{holder(kConfig, R"("words":[],"data":[],"ids":{"5x":0})"), "expected `\"` at line 1 column 147"},
        ErrCase{holder(kConfig, R"("words":{},"data":[],"ids":{})"),
                "invalid type: map, expected a sequence at line 1 column 124"},
        ErrCase{holder(kConfig, R"("words":[],"data":["1"],"ids":{})"),
                "invalid type: string \"1\", expected f32 at line 1 column 138"},
        ErrCase{R"([[4,"Cosine",2,8,true],[],[],{}] )",
                "invalid length 4, expected struct Holder with 5 elements at line 1 column 32"},
        ErrCase{holder(kConfig) + " {}", "trailing characters at line 1 column 148"},
        ErrCase{"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
                "recursion limit exceeded at line 1 column 132"}));

}  // namespace
