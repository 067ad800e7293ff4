/*
 * Turns the descriptions of disks, volumes, groups and extra files into numbered records and back.
 * Each Encode and Decode pair runs one shared Transfer template, with a FieldWriter to store and a
 * FieldReader to load, so ids, limits and defaults stay the same in both directions. What is not
 * symmetrical is handled around that call: the disk size, records of older images, the member
 * bitmap and the extent table. Loading resolves the scheme first, because the scheme decides which
 * further records are looked for.
 */
#include "resizer/backup/item_descriptions.h"

#include <algorithm>
#include <functional>
#include <span>

#include "common/text.h"
#include "resizer/generic/partition_codec.h"
#include "resizer/library/bitmap.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

using namespace partition_scheme;

// A value from 1 upwards is stored as the flag record at that place of such a list.
constexpr uint32_t kDiskKindRecords[] = {77,  78,  79,    80,    81,    82,    83,    84,    149,
                                         150, 151, 32793, 32794, 32795, 32796, 32797, 32798, 32801};
// State 1 is stored as flag 32800 and state 2 as flag 32785, so the order of this list is part of
// the stored format.
constexpr uint32_t kDiskStateRecords[] = {32800, 32785};
constexpr uint32_t kHideModeRecords[] = {58, 59};
constexpr uint32_t kLdmTypeRecords[] = {170, 171, 172, 173, 174, 175, 176, 177};
constexpr uint32_t kLdmStateRecords[] = {178, 179, 180};

constexpr uint32_t kSizeRecord = 18;
constexpr uint32_t kMembersRecord = 161;
constexpr uint32_t kOldDiskStateRecord = 32790;
constexpr uint32_t kOldDiskIdRecord = 32791;
constexpr uint32_t kDiskIdRecord = 32792;
constexpr uint32_t kHasLdmFlagsRecord = 209;
constexpr size_t kMaxExtents = 32767;

// The fields that are stored the same way as they are loaded are listed once, in the Transfer
// functions below, which take either of these two.
class FieldWriter {
 public:
  explicit FieldWriter(StoreBuilder& store) : store_(store) {}

  // A value equal to unset gets no record, and FieldReader::Number puts unset back when the record
  // is absent. Both sides must therefore use the same unset; where it is 0x7F, a 0 is a real value
  // and is stored.
  void Number(uint32_t id, uint64_t value, uint64_t unset = 0) {
    if (value != unset) {
      store_.AddNumber(id, value, /*force=*/true);
    }
  }
  void Flag(uint32_t id, bool set) { store_.AddFlag(id, set); }
  void Id(uint32_t id, const ImageId& value) { store_.Add(id, value); }
  void Name(uint32_t id, std::u16string_view name, size_t capacity = 255) {
    EncodeUnicodeName(id, name.substr(0, capacity), store_);
  }
  void Text(uint32_t id, std::string_view text, size_t capacity) {
    store_.Add(id, ElementBytes(UpToNul(text).substr(0, capacity)));
  }
  // Value 0 stores nothing. A value past the end of the list, such as 3 for the two hide modes,
  // has no record to stand for it and throws.
  void Choice(std::span<const uint32_t> records, uint32_t value, const char* what) {
    if (value > records.size()) {
      throw InternalError(std::string("unknown ") + what);
    }
    if (value != 0) {
      store_.AddFlag(records[value - 1]);
    }
  }
  void Scheme(uint32_t scheme) { EncodePSType(scheme, store_); }
  void TableStyle(uint32_t style) { EncodePartitionTableStyle(style, store_); }

 private:
  StoreBuilder& store_;
};

class FieldReader {
 public:
  explicit FieldReader(StoreReader& store) : store_(store) {}

  template <typename T>
  void Number(uint32_t id, T& value, uint64_t unset = 0) {
    if (!store_.GetNumber(id, value)) {
      value = static_cast<T>(unset);
    }
  }
  void Flag(uint32_t id, bool& set) { set = store_.GetFlag(id); }
  void Id(uint32_t id, ImageId& value) { store_.Get(id, value); }
  void Name(uint32_t id, std::u16string& name, size_t capacity = 255) {
    name = DecodeUnicodeName(id, store_, capacity);
  }
  // The record is read into a buffer of the full capacity, and the text ends at its first NUL.
  void Text(uint32_t id, std::string& text, size_t capacity) {
    Bytes bytes(capacity);
    store_.Get(id, bytes);
    text = UpToNul(AsText(bytes));
  }
  // The first flag that is set, in list order, wins, and its place counted from 1 is the value:
  // record 79 is third among the disk kinds and loads as 3. No flag at all loads as 0.
  void Choice(std::span<const uint32_t> records, uint32_t& value, const char* /*what*/) {
    const auto found =
        std::ranges::find_if(records, [&](uint32_t id) { return store_.GetFlag(id); });
    value = found == records.end() ? 0 : static_cast<uint32_t>(found - records.begin()) + 1;
  }
  void Scheme(uint32_t& scheme) { scheme = DecodePSType(store_); }
  void TableStyle(uint32_t& style) { style = DecodePartitionTableStyle(store_); }

