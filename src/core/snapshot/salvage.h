// Salvage of a snapshot image that failed its CRC check. The image's CRC no longer
// vouches for its bytes, so before the engine serves any part of it:
//
//   1. The check record after the CRC (format.h) must be there and intact: an image
//      without one (written before section checksums were kept) or with a damaged one
//      cannot be verified, and none of it is used. A header that differs from the
//      record's copy is restored from the copy.
//   2. Every section is compared with its CRC in the record (table entry and stored
//      bytes, whatever their coding): a group with a section that differs is dropped,
//      its section named. A structural check cannot tell a flipped bit in a value or an
//      id from the written one; the CRC can.
//   3. Each group left is checked against the others, as below.
//
// A group that fails is made absent (every accessor then answers as for an image
// without it) and named in the outcome. What stays is verified and consistent:
//
//   nodes (0, 1)          ids strictly increasing within 1..max id, mapping back, one
//                         present map entry per node. A failure leaves nothing usable.
//   strings (9, 10)       string count + 1 offsets, never decreasing, within the bytes.
//   vectors (25, 26)      offsets never decreasing, within the data, whole floats.
//   names (11, 12, 13)    one entry per id up to the count, every slot in the table.
//   keys (14, 15, 16)     key slots in the table; every index entry names a held node
//                         whose key it is, one entry per keyed node; buckets in order.
//   edges (2-8, 20-22)    runs from 0, never decreasing, ending at the edge count;
//                         every end a held node, edge types within range, runs sorted,
//                         each in-edge naming the out-edge it mirrors. Edge properties
//                         go with them.
//   edge properties (20-22), node properties (17-19)
//                         runs within the entries, keys within range, value tags known,
//                         string and vector slots within their tables.
//   labels (23, 24)       runs within the entries, label ids within range.
//   vector stores (27, 28) entry count within the index, entries within the blob, one
//                         per property key.
//
// A string or vector slot is only checked against a table that itself passed: when
// strings or vectors are dropped, such slots resolve to nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/snapshot/reader.h"

namespace zentoq::snapshot_salvage {

struct Dropped {
  std::string what;  // "edges (sections 2-8 and 20-22)"
  std::string why;
};

struct Outcome {
  // The nodes themselves fail: no part of the image may be used.
  std::optional<std::string> unusable;
  std::vector<Dropped> dropped;
  // Header counts replaced by what the sections really hold.
  std::vector<std::string> corrected;
};

// Checks every group of `snap` and drops those that fail. Only before the Snapshot is
// shared: it changes the section table and counts in place.
Outcome drop_inconsistent_sections(Snapshot& snap);

}  // namespace zentoq::snapshot_salvage
