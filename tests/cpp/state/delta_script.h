// A small script language for driving a DeltaState from test tables, and a canonical
// text form of a delta to compare against.
//
// Script: operations separated by spaces.
//   c7       create node 7            c7=a   create node 7 with key "a"
//   d7       delete node 7
//   +1.0.2   add edge 1 -0-> 2        -1.0.2 delete edge 1 -0-> 2
//   L5+1     add label 1 to node 5    L5-1   remove label 1 from node 5
//   p5.3=9   node 5, key 3 := 9       p5.3-  delete node 5's key 3
//   e1.0.2.3=9 / e1.0.2.3-            the same for the edge 1 -0-> 2
//   N3=x     define label 3 "x"
//
// Canonical form: non-empty parts in a fixed order, separated by spaces; map keys sorted,
// edge sets in their own order (so the set order is checked too), "~" for a tombstone:
//   C:7=a,8        created nodes (with key)     X:9            deleted nodes
//   M:5            modified nodes               R5:+1-2,p3=9,p4=~   non-empty records
//   O+:1>0.2       out-edges added (src>etype.dst)      O-: out-edges deleted
//   I+:2<0.1       in-edges added (dst<etype.src)       I-: in-edges deleted
//   EP:1.0.2{3=9}  edge properties              NL:3=x  new labels
//   K:a=7          keys
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/panic.h"
#include "core/delta/delta_state.h"

namespace zentoq::test {

inline SharedValue int_value(int64_t v) { return std::make_shared<const PropertyValue>(PropertyValue::of_int(v)); }

inline std::vector<uint64_t> split_numbers(const std::string& s) {
  std::vector<uint64_t> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, '.')) out.push_back(std::stoull(part));
  return out;
}

inline void run_script(DeltaState& d, const std::string& script) {
  std::stringstream in(script);
  std::string op;
  while (in >> op) {
    char c = op[0];
    std::string rest = op.substr(1);
    if (c == 'c') {
      auto eq = rest.find('=');
      if (eq == std::string::npos) {
        d.create_node(std::stoull(rest), std::nullopt);
      } else {
        d.create_node(std::stoull(rest.substr(0, eq)), rest.substr(eq + 1));
      }
    } else if (c == 'd') {
      d.delete_node(std::stoull(rest));
    } else if (c == '+' || c == '-') {
      auto n = split_numbers(rest);
      if (c == '+') {
        d.add_edge(n[0], static_cast<uint32_t>(n[1]), n[2]);
      } else {
        d.delete_edge(n[0], static_cast<uint32_t>(n[1]), n[2]);
      }
    } else if (c == 'L') {
      auto sign = rest.find_first_of("+-");
      uint64_t id = std::stoull(rest.substr(0, sign));
      auto label = static_cast<uint32_t>(std::stoul(rest.substr(sign + 1)));
      if (rest[sign] == '+') {
        d.add_node_label(id, label);
      } else {
        d.remove_node_label(id, label);
      }
    } else if (c == 'p' || c == 'e') {
      bool del = rest.back() == '-';
      auto eq = rest.find('=');
      auto n = split_numbers(del ? rest.substr(0, rest.size() - 1) : rest.substr(0, eq));
      if (c == 'p') {
        if (del) {
          d.delete_node_prop(n[0], static_cast<uint32_t>(n[1]));
        } else {
          d.set_node_prop(n[0], static_cast<uint32_t>(n[1]), int_value(std::stoll(rest.substr(eq + 1))));
        }
      } else if (del) {
        d.delete_edge_prop(n[0], static_cast<uint32_t>(n[1]), n[2], static_cast<uint32_t>(n[3]));
      } else {
        d.set_edge_prop(n[0], static_cast<uint32_t>(n[1]), n[2], static_cast<uint32_t>(n[3]),
                        int_value(std::stoll(rest.substr(eq + 1))));
      }
    } else if (c == 'N') {
      auto eq = rest.find('=');
      d.define_label(static_cast<uint32_t>(std::stoul(rest.substr(0, eq))), rest.substr(eq + 1));
    } else {
      panic("bad script op: " + op);
    }
  }
}

