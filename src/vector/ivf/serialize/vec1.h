// The "VEC1" record: one vector store as stored in snapshot section 28. Little-endian,
// nothing aligned or padded beyond the zero fields shown.
//
//   header, 68 bytes
//     0  u32 magic 0x56454331          24 u32 num_fragments
//     4  u32 dimensions                28 u32 active_fragment_id
//     8  u32 metric (low byte counts)  32 u32 total_vectors
//     12 u32 row_group_size            36 u32 total_deleted
//     16 u32 fragment_target_size      40 u64 next_vector_id
//     20 u8  normalize_on_insert (1 = true), 3 zero bytes; 48 20 zero bytes
//   per fragment: 32-byte header
//     0 u32 id, 4 u8 state (0 Active, other Sealed), 3 zero, 8 u32 num_row_groups,
//     12 u32 total_vectors, 16 u32 deleted_count, 20 u32 bitmap byte length, 24 u64 zero
//     then per row group: u32 id, u32 count, u32 data byte length, u32 zero, the floats;
//     then the deletion bitmap words
//   u32 n, n x (u64 node id, u64 vector id)                     node-to-vector
//   u32 m, m x (u64 vector id, u32 fragment id, u32 local index)  vector-to-location
// Bytes after the last table are ignored. The reader checks bounds, not consistency:
// the store is used as read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vector/ivf/serialize/serialize.h"
#include "vector/store/manifest.h"

namespace zentoq::vector {

inline constexpr uint32_t kVec1Magic = 0x56454331;
inline constexpr uint64_t kVec1HeaderSize = 68;

uint64_t vec1_record_size(const VectorManifest& store);
// Appends the record to `out`.
void write_vec1(const VectorManifest& store, std::vector<uint8_t>& out);
SerializeResult<VectorManifest> read_vec1(std::span<const uint8_t> bytes);

}  // namespace zentoq::vector
