// The snapshot image ("GDS1"): the whole graph compacted by a checkpoint into pages of
// the database file. All integers are little-endian; offsets count from the image start.
//
//   offset  width   field
//   0       u32     magic 0x31534447 ("GDS1")
//   4       u32     version (written: 4)
//   8       u32     minimum reader version (written: 4; a reader refuses 5 and above)
//   12      u32     flags (low 7 bits kept, see kFlag*)
//   16      u64     snapshot generation
//   24      u64     creation time, ns since the Unix epoch (0 without a clock)
//   32      u64     node count                 64  u64  edge-type count
//   40      u64     edge count                 72  u64  property-key count
//   48      u64     maximum node id            80  u64  string count (string 0 included)
//   56      u64     label count
//   88      N x 24  section table, entry i describes section id i:
//                     u64 offset, u64 stored length, u32 compression code,
//                     u32 uncompressed length (raw: 0 or the stored length)
//   align64(88 + 24N)           section data, each section at a multiple of 64
//   P = align64(end of the data)  u32 CRC-32 (zlib's) of image bytes 0 .. P-1
//
// A replica's image may carry its position in the primary's log in a trailer right
// after the check record that follows the CRC (below), inside the image's zero padding
// (readers that predate it never look past the CRC; an image without it has zeros
// there):
//
//   T = P + 4 + the check record's size for the version's N sections
//   T+0     u32     magic 0x534F5052 ("RPOS")
//   T+4     u64     the image's snapshot generation
//   T+12    u32     the image's CRC (as stored at P)
//   T+16    u64     epoch
//   T+24    u64     log index
//   T+32    u32     log id length L (at most 256)
//   T+36    L       log id (UTF-8)
//   T+36+L  u32     CRC-32 of bytes T .. T+35+L
//
// The generation and the image CRC tie the trailer to its image: bytes left over from
// another image never pass for it.
//
// N follows from the version: 29 for 4 and above, 27 for 3, 25 for 2, 23 for 0 and 1.
// A section of stored length 0 is absent and has zero compression code and
// uncompressed length; present sections never overlap.
//
// "phys" is a node's rank among the image's node ids in ascending order. Sections:
//
//   0  PhysToNodeId     u64 node id per phys
//   1  NodeIdToPhys     u32 phys per node id 0 .. max id; top bit set = not present
//   2  OutOffsets       u32 per phys + 1; out-edges of p at positions [O[p], O[p+1])
//   3  OutDst           u32 destination phys per out-edge position
//   4  OutEtype         u32 edge type per position; runs sorted by (type, dst phys)
//   5  InOffsets        as 2, for incoming edges
//   6  InSrc            u32 source phys per in-edge position
//   7  InEtype          u32 edge type per in-edge position; runs sorted by (type, src)
//   8  InOutIndex       u32 out-edge position of each in-edge
//   9  StringOffsets    u32 per string id + 1: string i = bytes [S[i], S[i+1]) of 10
//   10 StringBytes      UTF-8 bytes of all strings
//   11 LabelNames       u32 string id per label id 0 .. label count (entry 0 unused)
//   12 EtypeNames       likewise for edge types
//   13 PropkeyNames     likewise for property keys
//   14 NodeKeys         u32 key string id per phys, 0 = no key
//   15 KeyIndex         24-byte entries: u64 XXH64(key), u32 key string id, 4 zero
//                       bytes, u64 node id; sorted by (hash mod B, hash, string, node)
//   16 KeyBuckets       u32 x (B + 1): first entry of each bucket, last = entry count
//   17 NodePropOffsets  u32 per phys + 1, into 18/19
//   18 NodePropKeys     u32 property-key id per entry
//   19 NodePropValues   16-byte value slot per entry
//   20 EdgePropOffsets  u32 per out-edge position + 1, into 21/22
//   21 EdgePropKeys     u32 property-key id per entry
//   22 EdgePropValues   16-byte value slot per entry
//   23 NodeLabelOffsets u32 per phys + 1, into 24
//   24 NodeLabelIds     u32 label id per entry
//   25 VectorOffsets    u64 byte offsets into 26, one per vector + 1
//   26 VectorData       f32 values of all vectors
//   27 VectorStoreIndex u32 count, then 20-byte entries (key id, offset, length)
//   28 VectorStoreBlob  serialized vector stores
//
// A zstd section (code 1) is one or more concatenated zstd frames. The writer stores the
// point-read sections (0, 1, 9, 10, 14-24) longer than one block as one frame per block
// of at most 12 KiB decoded (string bytes: cut at string ends), preceded by a skippable
// frame that lists them, so that a reader finds the frame of an entry without walking
// the section:
//   u32 0x184D2A5E (a skippable-frame magic), u32 4 + 8F, u32 F,
//   then per frame: u32 stored end (from the section start), u32 decoded end.
// A reader that decodes the section whole skips the list like any skippable frame.
//
// After the CRC, at P + 4, the image's check record: what a salvage of an image that
// failed its CRC check verifies each part by (a reader that does not know it stops at
// P + 4 and never sees it; an image without one cannot be verified):
//   u32 0x4B534447 ("GDSK"), u32 N (the table's entries),
//   88 bytes: a copy of the header,
//   N x u32: per section id, the CRC-32 of its 24-byte table entry followed by its
//            stored bytes (of the entry alone when the section is absent),
//   u32 CRC-32 of the record's bytes before it.
// The CRCs are of the stored bytes, whatever their coding, so that every byte a section
// is decoded from is covered, the frame list of a framed section included.
//
// Value slot (16 bytes): u8 tag at 0, 7 zero bytes, u64 payload at 8. Tags are those
// of PropertyValue: 0 null (0), 1 bool (0/1), 2 int (the i64), 3 float (the f64 bits),
// 4 string (string id), 5 vector (vector index into 25).
#pragma once

