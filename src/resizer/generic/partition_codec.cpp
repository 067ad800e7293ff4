/*
 * Converts a partition record to and from a store of numbered records. Encode and Decode pass the
 * plain fields through one shared visitor, so both directions use the same ids, and treat masks,
 * sizes, labels and per-type data separately. Decode settles the file-system type first, because
 * it selects fields and the reading of older records, and adds defaults for what a store leaves
 * out. Small independent pairs of functions handle names, partitioning schemes, table styles and
 * compression.
 */
#include "resizer/generic/partition_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/text.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

// These ids are what stored images contain, so renumbering one would make existing images
// unreadable.
enum RecordId : uint32_t {
  kSectorsPerBlock = 3,
  kInformationIncomplete = 8,
  kFsSectors = 19,
  kOldVolumeLabel = 34,
  kVolumeId = 35,
  kOldNtfsRequiredClusters = 52,
  kFatUsedClusters = 54,
  kUncompressed = 99,
  kNtfsRequiredClusters = 102,
  kStatus = 119,
  kPartitionTableStyle3 = 128,
  kReiserInformationComplete = 138,
  kJfsValue153 = 153,
  kJfsValue154 = 154,
  kVolumeLabel = 203,
  // Older writers used this id for two things.
  kOldVinumType = 243,
  kOldExt4LastFeature = 243,
  kOldBitLockerType = 244,
};

// The flag that names each file-system type, by type code.
constexpr uint32_t kTypeRecords[kFSTypeCount] = {9,   137, 10,  132, 224, 12,  11, 193,
                                                 213, 130, 13,  251, 235, 101, 14, 15,
                                                 206, 16,  232, 236, 242, 249, 248};
// The record of each bit of a mask.
constexpr uint32_t kFeatureRecords[] = {23,  24,  25,  26,  92,  133, 134, 135, 139,
                                        114, 131, 225, 226, 227, 228, 229, 230, 245};
// An entry's position is its bit number: bit 3 is record 95, although its neighbours are 117 and
// 118. Reordering would change the meaning of stored flags.
constexpr uint32_t kConditionRecords[] = {115, 116, 117, 95, 118, 103, 104};
constexpr uint32_t kSchemeRecords[] = {162, 163, 164, 165, 166, 167, 237};

constexpr uint32_t kNtfsIndexSectorRecords[] = {108, 109, 110, 111, 112, 113, 100};
constexpr uint32_t kObsoleteRecords[] = {200, 5, 91};

constexpr uint32_t kMaxCompression = 12;
constexpr size_t kMaxNameLength = 255;
// Counted in bytes: 32 UTF-16 units, or up to 64 bytes of narrow text.
constexpr size_t kOldLabelBytes = 64;
constexpr size_t kOldOemLabelBytes = 11;
// The largest cluster size with a slot for required clusters; doubling from 1 sector to 128 gives
// eight sizes.
constexpr uint32_t kMaxNtfsClusterSectors = 128;

// Calls visit(record id, field) for the fields that are stored as they are: numbers that are 0 and
// flags that are false without their record.
template <class Partition, class Visit>
void VisitPlainFields(Partition& partition, Visit visit) {
  // Gives the elements of an array consecutive ids, so values42To46 takes 42 to 46. A longer array
  // would run into the ids of other fields.
  const auto visitEach = [&](uint32_t firstId, auto& fields) {
    for (auto& field : fields) {
      visit(firstId++, field);
    }
  };
  visit(2, partition.sectorSize);
  visit(17, partition.startSector);
  visit(18, partition.partitionSectors);
  visit(20, partition.blockCount);
  visit(21, partition.freeBlocks);
  visit(22, partition.reservedSectors);
  visit(27, partition.sectorsPerFat);
  visit(28, partition.fatCount);
  visit(29, partition.rootDirectorySectors);
  visit(30, partition.rootEntryCount);
  visit(31, partition.fileRecordBytes);
  visit(32, partition.mftRecordCount);
  visit(33, partition.value33);
  visit(36, partition.fileBytes);
  visit(37, partition.badBlocks);
  visit(38, partition.unusedFileRecords);
  visit(39, partition.fileCount);
  visit(40, partition.directoryCount);
  visit(41, partition.extraHardLinks);
  visitEach(42, partition.values42To46);
  visit(47, partition.logFileClusters);
  visit(48, partition.value48);

  // These fields are chosen by type, so fsType must be set before the visit, when decoding as
  // well.
  switch (partition.fsType) {
    case FSType::Ext2:
    case FSType::Ext3:
    case FSType::Ext4:
      visit(49, partition.ext.value49);
      visit(50, partition.ext.flag50);
      visit(51, partition.ext.value51);
      visit(231, partition.ext.flag231);
      break;
    case FSType::HFSPlus:
    case FSType::HFSX:
      visit(194, partition.hfs.value194);
      visitEach(216, partition.hfs.values216To218);
      visitEach(219, partition.hfs.values219To221);
      break;
    case FSType::NTFS:
      // The ids are not consecutive, hence the table, which must have an entry for each element of
      // indexSectors.
      for (size_t i = 0; i < partition.ntfs.indexSectors.size(); ++i) {
        visit(kNtfsIndexSectorRecords[i], partition.ntfs.indexSectors[i]);
      }
      visit(53, partition.ntfs.backupBootInMiddle);
      break;
    case FSType::FAT16:
    case FSType::FAT32:
      visit(55, partition.fat.activeFat);
      break;
    default:
      break;
  }
}