 private:
  StoreReader& store_;
};

// The ids are consecutive, so eight values from id 61 take the records 61 to 68.
void TransferNumbers(auto& fields, uint32_t firstId, auto& values, uint64_t unset = 0) {
  for (auto& value : values) {
    fields.Number(firstId++, value, unset);
  }
}

void TransferTexts(auto& fields, uint32_t firstId, auto& texts, size_t secondCapacity) {
  fields.Text(firstId, texts[0], 32);
  fields.Text(firstId + 1, texts[1], secondCapacity);
}

// The disk is const when storing and mutable when loading, which auto covers. The last sector,
// value76 and flag152 are missing here because Encode and Decode treat them differently.
void TransferDisk(auto fields, auto& disk) {
  fields.Number(2, disk.sectorSize);
  fields.Number(7, disk.sectorsBackedUp);
  fields.Number(73, disk.value73);
  fields.Number(74, disk.geometry.sectorsPerTrack);
  fields.Number(75, disk.geometry.highestHead);
  fields.Choice(kDiskKindRecords, disk.kind, "disk kind");
  TransferNumbers(fields, 85, disk.values85To87);
  fields.Text(88, disk.text88, 63);
  fields.TableStyle(disk.partitionTableStyle);
  fields.Name(129, disk.name);
  fields.Number(32773, disk.value32773);
  fields.Id(32774, disk.id32774);
  fields.Choice(kDiskStateRecords, disk.state, "disk state");
  fields.Flag(32788, disk.flag32788);
  fields.Name(32789, disk.name32789);
  fields.Id(kDiskIdRecord, disk.id32792);
}

void TransferVolume(auto fields, auto& volume) {
  fields.Flag(list_record::kSectorBySector, volume.sectorBySector);
  fields.Flag(56, volume.hasFilter);
  fields.Flag(57, volume.flag57);
  fields.Choice(kHideModeRecords, volume.hideMode, "hide mode");
  fields.Number(60, volume.value60);
  TransferNumbers(fields, 61, volume.values61To68, VolumeDescription::kUnsetByte);
  TransferNumbers(fields, 69, volume.values69To71, VolumeDescription::kUnsetWord);
  fields.Id(106, volume.id);
  fields.Number(107, volume.value107, VolumeDescription::kUnsetByte);
  fields.Name(129, volume.name);
  // This must stay ahead of the switch: on loading, it fills in the scheme that the switch then
  // tests.
  fields.Scheme(volume.scheme);
  switch (volume.scheme) {
    case kScheme4:
      TransferTexts(fields, 184, volume.texts, 32);
      break;
    case kGpt:
      fields.Name(181, volume.gptName, 36);
      fields.Id(182, volume.gptId);
      fields.Number(183, volume.gptAttributes);
      break;
    case kLdm:
      fields.Choice(kLdmTypeRecords, volume.ldmType, "LDM volume type");
      fields.Choice(kLdmStateRecords, volume.ldmState, "LDM volume state");
      break;
    case kScheme64:
      TransferTexts(fields, 240, volume.texts, 255);
      break;
  }
}

void TransferGroup(auto fields, auto& group) {
  fields.TableStyle(group.partitionTableStyle);
  fields.Scheme(group.scheme);
  if (group.scheme == kLdm) {
    fields.Id(168, group.ldmId);
    fields.Name(169, group.ldmName, 31);
  } else if (group.scheme == kScheme32 || group.scheme == kScheme64) {
    TransferTexts(fields, 238, group.texts, 255);
  }
}

void TransferExtraFile(auto fields, auto& file) {
  fields.Name(234, file.name);
  fields.Number(kSizeRecord, file.size);
}

// The extent table is stored by columns, each as byte planes.
namespace extent_record {
constexpr uint32_t kValue186 = 186;
constexpr uint32_t kEntryCount = 187;
constexpr uint32_t kValue188 = 188;
constexpr uint32_t kExtentCounts = 189;
constexpr uint32_t kValue190 = 190;
constexpr uint32_t kValue191 = 191;
constexpr uint32_t kValue192 = 192;
}  // namespace extent_record

bool HasExtentTable(uint32_t scheme) {
  return scheme == kLdm || scheme == kScheme32 || scheme == kScheme64;
}