#include <cstdint>

namespace zentoq {

enum class SectionId : uint32_t {
  PhysToNodeId = 0,
  NodeIdToPhys = 1,
  OutOffsets = 2,
  OutDst = 3,
  OutEtype = 4,
  InOffsets = 5,
  InSrc = 6,
  InEtype = 7,
  InOutIndex = 8,
  StringOffsets = 9,
  StringBytes = 10,
  LabelNames = 11,
  EtypeNames = 12,
  PropkeyNames = 13,
  NodeKeys = 14,
  KeyIndex = 15,
  KeyBuckets = 16,
  NodePropOffsets = 17,
  NodePropKeys = 18,
  NodePropValues = 19,
  EdgePropOffsets = 20,
  EdgePropKeys = 21,
  EdgePropValues = 22,
  NodeLabelOffsets = 23,
  NodeLabelIds = 24,
  VectorOffsets = 25,
  VectorData = 26,
  VectorStoreIndex = 27,
  VectorStoreBlob = 28,
};

// One section table entry; `offset` counts from the image start.
struct SectionEntry {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t compression = 0;
  uint32_t uncompressed_length = 0;
};

namespace snapshot_format {

inline constexpr uint32_t kMagic = 0x31534447;
inline constexpr uint32_t kVersion = 4;
inline constexpr uint32_t kMinReaderVersion = 4;
// A minimum reader version at or above this is refused.
inline constexpr uint32_t kUnsupportedReaderVersion = 5;

inline constexpr uint64_t kHeaderSize = 88;
inline constexpr uint64_t kSectionEntrySize = 24;
inline constexpr uint32_t kMaxSections = 29;
inline constexpr uint64_t kAlign = 64;
// align64(88 + 29 * 24): where the data of a current-version image starts.
inline constexpr uint64_t kDataStart = 832;
inline constexpr uint64_t kCrcSize = 4;
inline constexpr uint32_t kPositionMagic = 0x534F5052;
// Trailer bytes besides the log id: the fields before it and the CRC after it.
inline constexpr uint64_t kPositionFixedSize = 40;

inline constexpr uint32_t kFlagMask = 0x7F;
inline constexpr uint32_t kFlagInEdges = 1u << 0;
inline constexpr uint32_t kFlagProperties = 1u << 1;
inline constexpr uint32_t kFlagKeyBuckets = 1u << 2;
inline constexpr uint32_t kFlagNodeLabels = 1u << 4;
inline constexpr uint32_t kFlagVectorValues = 1u << 5;
inline constexpr uint32_t kFlagVectorStores = 1u << 6;

inline constexpr uint32_t kAbsentPhys = 0xFFFFFFFF;
inline constexpr uint32_t kAbsentPhysBit = 0x80000000;
inline constexpr uint64_t kKeyIndexEntrySize = 24;
inline constexpr uint64_t kValueSlotSize = 16;
inline constexpr uint64_t kMinKeyBuckets = 16;

// The list of frames at the start of a zstd section of several frames.
inline constexpr uint32_t kFrameListMagic = 0x184D2A5E;
inline constexpr uint64_t kFrameListHeader = 12;  // magic, length, frame count
inline constexpr uint64_t kFrameListEntry = 8;    // stored end, decoded end

// The check record after the CRC.
inline constexpr uint32_t kCheckMagic = 0x4B534447;
inline constexpr uint64_t kCheckHead = 8;  // magic, entry count
constexpr uint64_t check_record_size(uint32_t sections) { return kCheckHead + kHeaderSize + 4ull * sections + 4; }
// Where a replica's position trailer starts: after the CRC at `crc_at` and the check record.
constexpr uint64_t position_trailer_at(uint64_t crc_at, uint32_t sections) {
  return crc_at + kCrcSize + check_record_size(sections);
}

// Header field offsets.
inline constexpr uint64_t kOffMagic = 0;
inline constexpr uint64_t kOffVersion = 4;
inline constexpr uint64_t kOffMinReaderVersion = 8;
inline constexpr uint64_t kOffFlags = 12;
inline constexpr uint64_t kOffGeneration = 16;
inline constexpr uint64_t kOffCreatedAt = 24;
inline constexpr uint64_t kOffNodeCount = 32;
inline constexpr uint64_t kOffEdgeCount = 40;
inline constexpr uint64_t kOffMaxNodeId = 48;
inline constexpr uint64_t kOffLabelCount = 56;
inline constexpr uint64_t kOffEtypeCount = 64;
inline constexpr uint64_t kOffPropkeyCount = 72;
inline constexpr uint64_t kOffStringCount = 80;

// Number of section table entries an image of this version has.
constexpr uint32_t section_count_for_version(uint32_t version) {
  if (version >= 4) return 29;
  if (version == 3) return 27;
  if (version == 2) return 25;
  return 23;
}

}  // namespace snapshot_format
}  // namespace zentoq
