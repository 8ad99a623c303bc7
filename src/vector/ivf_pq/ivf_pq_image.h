// The byte image of an IVF-PQ index. Little-endian; no checksum, no trailer.
//
//   offset  size  field
//   0       4     magic 0x49565051 ("QPVI" in file order)
//   4       4     dimensions            (low 32 bits, as are all counts below)
//   8       4     n_clusters
//   12      4     n_probe
//   16      4     num_subspaces M
//   20      4     num_centroids K
//   24      4     max_iterations
//   28      1     metric code: 0 cosine, 1 euclidean, 2 dot product
//   29      1     trained: 1, anything else reads as untrained
//   30      1     use_residuals: 1, anything else reads as off
//   31      17    reserved, written 0
//   48            C u32, C centroid floats
//                 L u32, L lists: cluster u32, n u32, n ids u64
//                 B u32, B codebooks: F u32, F floats
//                 P u32, P codes: id u64, m u32, m bytes
//                 distances flag u8: 1 then D u32 and D floats; anything else: none
//
// Lists and codes come in the hash maps' order; a cluster or id met twice keeps the later
// entry. Bytes after the last section are ignored. No room is reserved from a count
// before the bytes it claims are known to be there. Once every part is read, the parts
// are checked against the header (centroids of a trained index, list clusters, codebook
// count and sizes, code lengths and entries, centroid distances); a part that disagrees
// is refused as the underflow of that part.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vector/ivf/serialize/serialize.h"
#include "vector/ivf_pq/ivf_pq_index.h"

namespace zentoq::vector {

inline constexpr uint32_t IVF_PQ_MAGIC = 0x49565051;

std::vector<uint8_t> serialize_ivf_pq(const IvfPqState& s);
// The index of an image: no training vectors, training_count 0. A configuration the
// index refuses at creation is refused here as a buffer underflow of the context
// "IVF-PQ index construction: <text>" with need, offset and available 0.
SerializeResult<IvfPqState> deserialize_ivf_pq(std::span<const uint8_t> image);

}  // namespace zentoq::vector