// Collects one field of all rows and regroups its bytes by significance: two le32 rows a0 a1 a2 a3
// and b0 b1 b2 b3 become a0 b0 a1 b1 a2 b2 a3 b3. GetColumn swaps the two dimensions to undo this.
// The field may be a member pointer or a callable.
template <typename T>
void AddColumn(StoreBuilder& store, uint32_t id, const auto& rows, auto field) {
  std::vector<T> column;
  for (const auto& row : rows) {
    column.push_back(std::invoke(field, row));
  }
  Transpond(WritableElementBytes(column), sizeof(T), column.size());
  store.Add(id, WritableElementBytes(column));
}

template <typename T>
std::vector<T> GetColumn(StoreReader& store, uint32_t id, uint64_t rows) {
  // The row count comes from the image, so it is bounded before memory is allocated for it.
  if (rows > kMaxExtents) {
    throw CorruptImage();
  }
  std::vector<T> column(rows);
  store.Get(id, WritableElementBytes(column));
  Transpond(WritableElementBytes(column), rows, sizeof(T));
  return column;
}

// The extents of all entries are laid end to end, and the column of counts tells how to divide
// them again. Entries with 2, 0 and 3 extents give the counts 2, 0, 3 and five extent rows.
void EncodeExtentTable(const ExtentTable& table, StoreBuilder& store) {
  using namespace extent_record;
  std::vector<ExtentTable::Extent> extents;
  for (const ExtentTable::Entry& entry : table.entries) {
    extents.insert(extents.end(), entry.extents.begin(), entry.extents.end());
  }
  if (std::max(table.entries.size(), extents.size()) > kMaxExtents) {
    throw InternalError("extent table is too large");
  }
  store.AddNumber(kValue186, table.value186);
  store.AddNumber(kEntryCount, table.entries.size());
  AddColumn<le32>(store, kValue188, table.entries, &ExtentTable::Entry::value188);
  AddColumn<le32>(store, kExtentCounts, table.entries, [](const ExtentTable::Entry& entry) {
    return static_cast<uint32_t>(entry.extents.size());
  });
  AddColumn<le64>(store, kValue190, extents, &ExtentTable::Extent::value190);
  AddColumn<le64>(store, kValue191, extents, &ExtentTable::Extent::value191);
  AddColumn<le32>(store, kValue192, extents, &ExtentTable::Extent::value192);
}

ExtentTable DecodeExtentTable(StoreReader& store) {
  using namespace extent_record;
  const auto entryCount = store.GetNumber<uint32_t>(kEntryCount);
  const auto values188 = GetColumn<le32>(store, kValue188, entryCount);
  const auto counts = GetColumn<le32>(store, kExtentCounts, entryCount);
  // The sum is 64 bits wide so that up to 32,767 counts of 32 bits cannot wrap it past the limit
  // that GetColumn checks.
  uint64_t total = 0;
  for (const uint32_t count : counts) {
    total += count;
  }
  const auto values190 = GetColumn<le64>(store, kValue190, total);
  const auto values191 = GetColumn<le64>(store, kValue191, total);
  const auto values192 = GetColumn<le32>(store, kValue192, total);

  ExtentTable table = {store.GetNumber<uint32_t>(kValue186), {}};
  size_t row = 0;
  for (size_t i = 0; i < entryCount; ++i) {
    ExtentTable::Entry& entry = table.entries.emplace_back();
    entry.value188 = values188[i];
    // The row runs on from entry to entry: counts 2, 0, 3 take rows 0 to 1, none, and 2 to 4. As
    // the counts add up to the length of the columns, it stays inside them.
    for (const size_t end = row + counts[i]; row < end; ++row) {
      entry.extents.push_back({values190[row], values191[row], values192[row]});
    }
  }
  return table;
}

// Needs the values 69 to 71 already loaded. An absent value 71 loads as 0xFFFF, which is not 0,
// and so also implies the first flag when record 209 is missing.
uint32_t DecodeLdmFlags(const VolumeDescription& volume, StoreReader& store) {
  // Older images have no flag records; there the last of the values 69 to 71 stands in.
  const bool implied = !store.GetFlag(kHasLdmFlagsRecord) && volume.values69To71.back() != 0;
  return (store.GetFlag(207) || implied ? VolumeDescription::kLdmFlag207 : 0) |
         (store.GetFlag(208) ? VolumeDescription::kLdmFlag208 : 0);
}

}  // namespace

