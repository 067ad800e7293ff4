// The 32-byte slots of a FAT directory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/endian.h"
#include "formats/fat/boot_sector.h"

namespace fat {

inline constexpr size_t kBaseLength = 8;
inline constexpr size_t kExtensionLength = 3;

// First bytes of a name with a meaning of their own.
inline constexpr uint8_t kEndOfDirectory = 0x00;
inline constexpr uint8_t kDeletedEntry = 0xE5;
inline constexpr uint8_t kEscapedE5 = 0x05;  // Stands for a first character 0xE5.

inline constexpr ShortName kDotName = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
inline constexpr ShortName kDotDotName = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

namespace attribute {
inline constexpr uint8_t kReadOnly = 0x01;
inline constexpr uint8_t kHidden = 0x02;
inline constexpr uint8_t kSystem = 0x04;
inline constexpr uint8_t kVolumeLabel = 0x08;
inline constexpr uint8_t kDirectory = 0x10;
inline constexpr uint8_t kArchive = 0x20;
inline constexpr uint8_t kLongName = 0x0F;  // The whole byte of a LongNameEntry.
}  // namespace attribute

struct DirectoryEntry {
  static constexpr uint8_t kLowerCaseBase = 0x08;
  static constexpr uint8_t kLowerCaseExtension = 0x10;

  ShortName name;
  uint8_t attributes;
  uint8_t caseFlags;
  uint8_t creationHundredths;  // 0 to 199.
  le16 creationTime;
  le16 creationDate;
  le16 accessDate;
  le16 firstClusterHigh;  // Meaningful on FAT32 only.
  le16 writeTime;
  le16 writeDate;
  le16 firstClusterLow;
  le32 size;

  bool IsEnd() const { return name[0] == kEndOfDirectory; }
  bool IsDeleted() const { return name[0] == kDeletedEntry; }
  bool IsDirectory() const { return (attributes & attribute::kDirectory) != 0; }
  bool IsLongName() const { return attributes == attribute::kLongName; }

  // Also true for a long-name entry.
  bool HasLabelBit() const { return (attributes & attribute::kVolumeLabel) != 0; }

  uint32_t FirstCluster(bool isFat32) const {
    return firstClusterLow | (isFat32 ? uint32_t{firstClusterHigh} << 16 : 0);
  }
  void SetFirstCluster(uint32_t cluster) {
    firstClusterLow = static_cast<uint16_t>(cluster);
    firstClusterHigh = static_cast<uint16_t>(cluster >> 16);
  }
};
static_assert(sizeof(DirectoryEntry) == 32);

// Thirteen characters of a long name. The parts stand directly before their DirectoryEntry, the
// last part first. A name that does not fill its last part ends with one 0, then kPadding.
struct LongNameEntry {
  static constexpr size_t kCharacters = 13;
  static constexpr size_t kMaxNameLength = 255;
  static constexpr uint32_t kMaxParts = 20;
  static constexpr uint8_t kLastPart = 0x40;
  static constexpr char16_t kPadding = 0xFFFF;

  uint8_t order;  // From 1, with kLastPart added on the last.
  std::array<le16, 5> head;
  uint8_t attributes;
  uint8_t type;
  uint8_t checksum;  // ShortNameChecksum of the entry that the name belongs to.
  std::array<le16, 6> middle;
  le16 firstCluster;
  std::array<le16, 2> tail;

  le16& Character(size_t index) {
    if (index < head.size()) {
      return head[index];
    }
    index -= head.size();
    return index < middle.size() ? middle[index] : tail[index - middle.size()];
  }
};
static_assert(sizeof(LongNameEntry) == 32);

inline uint8_t ShortNameChecksum(const ShortName& name) {
  uint8_t sum = 0;
  for (const uint8_t byte : name) {
    sum = static_cast<uint8_t>((sum >> 1) + (sum << 7) + byte);
  }
  return sum;
}

}  // namespace fat
