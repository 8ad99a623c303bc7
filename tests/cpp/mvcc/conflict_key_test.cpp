/*
 * Checks how ConflictKey values render as text and how they compare. The text matters because
 * conflict errors quote it, and equality and hashing matter because the key sets rely on them to
 * find a repeated key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mvcc/conflict_key.h"

namespace zentoq::mvcc {
namespace {

TEST(ConflictKeyTest, TextForms) {
  struct Case {
    ConflictKey key;
    std::string text;
  };
  // The largest uint64_t, 2^64 - 1, has to print as an unsigned decimal; passing through a signed
  // type would turn it into -1.
  const uint64_t big = 18446744073709551615ull;
  const Case cases[] = {
      {ConflictKey::node(3), "node:3"},
      {ConflictKey::node(big), "node:18446744073709551615"},
      {ConflictKey::edge(1, 4294967295u, 2), "edge:1:4294967295:2"},
      {ConflictKey::node_prop(9, 7), "nodeprop:9:7"},
      {ConflictKey::edge_prop(1, 2, 3, 4), "edgeprop:1:2:3:4"},
      {ConflictKey::key("k"), "key:k"},
      {ConflictKey::key(""), "key:"},
      {ConflictKey::key("a:b \"c\""), "key:a:b \"c\""},
      {ConflictKey::neighbors_out(7, std::nullopt), "neighbors_out:7:*"},
      {ConflictKey::neighbors_out(7, 2), "neighbors_out:7:2"},
      {ConflictKey::neighbors_in(7, std::nullopt), "neighbors_in:7:*"},
      {ConflictKey::neighbors_in(7, 0), "neighbors_in:7:0"},
      {ConflictKey::node_labels(5), "nodelabels:5"},
      {ConflictKey::node_label(5, 6), "nodelabel:5:6"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.text(), c.text);
}

TEST(ConflictKeyTest, EqualityCoversKindAndEveryField) {
  // Every key differs from every other one; a set holds them all, and equal copies
  // (a key text rebuilt from other bytes included) collapse.
  const std::vector<ConflictKey> distinct = {
      ConflictKey::node(7),
      ConflictKey::node_labels(7),
      ConflictKey::neighbors_out(7, std::nullopt),
      ConflictKey::neighbors_out(7, 2),
      ConflictKey::neighbors_out(7, 0),
      ConflictKey::neighbors_in(7, std::nullopt),
      ConflictKey::neighbors_in(7, 2),
      ConflictKey::node_label(7, 2),
      ConflictKey::node_prop(7, 2),
      ConflictKey::edge(7, 2, 8),
      ConflictKey::edge(8, 2, 7),
      ConflictKey::edge_prop(7, 2, 8, 1),
      ConflictKey::edge_prop(7, 2, 8, 2),
      ConflictKey::key("7"),
      ConflictKey::key("7 "),
      // Ids past 2^20 and 2^32 stay apart from their low bits.
      ConflictKey::edge(7 + (1ull << 20), 2, 8),
      ConflictKey::node_prop(7 + (1ull << 40), 2),
  };
  // Two keys that compared equal would merge here and leave the set smaller than the list of 17.
  ConflictKeySet set(distinct.begin(), distinct.end());
  EXPECT_EQ(set.size(), distinct.size());
  // Compares both orders of a pair and a key with itself, so an equality that is one-sided or not
  // reflexive fails as well.
  for (size_t i = 0; i < distinct.size(); ++i) {
    for (size_t j = 0; j < distinct.size(); ++j) EXPECT_EQ(distinct[i] == distinct[j], i == j) << i << " " << j;
  }
  // Both keys are already in the set, so its size must stay at 17.
  set.insert(ConflictKey::key(std::string("7")));
  set.insert(ConflictKey::neighbors_out(7, 2));
  EXPECT_EQ(set.size(), distinct.size());
  // Equal keys need equal hashes, or a hash lookup would miss a stored key. std::string(1, '7') is
  // one character repeated once, the text "7".
  EXPECT_EQ(ConflictKey::key("7").hash(), ConflictKey::key(std::string(1, '7')).hash());
}

}  // namespace
}  // namespace zentoq::mvcc