void Encode(const HardDiskDescription& disk, StoreBuilder& store) {
  // The sector count stored below is the last sector plus one, which would wrap to 0 for
  // UINT64_MAX. Decode refuses a count of 0 and a track of 0 sectors, so neither may be written.
  if (disk.lastSector == UINT64_MAX || disk.geometry.sectorsPerTrack == 0) {
    throw InternalError("invalid disk geometry");
  }
  TransferDisk(FieldWriter(store), disk);
  store.AddNumber(kSizeRecord, disk.lastSector + 1);
  // Decode tells an absent value from a 0, so a value that is held is stored even when it is 0.
  if (disk.value76) {
    store.AddNumber(76, *disk.value76, /*force=*/true);
  }
  store.AddFlag(152, disk.flag152 && disk.sectorsBackedUp != 0);
}

void Decode(HardDiskDescription& disk, StoreReader& store) {
  disk = {};
  TransferDisk(FieldReader(store), disk);
  const auto sectors = store.GetNumber<uint64_t>(kSizeRecord);
  Fdisk::Geometry& geometry = disk.geometry;
  // Either zero would break the arithmetic below, by wrapping the last sector or by dividing by
  // zero.
  if (sectors == 0 || geometry.sectorsPerTrack == 0) {
    throw UnsupportedImageVersion();
  }
  disk.lastSector = sectors - 1;
  // This is the number of the last cylinder, counted from 0. With 160,650 sectors, highest head
  // 254 and 63 sectors per track, 160,649 / 255 / 63 gives 9, for ten full cylinders.
  geometry.cylinders = disk.lastSector / (geometry.highestHead + 1u) / geometry.sectorsPerTrack;
  if (uint8_t value = 0; store.GetNumber(76, value)) {
    disk.value76 = value;
  }
  disk.flag152 = store.GetFlag(152);

  // Older records are honoured too. An old id record that is present but empty, or an old state
  // record, sets state 1 over whatever was loaded before. The old id itself is used only when
  // there is no current id record.
  const std::optional<ConstByteSpan> oldId = store.Find(kOldDiskIdRecord);
  if ((oldId && oldId->empty()) || store.Find(kOldDiskStateRecord)) {
    disk.state = 1;
  }
  if (!store.Find(kDiskIdRecord)) {
    store.Get(kOldDiskIdRecord, disk.id32792);
  }
}

void Encode(const VolumeDescription& volume, StoreBuilder& store) {
  TransferVolume(FieldWriter(store), volume);
  if (volume.scheme == kLdm) {
    // Marks the two flags below as meant even when both are clear; without it, DecodeLdmFlags
    // could infer the first from value 71.
    store.AddFlag(kHasLdmFlagsRecord);
    store.AddFlag(207, (volume.ldmFlags & VolumeDescription::kLdmFlag207) != 0);
    store.AddFlag(208, (volume.ldmFlags & VolumeDescription::kLdmFlag208) != 0);
  }
  if (HasExtentTable(volume.scheme)) {
    EncodeExtentTable(volume.extentTable, store);
  }
}

void Decode(VolumeDescription& volume, StoreReader& store) {
  volume = {};
  TransferVolume(FieldReader(store), volume);
  if (volume.scheme == kLdm) {
    volume.ldmFlags = DecodeLdmFlags(volume, store);
  }
  if (HasExtentTable(volume.scheme)) {
    volume.extentTable = DecodeExtentTable(store);
  }
}

void Encode(const VolumeGroupDescription& group, StoreBuilder& store) {
  TransferGroup(FieldWriter(store), group);
  // The largest of no members is undefined, so an empty group must leave before it is computed.
  if (group.members.empty()) {
    return;
  }
  // The bitmap reaches just as far as the highest member: members 0 and 9 need 9 / 8 + 1 = 2
  // bytes. Duplicates fall on the same bit.
  Bytes members(std::ranges::max(group.members) / 8 + 1);
  for (const uint32_t member : group.members) {
    SetBit(members, member);
  }
  store.Add(kMembersRecord, members);
}

void Decode(VolumeGroupDescription& group, StoreReader& store) {
  group = {};
  TransferGroup(FieldReader(store), group);
  const ConstByteSpan members = store.Find(kMembersRecord).value_or(ConstByteSpan());
  for (uint32_t member = 0; member < members.size() * 8; ++member) {
    if (TestBit(members, member)) {
      group.members.push_back(member);
    }
  }
  // Some writers dress a group up as a hard disk.
  for (const uint32_t ignored : {2, 18, 72, 73, 74, 75}) {
    // The values are dropped. Apart from 72, these ids are ones that a hard disk's description
    // uses.
    store.GetNumber<uint32_t>(ignored);
  }
}

void Encode(const ExtraFileDescription& file, StoreBuilder& store) {
  TransferExtraFile(FieldWriter(store), file);
}

// No reset is needed first, since both fields are assigned whether or not their records are
// present.
void Decode(ExtraFileDescription& file, StoreReader& store) {
  TransferExtraFile(FieldReader(store), file);
}

}  // namespace resizer
