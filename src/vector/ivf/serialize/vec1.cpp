/*
 * Turns a vector store into one binary record and back: a fixed header, the fragments with their
 * row groups and deletion bitmaps, then the node and location maps. vec1_record_size, write_vec1
 * and read_vec1 each walk this same layout, so a change to one has to be made in all three. The
 * writer sizes the buffer once and then fills it through a bare pointer; the reader checks each
 * block's length before it reads or allocates for it. vector_to_node is not written: the reader
 * rebuilds it from node_to_vector.
 */
#include "vector/ivf/serialize/vec1.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/binary.h"

namespace zentoq::vector {
namespace {

using serialize::Bytes;

// memcpy that accepts the null data() of an empty vector.
void copy_bytes(void* dst, const void* src, size_t n) {
  if (n != 0) std::memcpy(dst, src, n);
}

// Moves p past the value and checks no bound: the space comes entirely from the size that
// vec1_record_size computed.
template <typename T>
void put(uint8_t*& p, T v) {
  binary::store_le(p, v);
  p += sizeof(T);
}

// Propagates a reader's error out of the enclosing function returning SerializeResult.
#define ZQ_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  const auto var = *var##_r

}  // namespace

// A fragment header takes 32 bytes, a row group header 16, an entry of either map 16. One fragment
// with one bitmap word and one row group of 6 floats, plus 2 nodes and 2 locations, adds 36 + 40 +
// 36 + 36 = 148 bytes to the header.
uint64_t vec1_record_size(const VectorManifest& s) {
  uint64_t n = kVec1HeaderSize;
  for (const Fragment& f : s.fragments) {
    n += 32 + 4 * f.deletion_bitmap.size();
    for (const RowGroup& g : f.row_groups) n += 16 + 4 * g.data.size();
  }
  return n + 4 + 16 * s.node_to_vector.size() + 4 + 16 * s.vector_locations.size();
}

void write_vec1(const VectorManifest& s, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  // Appends after what `out` already holds. The zero fill gives the padding its value, as the
  // writer only steps over it.
  out.resize(start + vec1_record_size(s), 0);
  // Taken after the resize, which may have moved the buffer.
  uint8_t* p = out.data() + start;
  put<uint32_t>(p, kVec1Magic);
  put<uint32_t>(p, static_cast<uint32_t>(s.config.dimensions));
  put<uint32_t>(p, metric_code(s.config.metric));
  put<uint32_t>(p, static_cast<uint32_t>(s.config.row_group_size));
  put<uint32_t>(p, static_cast<uint32_t>(s.config.fragment_target_size));
  put<uint8_t>(p, s.config.normalize_on_insert ? 1 : 0);
  p += 3;
  put<uint32_t>(p, static_cast<uint32_t>(s.fragments.size()));
  put<uint32_t>(p, static_cast<uint32_t>(s.active_fragment_id));
  put<uint32_t>(p, static_cast<uint32_t>(s.total_vectors));
  put<uint32_t>(p, static_cast<uint32_t>(s.total_deleted));
  put<uint64_t>(p, s.next_vector_id);
  // The fields above take 48 bytes and this padding brings the header to 68. kVec1HeaderSize has
  // to equal that, because the reader jumps to it.
  p += 20;
  for (const Fragment& f : s.fragments) {
    put<uint32_t>(p, static_cast<uint32_t>(f.id));
    put<uint8_t>(p, static_cast<uint8_t>(f.state));
    p += 3;
    put<uint32_t>(p, static_cast<uint32_t>(f.row_groups.size()));
    put<uint32_t>(p, static_cast<uint32_t>(f.total_vectors));
    put<uint32_t>(p, static_cast<uint32_t>(f.deleted_count));
    // A length in bytes, not words: 3 bitmap words are written as 12, and the reader divides by 4.
    // The row group data length works the same way.
    put<uint32_t>(p, static_cast<uint32_t>(4 * f.deletion_bitmap.size()));
    p += 8;
    for (const RowGroup& g : f.row_groups) {
      put<uint32_t>(p, static_cast<uint32_t>(g.id));
      put<uint32_t>(p, static_cast<uint32_t>(g.count));
      put<uint32_t>(p, static_cast<uint32_t>(4 * g.data.size()));
      p += 4;
      copy_bytes(p, g.data.data(), 4 * g.data.size());
      p += 4 * g.data.size();
    }
    copy_bytes(p, f.deletion_bitmap.data(), 4 * f.deletion_bitmap.size());
    p += 4 * f.deletion_bitmap.size();
  }
  put<uint32_t>(p, static_cast<uint32_t>(s.node_to_vector.size()));
  // Entries follow the iteration order of an unordered map, so two equal stores can give different
  // bytes.
  for (const auto& [node, vid] : s.node_to_vector) {
    put<uint64_t>(p, node);
    put<uint64_t>(p, vid);
  }
  put<uint32_t>(p, static_cast<uint32_t>(s.vector_locations.size()));
  for (const auto& [vid, loc] : s.vector_locations) {
    put<uint64_t>(p, vid);
    put<uint32_t>(p, static_cast<uint32_t>(loc.fragment_id));
    put<uint32_t>(p, static_cast<uint32_t>(loc.local_index));
  }
}

SerializeResult<VectorManifest> read_vec1(Bytes b) {
  // Covers the whole header at once, which is what allows b[off] to be read directly for the
  // normalize flag below.
  if (b.size() < kVec1HeaderSize) {
    return std::unexpected(SerializeError::buffer_underflow("manifest header", kVec1HeaderSize, 0, b.size()));
  }
  uint64_t off = 0;
  const char* hdr = "manifest header";
  ZQ_TRY(magic, serialize::read_u32(b, off, hdr));
  if (magic != kVec1Magic) return std::unexpected(SerializeError::invalid_magic(kVec1Magic, magic));
  VectorManifest s;
  ZQ_TRY(dims, serialize::read_u32(b, off, hdr));
  ZQ_TRY(metric_field, serialize::read_u32(b, off, hdr));
  // Only the low byte of the field selects the metric; the upper three are ignored, in the error
  // as well.
  const auto metric = metric_from_code(metric_field & 0xff);
  if (!metric) return std::unexpected(SerializeError::invalid_metric(metric_field & 0xff));
  ZQ_TRY(rgs, serialize::read_u32(b, off, hdr));
  ZQ_TRY(target, serialize::read_u32(b, off, hdr));
  // Just the value 1 turns normalising on. The step of 4 that follows passes the flag and its 3
  // padding bytes.
  s.config = VectorStoreConfig{dims, *metric, rgs, target, b[off] == 1};
  off += 4;
  ZQ_TRY(num_fragments, serialize::read_u32(b, off, hdr));
  ZQ_TRY(active, serialize::read_u32(b, off, hdr));
  ZQ_TRY(total, serialize::read_u32(b, off, hdr));
  ZQ_TRY(deleted, serialize::read_u32(b, off, hdr));
  ZQ_TRY(next_id, serialize::read_u64(b, off, hdr));
  s.active_fragment_id = active;
  s.total_vectors = total;
  s.total_deleted = deleted;
  s.next_vector_id = next_id;
  off = kVec1HeaderSize;

  // Reservations never exceed what the remaining bytes could describe.
  auto room = [&](uint64_t count, uint64_t min_bytes_each) {
    // With 100 bytes left, a claimed 1,000,000 fragments of at least 32 bytes each reserves 3. The
    // inner min keeps the subtraction from wrapping if off is past the end.
    return std::min<uint64_t>(count, (b.size() - std::min<uint64_t>(off, b.size())) / min_bytes_each);
  };
  s.fragments.reserve(room(num_fragments, 32));
  for (uint32_t fi = 0; fi < num_fragments; ++fi) {
    const std::string fctx = fmt::format("fragment {} header", fi);
    // Checks all 32 bytes together, since the state byte is read without a check of its own and
    // the padding is skipped by moving off.
    if (auto ok = serialize::check_bytes(b, off, 32, fctx); !ok) return std::unexpected(ok.error());
    Fragment f;
    ZQ_TRY(fid, serialize::read_u32(b, off, fctx));
    f.id = fid;
    // Any value other than 0 is read as Sealed.
    f.state = b[off] == 0 ? FragmentState::Active : FragmentState::Sealed;
    off += 4;
    ZQ_TRY(n_groups, serialize::read_u32(b, off, fctx));
    ZQ_TRY(ftotal, serialize::read_u32(b, off, fctx));
    ZQ_TRY(fdeleted, serialize::read_u32(b, off, fctx));
    ZQ_TRY(bitmap_len, serialize::read_u32(b, off, fctx));
    off += 8;
    f.total_vectors = ftotal;
    f.deleted_count = fdeleted;
    f.row_groups.reserve(room(n_groups, 16));
    for (uint32_t gi = 0; gi < n_groups; ++gi) {
      const std::string gctx = fmt::format("fragment {} row group {} header", fi, gi);
      if (auto ok = serialize::check_bytes(b, off, 16, gctx); !ok) return std::unexpected(ok.error());
      RowGroup g;
      ZQ_TRY(gid, serialize::read_u32(b, off, gctx));
      ZQ_TRY(count, serialize::read_u32(b, off, gctx));
      ZQ_TRY(data_len, serialize::read_u32(b, off, gctx));
      off += 4;
      g.id = gid;
      g.count = count;
      // The full length is checked before the resize, so a length larger than the image fails here
      // instead of allocating.
      if (auto ok = serialize::check_bytes(b, off, data_len, fmt::format("fragment {} row group {} data", fi, gi));
          !ok) {
        return std::unexpected(ok.error());
      }
      // Bounds checked above; a length that is not a multiple of 4 leaves its last
      // bytes to be read as the next field.
      g.data.resize(data_len / 4);
      copy_bytes(g.data.data(), b.data() + off, 4 * g.data.size());
      off += 4 * g.data.size();
      f.row_groups.push_back(std::move(g));
    }
    if (auto ok = serialize::check_bytes(b, off, bitmap_len, fmt::format("fragment {} deletion bitmap", fi)); !ok) {
      return std::unexpected(ok.error());
    }
    f.deletion_bitmap.resize(bitmap_len / 4);
    copy_bytes(f.deletion_bitmap.data(), b.data() + off, 4 * f.deletion_bitmap.size());
    off += 4 * f.deletion_bitmap.size();
    s.fragments.push_back(std::move(f));
  }

  ZQ_TRY(n_nodes, serialize::read_u32(b, off, "node-to-vector mapping count"));
  // Widened before multiplying: in 32 bits, 2^28 entries of 16 bytes would wrap to 0 and pass.
  // This check also bounds the reserves and the direct reads of the loop.
  if (auto ok = serialize::check_bytes(b, off, uint64_t{n_nodes} * 16, "node-to-vector mapping data"); !ok) {
    return std::unexpected(ok.error());
  }
  s.node_to_vector.reserve(n_nodes);
  s.vector_to_node.reserve(n_nodes);
  for (uint32_t i = 0; i < n_nodes; ++i) {
    const uint64_t node = binary::read_u64_at(b, off), vid = binary::read_u64_at(b, off + 8);
    off += 16;
    // For a repeated key the last entry wins, in each direction separately: if two nodes name one
    // vector, both stay in node_to_vector while vector_to_node keeps the later node.
    s.node_to_vector[node] = vid;
    s.vector_to_node[vid] = node;
  }
  ZQ_TRY(n_locs, serialize::read_u32(b, off, "vector-to-location mapping count"));
  if (auto ok = serialize::check_bytes(b, off, uint64_t{n_locs} * 16, "vector-to-location mapping data"); !ok) {
    return std::unexpected(ok.error());
  }
  s.vector_locations.reserve(n_locs);
  for (uint32_t i = 0; i < n_locs; ++i) {
    const uint64_t vid = binary::read_u64_at(b, off);
    const uint32_t frag = binary::read_u32_at(b, off + 8), local = binary::read_u32_at(b, off + 12);
    off += 16;
    s.vector_locations[vid] = VectorLocation{frag, local};
  }
  // Bytes after the last location are ignored. Counts such as total_vectors are kept as read,
  // without comparing them with the lists.
  return s;
}

#undef ZQ_TRY

}  // namespace zentoq::vector
