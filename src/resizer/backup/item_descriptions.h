// What an image knows of its hard disks, volumes, volume groups and extra files. Fields named after
// a record id mean nothing to this system and are carried unchanged. Texts that are longer than
// their stated limit are cut when stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fdisk/ver2/simple_disk.h"
#include "resizer/backup/image_format.h"
#include "resizer/library/record_store.h"

namespace resizer {

// The schemes whose descriptions have fields of their own. 1 and 2 are valid too.
namespace partition_scheme {
inline constexpr uint32_t kScheme4 = 4;
inline constexpr uint32_t kGpt = 8;
inline constexpr uint32_t kLdm = 16;
inline constexpr uint32_t kScheme32 = 32;
inline constexpr uint32_t kScheme64 = 64;
}  // namespace partition_scheme

struct HardDiskDescription {
  uint32_t value73 = 0;
  uint64_t lastSector = 0;
  Fdisk::Geometry geometry;  // The cylinders are not stored but computed on loading.
  uint32_t sectorSize = 0;
  std::optional<uint8_t> value76;
  uint32_t kind = 0;  // Up to 18.
  std::array<uint32_t, 3> values85To87{};
  std::string text88;  // Up to 63 bytes.
  uint32_t partitionTableStyle = 2;
  std::u16string name;
  uint32_t value32773 = 0;
  ImageId id32774{};
  uint64_t sectorsBackedUp = 0;
  bool flag152 = false;  // Stored only with sectors.
  uint32_t state = 0;    // Up to 2.
  bool flag32788 = false;
  std::u16string name32789;
  ImageId id32792{};
};

// The pieces of a volume that may span disks. Up to 32,767 entries and as many extents in all.
struct ExtentTable {
  struct Extent {
    uint64_t value190 = 0;
    uint64_t value191 = 0;
    uint32_t value192 = 0;

    bool operator==(const Extent&) const = default;
  };
  struct Entry {
    uint32_t value188 = 0;
    std::vector<Extent> extents;

    bool operator==(const Entry&) const = default;
  };

  uint32_t value186 = 0;
  std::vector<Entry> entries;

  bool operator==(const ExtentTable&) const = default;
};

// A partition's place in its partitioning scheme.
struct VolumeDescription {
  static constexpr uint8_t kUnsetByte = 0x7F;
  static constexpr uint32_t kUnsetWord = 0xFFFF;
  static constexpr uint32_t kLdmFlag207 = 0x200000;
  static constexpr uint32_t kLdmFlag208 = 0x400000;

  bool sectorBySector = false;  // Stored without regard to the file system.
  bool hasFilter = false;       // Some files were left out.
  bool flag57 = false;
  uint32_t hideMode = 0;  // Up to 2.
  uint8_t value60 = 0;
  std::array<uint8_t, 8> values61To68 = {kUnsetByte, kUnsetByte, kUnsetByte, kUnsetByte,
                                         kUnsetByte, kUnsetByte, kUnsetByte, kUnsetByte};
  uint8_t value107 = kUnsetByte;
  std::array<uint32_t, 3> values69To71 = {kUnsetWord, kUnsetWord, kUnsetWord};
  ImageId id{};
  std::u16string name;
  uint32_t scheme = 0;

  // Of the following, only what belongs to the scheme is stored.
  std::array<std::string, 2> texts;  // Scheme 4: 32 bytes each. Scheme 64: 32 and 255 bytes.
  std::u16string gptName;            // Up to 36 units.
  ImageId gptId{};
  uint64_t gptAttributes = 0;
  uint32_t ldmType = 0;   // Up to 8.
  uint32_t ldmState = 0;  // Up to 3.
  uint32_t ldmFlags = 0;
  ExtentTable extentTable;  // Schemes 16, 32 and 64.

  bool operator==(const VolumeDescription&) const = default;
};

struct VolumeGroupDescription {
  uint32_t partitionTableStyle = 2;
  std::vector<uint32_t> members;  // Stored as a set, so they load in ascending order.
  uint32_t scheme = 0;

  ImageId ldmId{};
  std::u16string ldmName;            // Up to 31 units.
  std::array<std::string, 2> texts;  // Schemes 32 and 64: 32 and 255 bytes.

  bool operator==(const VolumeGroupDescription&) const = default;
};

struct ExtraFileDescription {
  std::u16string name;
  uint64_t size = 0;
};

// Encode throws an internal error for a description that could not be loaded again. Decode
// replaces the whole description; the caller calls StoreReader::Done afterwards.
void Encode(const HardDiskDescription& disk, StoreBuilder& store);
void Decode(HardDiskDescription& disk, StoreReader& store);
void Encode(const VolumeDescription& volume, StoreBuilder& store);
void Decode(VolumeDescription& volume, StoreReader& store);
void Encode(const VolumeGroupDescription& group, StoreBuilder& store);
void Decode(VolumeGroupDescription& group, StoreReader& store);
void Encode(const ExtraFileDescription& file, StoreBuilder& store);
void Decode(ExtraFileDescription& file, StoreReader& store);

}  // namespace resizer