template <class Field>
void EncodeField(uint32_t id, Field value, StoreBuilder& store) {
  // The field's C++ type picks the stored form, and DecodeField makes the same choice. Changing a
  // field between bool and a number therefore changes the format.
  if constexpr (std::is_same_v<Field, bool>) {
    store.AddFlag(id, value);
  } else {
    store.AddNumber(id, value);
  }
}

template <class Field>
void DecodeField(uint32_t id, Field& value, StoreReader& store) {
  if constexpr (std::is_same_v<Field, bool>) {
    value = store.GetFlag(id);
  } else {
    store.GetNumber(id, value);
  }
}

void EncodeMask(uint32_t mask, std::span<const uint32_t> records, StoreBuilder& store) {
  // Mask bits beyond the table are dropped without an error, so a caller that minds must check
  // first, as EncodePSType does.
  for (size_t bit = 0; bit < records.size(); ++bit) {
    store.AddFlag(records[bit], (mask >> bit & 1) != 0);
  }
}

uint32_t DecodeConditions(StoreReader& store) {
  uint32_t mask = 0;
  for (size_t bit = 0; bit < std::size(kConditionRecords); ++bit) {
    mask |= uint32_t{store.GetFlag(kConditionRecords[bit])} << bit;
  }
  return mask;
}

// A feature record with a value marks a feature that a reader must not ignore.
bool HasFeature(uint32_t id, StoreReader& store) {
  // A record that is present with value 0 simply sets the feature; another value rejects the image
  // as a whole.
  uint8_t incompatible = 0;
  const bool present = store.GetNumber(id, incompatible);
  if (incompatible != 0) {
    throw UnsupportedImageVersion();
  }
  return present;
}

uint32_t DecodeFeatures(FSType type, StoreReader& store) {
  uint32_t mask = 0;
  for (size_t bit = 0; bit < std::size(kFeatureRecords); ++bit) {
    mask |= uint32_t{HasFeature(kFeatureRecords[bit], store)} << bit;
  }
  // For Ext4 this older id stands for the last feature, bit 17, which now has record 245; either
  // one sets it. For other types the id is not read here, as it may name a Vinum volume.
  if (type == FSType::Ext4 && HasFeature(kOldExt4LastFeature, store)) {
    mask |= 1U << (std::size(kFeatureRecords) - 1);
  }
  return mask;
}

// Readers take one byte, so a larger number is stored as an unknown internal error.
uint8_t StatusNumber(const Common::Error& status) {
  // Takes the low 16 bits of the code: 7 stays 7, while 300 does not fit a byte and becomes 1.
  // Success, 0, stays 0.
  const uint32_t number = status.Code() & 0xFFFF;
  return static_cast<uint8_t>(number <= UINT8_MAX ? number : 1);
}

template <size_t kUnits>
std::u16string TextOf(const std::array<char16_t, kUnits>& units) {
  // The text ends at the first NUL or, without one, at the end of the array.
  return std::u16string(UpToNul(std::u16string_view(units.data(), kUnits)));
}