template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& m) {
  std::vector<typename Map::key_type> keys;
  for (const auto& kv : m) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

inline std::string props_text(const PropertyMap& props) {
  std::string out;
  for (uint32_t k : sorted_keys(props)) {
    const SharedValue& v = props.at(k);
    out += (out.empty() ? "" : ",") + std::to_string(k) + "=" + (v ? std::to_string(*v->as_int()) : "~");
  }
  return out;
}

inline std::string record_text(const NodeRecord& r) {
  std::string out;
  for (uint32_t l : r.labels_added) out += "+" + std::to_string(l);
  for (uint32_t l : r.labels_removed) out += "-" + std::to_string(l);
  std::string p = props_text(r.props);
  if (!p.empty()) {
    std::string prefixed;
    std::stringstream in(p);
    std::string item;
    while (std::getline(in, item, ',')) prefixed += ",p" + item;
    out += out.empty() ? prefixed.substr(1) : prefixed;
  }
  return out;
}

inline std::string edges_text(const DeltaState::AdjacencyMap& m, char arrow) {
  std::string out;
  for (uint64_t node : sorted_keys(m)) {
    for (const EdgeEnd& e : m.at(node)) {
      out += (out.empty() ? "" : ",") + std::to_string(node) + arrow + std::to_string(e.etype) + "." +
             std::to_string(e.node);
    }
  }
  return out;
}

inline std::string dump(const DeltaState& d) {
  std::vector<std::string> parts;
  auto add = [&](const std::string& tag, const std::string& body) {
    if (!body.empty()) parts.push_back(tag + body);
  };
  std::string s;
  for (uint64_t id : sorted_keys(d.created_nodes())) {
    const NodeRecord& r = d.created_nodes().at(id);
    s += (s.empty() ? "" : ",") + std::to_string(id) + (r.key ? "=" + std::string(r.key.view()) : "");
  }
  add("C:", s);
  std::vector<uint64_t> deleted(d.deleted_nodes().begin(), d.deleted_nodes().end());
  std::sort(deleted.begin(), deleted.end());
  s.clear();
  for (uint64_t id : deleted) s += (s.empty() ? "" : ",") + std::to_string(id);
  add("X:", s);
  s.clear();
  for (uint64_t id : sorted_keys(d.modified_nodes())) s += (s.empty() ? "" : ",") + std::to_string(id);
  add("M:", s);
  std::map<uint64_t, const NodeRecord*> records;
  for (const auto& [id, r] : d.created_nodes()) records[id] = &r;
  for (const auto& [id, r] : d.modified_nodes()) records[id] = &r;
  for (const auto& [id, r] : records) add("R" + std::to_string(id) + ":", record_text(*r));
  add("O+:", edges_text(d.out_edges_added(), '>'));
  add("O-:", edges_text(d.out_edges_deleted(), '>'));
  add("I+:", edges_text(d.in_edges_added(), '<'));
  add("I-:", edges_text(d.in_edges_deleted(), '<'));
  s.clear();
  for (const EdgeKey& e : sorted_keys(d.edge_props())) {
    s += (s.empty() ? "" : ",") + std::to_string(e.src) + "." + std::to_string(e.etype) + "." + std::to_string(e.dst) +
         "{" + props_text(d.edge_props().at(e)) + "}";
  }
  add("EP:", s);
  s.clear();
  for (uint32_t id : sorted_keys(d.new_labels()))
    s += (s.empty() ? "" : ",") + std::to_string(id) + "=" + d.new_labels().at(id);
  add("NL:", s);
  s.clear();
  for (const KeyText& k : sorted_keys(d.keys()))
    s += (s.empty() ? "" : ",") + std::string(k.view()) + "=" + std::to_string(d.keys().at(k));
  add("K:", s);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

}  // namespace zentoq::test
