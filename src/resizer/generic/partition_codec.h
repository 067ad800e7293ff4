#pragma once

// The stored form of a partition record, and the small codecs that other image items share.

#include <cstdint>
#include <string>
#include <string_view>

#include "resizer/generic/partition_information.h"
#include "resizer/library/record_store.h"

namespace resizer {

// The sizes that a record may leave out, and that Decode then fills in: the file system's sectors
// as the partition's, and one sector per block. Older writers left them out, so a comparison of
// sizes holds only for what the record states.
struct StatedSizes {
  bool fsSectors = true;
  bool sectorsPerBlock = true;
};

// Leaves out a size that `stated` does not name while it still holds what Decode filled in, so
// that a record written again says no more than the one it was read from.
void Encode(const PartitionInformation& partition, StoreBuilder& store,
            const StatedSizes& stated = {});
// Replaces the whole record. The caller calls StoreReader::Done once it has read its own records.
// Throws UnsupportedImageVersion for an unknown file system or feature, and CorruptImage.
StatedSizes Decode(PartitionInformation& partition, StoreReader& store);

void EncodeFSType(FSType type, StoreBuilder& store);
FSType DecodeFSType(StoreReader& store);

// A name of up to 255 units, ending at its first 0 unit: its length, low bytes and high bytes.
void EncodeUnicodeName(uint32_t id, std::u16string_view name, StoreBuilder& store);
// Empty without the record. Throws CorruptImage if malformed or longer than `capacity` units.
std::u16string DecodeUnicodeName(uint32_t id, StoreReader& store, size_t capacity = 255);

// A partition scheme is 0 or a power of two up to 64.
void EncodePSType(uint32_t scheme, StoreBuilder& store);
uint32_t DecodePSType(StoreReader& store);

// Style 3 is stored; any other loads as 2.
void EncodePartitionTableStyle(uint32_t style, StoreBuilder& store);
uint32_t DecodePartitionTableStyle(StoreReader& store);

// The compression id (0 to 12) of a point in time. Every id but 0 loads as 1, because one
// decompressor serves them all.
void EncodeCompression(uint32_t compression, StoreBuilder& store);
uint32_t DecodeCompression(StoreReader& store);

}  // namespace resizer