std::u16string DecodeOldLabel(FSType type, StoreReader& store) {
  std::array<char16_t, kOldLabelBytes / 2> stored;
  store.Get(kOldVolumeLabel, AsWritableBytes(stored));
  const std::string_view bytes = AsText(AsBytes(stored));
  // The old record's encoding depends on the file system: UTF-16 for NTFS, an OEM code page for
  // HPFS and FAT, UTF-8 for those in the default branch.
  switch (type) {
    case FSType::None:
    case FSType::LinuxSwap:
      return {};
    case FSType::NTFS:
      return TextOf(stored);
    case FSType::HPFS:
    case FSType::FAT16:
    case FSType::FAT32: {
      // OEM labels are padded to 11 bytes. NULs are turned into spaces and the trailing ones cut,
      // so "DATA" with seven pad bytes becomes "DATA". For a label of padding alone,
      // find_last_not_of gives npos, npos + 1 wraps to 0 and the string is emptied.
      std::string oem(bytes.substr(0, kOldOemLabelBytes));
      std::ranges::replace(oem, '\0', ' ');
      oem.erase(oem.find_last_not_of(' ') + 1);
      std::u16string label;
      OemToUnicode(label, oem);
      return label;
    }
    default:
      return Utf8ToUtf16(bytes);
  }
}

std::u16string DecodeLabel(FSType type, StoreReader& store) {
  std::array<char16_t, PartitionInformation::kMaxLabelLength> units;
  // The old record is consulted only when the current one is missing, so it cannot override a
  // newer label.
  return store.Get(kVolumeLabel, AsWritableBytes(units)) ? TextOf(units)
                                                         : DecodeOldLabel(type, store);
}

// The oldest writers stored one count, for the volume's own cluster size, which included the log
// file and the MFT bitmap.
void DecodeOldRequiredClusters(PartitionInformation& partition, StoreReader& store) {
  uint64_t clusterSectors = partition.sectorsPerBlock & INT32_MAX;
  // Doubling a cluster size of 0 would never end the loop below, and a sector size of 0 would
  // divide by zero.
  if (clusterSectors == 0 || partition.sectorSize == 0) {
    throw CorruptImage();
  }
  uint64_t reserve = partition.logFileClusters;
  if (partition.mftRecordCount != 0) {
    // The MFT bitmap has one bit per file record, rounded up to whole clusters. With eight
    // 512-byte sectors a cluster holds 32,768 bits, so 100,000 records take 1 + 3 = 4 clusters.
    reserve +=
        1 + (partition.mftRecordCount - 1) / partition.sectorsPerBlock / partition.sectorSize / 8;
  }
  const auto stored = store.GetNumber<uint64_t>(kOldNtfsRequiredClusters);
  // An equal count would leave nothing required, and a smaller one would wrap around in the
  // subtraction.
  if (stored <= reserve) {
    throw CorruptImage();
  }
  size_t slot = 0;
  // The one known count serves the volume's own cluster size and the larger ones. From 8 sectors
  // it fills five slots: 8, 16, 32, 64 and 128.
  do {
    partition.ntfs.requiredClusters[slot++] = stored - reserve;
    clusterSectors *= 2;
  } while (clusterSectors <= kMaxNtfsClusterSectors);
}

void DecodeRequiredClusters(PartitionInformation& partition, StoreReader& store) {
  auto& required = partition.ntfs.requiredClusters;
  if (!store.Get(kNtfsRequiredClusters, AsWritableBytes(required))) {
    // An image with just the old count lacks exact figures for other cluster sizes, so the record
    // is marked incomplete even if its flag says otherwise.
    partition.informationComplete = false;
    DecodeOldRequiredClusters(partition, store);
    return;
  }
  // Some writers stored the counts as eight 32-bit numbers.
  if (required[0] > UINT32_MAX && partition.blockCount <= UINT32_MAX &&
      IsAllZero(AsBytes(required).subspan(sizeof(required) / 2))) {
    // Two narrow counts were read as one wide number, which made the first exceed 32 bits. Eight
    // of them fill half the array, hence the test for zeros in the rest. They are copied aside
    // because widening in place would overwrite counts not yet read.
    std::array<uint32_t, 8> narrow;
    std::memcpy(narrow.data(), required.data(), sizeof(narrow));
    std::ranges::copy(narrow, required.begin());
  }
}

