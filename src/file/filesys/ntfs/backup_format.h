// What backup streams hold beyond the layouts of "file/backup_stream.h".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/endian.h"
#include "formats/ntfs/attribute_values.h"

namespace ntfs {

// NtStreamHeader::attributes.
inline constexpr uint32_t kStreamContainsSecurity = 2;
inline constexpr uint32_t kStreamSparse = 8;

// A data stream is named by a colon, its own name and this.
inline constexpr std::u16string_view kDataStreamSuffix = u":$DATA";

struct ObjectIdData {
  ObjectId id;
  ObjectId birthVolumeId;
  ObjectId birthObjectId;
  ObjectId domainId;
};
static_assert(sizeof(ObjectIdData) == 64);

// The raw form of an encrypted file is a RawFileHeader and streams, each a RawStreamHeader, a name
// and segments. The first stream is the $EFS value in one segment; the data streams follow.
using RawSignature = std::array<le16, 4>;

inline constexpr uint16_t kRawEfsStreamName = 0x1910;

struct RawFileHeader {
  le32 version = 0x100;
  RawSignature signature = {u'R', u'O', u'B', u'S'};
  std::array<uint8_t, 8> reserved{};
};
static_assert(sizeof(RawFileHeader) == 20);

struct RawStreamHeader {
  le32 length{};  // With the name.
  RawSignature signature = {u'N', u'T', u'F', u'S'};
  std::array<uint8_t, 12> reserved{};
  le32 nameSize{};
};
static_assert(sizeof(RawStreamHeader) == 28);

struct RawSegmentHeader {
  le32 length{};  // Of the whole segment.
  RawSignature signature = {u'G', u'U', u'R', u'E'};
  le32 reserved{};
};
static_assert(sizeof(RawSegmentHeader) == 16);

// Follows the header of a data stream's segment. After it come the stored size of each unit as an
// le32, padding to the end of the sector, and the sectors themselves unless they are a hole.
struct RawDataHeader {
  le64 offset{};
  le32 length{};  // From here to the end of the sector.
  le32 bytesWithinSize{};
  le32 bytesWithinValidSize{};
  le16 reserved{};
  uint8_t unitShift = 0;
  uint8_t chunkShift = 0;
  uint8_t clusterShift = 0;
  uint8_t one = 1;
  le16 unitCount{};
};
static_assert(sizeof(RawDataHeader) == 28);

}  // namespace ntfs
