// The byte image of an IVF index. Little-endian; no checksum, no trailer.
//
//   offset  size  field
//   0       4     magic 0x49564631 ("1FVI" in file order)
//   4       4     n_clusters (low 32 bits)
//   8       4     dimensions (low 32 bits)
//   12      4     n_probe (low 32 bits)
//   16      1     trained: 1, anything else reads as untrained
//   17      1     reserved, written 0
//   18      1     metric code: 0 cosine, 1 euclidean, 2 dot product
//   19      13    reserved, written 0
//   32      4     C: centroid float count
//   36      4C    centroids
//   36+4C   4     L: list count
//   40+4C   ...   L list records: cluster u32, N u32, N ids u64
//
// Lists come in the hash map's order; the reader accepts any order, and a cluster met
// twice keeps the later list. Bytes after the last list are ignored. Counts that disagree
// are refused as the underflow of the part they disagree on: a trained image holds exactly
// C = n_clusters x dimensions floats, and every list's cluster is below n_clusters.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vector/ivf/index/ivf_index.h"
#include "vector/ivf/serialize/serialize.h"

namespace zentoq::vector {

inline constexpr uint32_t IVF_MAGIC = 0x49564631;

std::vector<uint8_t> serialize_ivf(const IvfState& s);
// The index of an image: no training vectors, training_count 0.
SerializeResult<IvfState> deserialize_ivf(std::span<const uint8_t> image);

}  // namespace zentoq::vector