void EncodeSpecialFields(const PartitionInformation& partition, StoreBuilder& store) {
  switch (partition.fsType) {
    case FSType::ReiserFS:
      store.AddFlag(kReiserInformationComplete, partition.informationComplete);
      break;
    case FSType::JFS:
      store.AddNumber(kJfsValue153, partition.jfs.value153);
      store.AddNumber(kJfsValue154, partition.jfs.value154);
      break;
    case FSType::NTFS:
      // The record has to exist even when the counts are zero, since its absence makes
      // DecodeRequiredClusters treat the image as an old one.
      store.Add(kNtfsRequiredClusters, AsBytes(partition.ntfs.requiredClusters), /*force=*/true);
      break;
    case FSType::FAT16:
    case FSType::FAT32: {
      // The counts are regrouped on a copy, as the partition is const. DecodeSpecialFields
      // reverses this by passing the two dimensions in the opposite order.
      auto planes = partition.fat.usedClusters;
      Transpond(AsWritableBytes(planes), sizeof(planes[0]), planes.size());
      store.Add(kFatUsedClusters, AsBytes(planes));
      break;
    }
    default:
      break;
  }
}

void DecodeSpecialFields(PartitionInformation& partition, StoreReader& store) {
  switch (partition.fsType) {
    case FSType::ReiserFS:
      // ReiserFS needs this positive flag as well: a store without it counts as incomplete even if
      // nothing marks it so.
      partition.informationComplete &= store.GetFlag(kReiserInformationComplete);
      break;
    case FSType::JFS:
      if (store.GetNumber(kJfsValue153, partition.jfs.value153)) {
        store.GetNumber(kJfsValue154, partition.jfs.value154);
      } else {
        partition.informationComplete = false;
      }
      break;
    case FSType::NTFS:
      DecodeRequiredClusters(partition, store);
      break;
    case FSType::FAT16:
    case FSType::FAT32: {
      auto& used = partition.fat.usedClusters;
      store.Get(kFatUsedClusters, AsWritableBytes(used));
      Transpond(AsWritableBytes(used), used.size(), sizeof(used[0]));
      break;
    }
    default:
      break;
  }
}

}  // namespace

void Encode(const PartitionInformation& partition, StoreBuilder& store, const StatedSizes& stated) {
  EncodeFSType(partition.fsType, store);
  EncodeMask(partition.featureMask, kFeatureRecords, store);
  EncodeMask(partition.conditionFlags, kConditionRecords, store);
  VisitPlainFields(partition, [&](uint32_t id, auto value) { EncodeField(id, value, store); });
  // A size equal to its default is left out unless `stated` asks for it. Decode reports which
  // sizes were present, so passing its result back keeps an explicit default explicit.
  if (stated.fsSectors || partition.fsSectors != partition.partitionSectors) {
    store.AddNumber(kFsSectors, partition.fsSectors);
  }
  if (stated.sectorsPerBlock || partition.sectorsPerBlock != 1) {
    store.AddNumber(kSectorsPerBlock, partition.sectorsPerBlock);
  }
  const auto label = UpToNul(std::u16string_view(partition.volumeLabel));
  store.Add(kVolumeLabel, ElementBytes(label.substr(0, PartitionInformation::kMaxLabelLength)));
  store.Add(kVolumeId, partition.volumeId);
  store.AddNumber(kStatus, StatusNumber(partition.status));
  // Stored inverted, so a store without the flag reads as complete; DecodeSpecialFields withdraws
  // that for older forms.
  store.AddFlag(kInformationIncomplete, !partition.informationComplete);
  EncodeSpecialFields(partition, store);
}

StatedSizes Decode(PartitionInformation& partition, StoreReader& store) {
  // Clears what the caller's record held, so that fields of another type or an earlier decoding do
  // not survive.
  partition = {};
  StatedSizes stated;
  // Must come first: the feature mask, the visited fields, the old label and the special fields
  // all depend on it.
  partition.fsType = DecodeFSType(store);
  partition.featureMask = DecodeFeatures(partition.fsType, store);
  partition.conditionFlags = DecodeConditions(store);
  VisitPlainFields(partition, [&](uint32_t id, auto& value) { DecodeField(id, value, store); });
  // The declared size has no record of its own and starts out as the partition's size.
  partition.declaredSectors = partition.partitionSectors;
  stated.fsSectors = store.GetNumber(kFsSectors, partition.fsSectors);
  if (!stated.fsSectors) {
    partition.fsSectors = partition.partitionSectors;
  }
  stated.sectorsPerBlock = store.GetNumber(kSectorsPerBlock, partition.sectorsPerBlock);
  if (!stated.sectorsPerBlock) {
    partition.sectorsPerBlock = 1;
  }
  partition.volumeLabel = DecodeLabel(partition.fsType, store);
  store.Get(kVolumeId, partition.volumeId);
  partition.status = DecodeResizerError(store.GetNumber<uint8_t>(kStatus));
  partition.informationComplete = !store.GetFlag(kInformationIncomplete);
  // Comes after informationComplete is set, because it may only withdraw that, and after the
  // sector and cluster sizes, from which old NTFS counts are worked out.
  DecodeSpecialFields(partition, store);
  for (const uint32_t id : kObsoleteRecords) {
    store.Find(id);
  }
  return stated;
}

void EncodeFSType(FSType type, StoreBuilder& store) {
  // Also guards the table index below, since a code of 23 or more would read past its end.
  if (!IsKnownFSType(type)) {
    throw InternalError("unknown FS type");
  }
  store.AddFlag(kTypeRecords[static_cast<uint32_t>(type)]);
}

FSType DecodeFSType(StoreReader& store) {
  for (uint32_t code = 0; code < kFSTypeCount; ++code) {
    if (store.GetFlag(kTypeRecords[code])) {
      return static_cast<FSType>(code);
    }
  }
  // The old ids are tried after the table: an Ext4 volume may carry 243 beside its own flag and
  // would otherwise be taken for Vinum.
  if (store.GetFlag(kOldBitLockerType)) {
    return FSType::BitLocker;
  }
  if (store.GetFlag(kOldVinumType)) {
    return FSType::VinumVM;
  }
  throw UnsupportedImageVersion();
}

void EncodeUnicodeName(uint32_t id, std::u16string_view name, StoreBuilder& store) {
  // The length must fit the single byte that precedes the text, hence the cut at 255 units.
  name = UpToNul(name).substr(0, kMaxNameLength);
  // The low bytes of the units come first, then their high bytes: "AB" is stored as 02 41 42 00 00
  // in hexadecimal.
  Bytes value(1 + 2 * name.size());
  value[0] = static_cast<uint8_t>(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    value[1 + i] = static_cast<uint8_t>(name[i]);
    value[1 + name.size() + i] = static_cast<uint8_t>(name[i] >> 8);
  }
  store.Add(id, value);
}

std::u16string DecodeUnicodeName(uint32_t id, StoreReader& store, size_t capacity) {
  const ConstByteSpan value = store.Find(id).value_or(ConstByteSpan());
  if (value.empty()) {
    return {};
  }
  const size_t length = value[0];
  const ConstByteSpan planes = value.subspan(1);
  // High bytes may be missing at the end and then count as 0, so a name of two units may have two
  // to four bytes after the length. Fewer, more, or a name beyond the caller's capacity is
  // corrupt.
  if (planes.size() < length || planes.size() > 2 * length || length > capacity) {
    throw CorruptImage();
  }
  std::u16string name(planes.data(), planes.data() + length);
  for (size_t i = length; i < planes.size(); ++i) {
    name[i - length] |= static_cast<char16_t>(planes[i] << 8);
  }
  return std::u16string(UpToNul(std::u16string_view(name)));
}

void EncodePSType(uint32_t scheme, StoreBuilder& store) {
  // A scheme is 0 or a single bit from 0 to 6: 64 passes, 3 has two bits and 128 lies past the
  // table.
  if (std::popcount(scheme) > 1 || scheme >> std::size(kSchemeRecords) != 0) {
    throw InternalError("unknown PS type");
  }
  EncodeMask(scheme, kSchemeRecords, store);
}

uint32_t DecodePSType(StoreReader& store) {
  // The lowest bit wins if several flags are present; with none the result is 0, matching what
  // EncodePSType accepts as no scheme.
  for (size_t bit = 0; bit < std::size(kSchemeRecords); ++bit) {
    if (store.GetFlag(kSchemeRecords[bit])) {
      return 1U << bit;
    }
  }
  return 0;
}

void EncodePartitionTableStyle(uint32_t style, StoreBuilder& store) {
  // Style 3 alone is recorded, so another value, 1 for instance, reads back as 2.
  store.AddFlag(kPartitionTableStyle3, style == 3);
}

uint32_t DecodePartitionTableStyle(StoreReader& store) {
  return store.GetFlag(kPartitionTableStyle3) ? 3 : 2;
}

void EncodeCompression(uint32_t compression, StoreBuilder& store) {
  if (compression > kMaxCompression) {
    throw InternalError("unknown compression algorithm");
  }
  // Whether data is compressed is kept, but not how: 5 is accepted here and comes back as 1.
  store.AddFlag(kUncompressed, compression == 0);
}

uint32_t DecodeCompression(StoreReader& store) {
  return store.GetFlag(kUncompressed) ? 0 : 1;
}

}  // namespace resizer
