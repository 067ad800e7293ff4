#include "resizer/backup/imglist_codec.h"

#include <algorithm>

#include "backup/crypt/descriptor.h"
#include "common/text.h"
#include "resizer/generic/partition_codec.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

using namespace list_record;

// "Minus zero" in the zig-zag code of biases.
constexpr uint32_t kNoBiasCode = 1;

struct KindRecord {
  PointKind kind;
  uint32_t record;
};

// An incremental point has no record.
constexpr KindRecord kKindRecords[] = {{PointKind::Full, 145},
                                       {PointKind::Differential, 146},
                                       {PointKind::LateDifferential, 32780},
                                       {PointKind::Edited, 158}};

void AddRegion(StoreBuilder& store, uint32_t record, Region region) {
  store.AddNumber(record, region.position);
  store.AddNumber(record + 1, region.size);
}

Region GetRegion(StoreReader& store, uint32_t record) {
  return {store.GetNumber<uint64_t>(record), store.GetNumber<uint64_t>(record + 1)};
}

uint32_t EncodeBias(int32_t bias) {
  if (bias == kNoTimeZoneBias) {
    return kNoBiasCode;
  }
  const uint32_t doubled = 2 * static_cast<uint32_t>(bias);
  return bias < 0 ? 1 - doubled : doubled;
}

int32_t DecodeBias(uint32_t code) {
  if (code == kNoBiasCode) {
    return kNoTimeZoneBias;
  }
  const auto magnitude = static_cast<int32_t>(code / 2);
  return code % 2 == 0 ? magnitude : -magnitude;
}

void EncodeIdentity(const PointIdentity& point, bool withKind, StoreBuilder& store) {
  store.AddNumber(kCreationTime, point.creationTime, /*force=*/true);
  store.AddNumber(kTimeZoneBias, EncodeBias(point.timeZoneBias));
  store.Add(kPointId, point.id);
  for (const auto [kind, record] : kKindRecords) {
    store.AddFlag(record, withKind && point.kind == kind);
  }
}

PointIdentity DecodeIdentity(StoreReader& store, PointKind defaultKind) {
  PointIdentity point;
  store.GetNumber(kCreationTime, point.creationTime);
  point.timeZoneBias = DecodeBias(store.GetNumber<uint32_t>(kTimeZoneBias));
  store.Get(kPointId, point.id);
  const auto* const found = std::ranges::find_if(
      kKindRecords, [&](const KindRecord& entry) { return store.GetFlag(entry.record); });
  point.kind = found == std::end(kKindRecords) ? defaultKind : found->kind;
  return point;
}

void EncodeNameAndSizes(const std::u16string& name, const PointSizes& sizes, StoreBuilder& store) {
  store.Add(kName, ElementBytes(EncodeBocu1(name)));
  store.AddNumber(kBytesPassed, sizes.bytesPassed);
  store.AddNumber(kSizeInArchive, sizes.sizeInArchive);
  store.AddNumber(kPartitionDataBytes, sizes.partitionDataBytes);
}

// Some writers hid two of the sizes behind the name, where older readers would not look.
void DecodeNameAndSizes(std::u16string& name, PointSizes& sizes, StoreReader& store) {
  const ConstByteSpan record = store.Find(kName).value_or(ConstByteSpan());
  const size_t nameSize = std::ranges::find(record, 0) - record.begin();
  // A damaged name is no reason to refuse the data.
  DecodeBocu1(name, AsText(record));
  if (nameSize + 1 < record.size()) {
    StoreReader nested(record.subspan(nameSize + 1));
    nested.GetNumber(kBytesPassed, sizes.bytesPassed);
    nested.GetNumber(kPartitionDataBytes, sizes.partitionDataBytes);
    nested.Done();
  }
  if (store.Find(kBytesPassed)) {
    store.GetNumber(kBytesPassed, sizes.bytesPassed);
  }
  if (store.Find(kPartitionDataBytes)) {
    store.GetNumber(kPartitionDataBytes, sizes.partitionDataBytes);
  }
  store.GetNumber(kSizeInArchive, sizes.sizeInArchive);
}

std::u16string DecodeUtf16Name(ConstByteSpan record) {
  std::u16string name((record.size() + 1) / 2, u'\0');
  CopyBytes(WritableElementBytes(name), record);
  return name.substr(0, name.find(u'\0'));
}

// The password checks have fixed sizes, so the zeros that the store drops must be put back.
Bytes RestoreTrailingZeros(ConstByteSpan record) {
  Bytes descriptor(record.begin(), record.end());
  if (descriptor.empty()) {
    return descriptor;
  }
  const auto type = static_cast<Crypto::ProtectionType>(descriptor[0]);
  if (type == Crypto::ProtectionType::Md5Crypt) {
    descriptor.resize(std::max(record.size(), sizeof(Crypto::Md5CryptDescriptor)));
  } else if (type == Crypto::ProtectionType::Crc32) {
    descriptor.resize(std::max(record.size(), sizeof(Crypto::Crc32Descriptor)));
  }
  return descriptor;
}

// The older record is an MD5-crypt check without its type byte.
Bytes DecodeDescriptor(StoreReader& store) {
  if (const auto record = store.Find(kEncryptionDescriptor)) {
    return RestoreTrailingZeros(*record);
  }
  Bytes descriptor(sizeof(Crypto::Md5CryptDescriptor));
  const ByteSpan body = ByteSpan(descriptor).last(sizeof(Md5CryptRecord));
  if (store.Get(kOldDescriptor, body)) {
    return descriptor;
  }
  store.Get(kIgnoredDescriptor, body);
  return {};
}

struct ItemEncoder {
  StoreBuilder& store;
  bool isFirst;

  void operator()(const PointInTime& point) const {
    EncodeIdentity(point, !isFirst, store);
    EncodeNameAndSizes(point.name, point.sizes, store);
    store.Add(kSecondaryId, point.secondaryId);
    store.AddNumber(kStartPosition, point.startPosition, /*force=*/true);
    AddRegion(store, kMetaInformation, point.metaInformation);
    EncodeCompression(point.metaCompression, store);
  }
  void operator()(const HardDiskItem& disk) const {
    store.AddFlag(kIsHardDisk);
    Encode(disk.description, store);
    AddRegion(store, kRegion, disk.map);
  }
  void operator()(const VolumeGroupDescription& group) const {
    store.AddFlag(kIsVolumeGroup);
    Encode(group, store);
  }
  void operator()(const PartitionItem& partition) const {
    Encode(partition.information, store, partition.stated);
    Encode(partition.description, store);
    for (const auto [record, region] : kPartitionRegionFields) {
      AddRegion(store, record, partition.regions.*region);
    }
  }
  void operator()(const ExtraFileItem& file) const {
    store.AddFlag(kIsExtraFile);
    Encode(file.description, store);
    AddRegion(store, kRegion, file.map);
  }
};

PointInTime DecodePoint(StoreReader& store, bool isFirst) {
  PointInTime point;
  static_cast<PointIdentity&>(point) =
      DecodeIdentity(store, isFirst ? PointKind::Full : PointKind::Incremental);
  DecodeNameAndSizes(point.name, point.sizes, store);
  store.Get(kSecondaryId, point.secondaryId);
  store.GetNumber(kStartPosition, point.startPosition);
  point.metaInformation = GetRegion(store, kMetaInformation);
  point.metaCompression = DecodeCompression(store);
  return point;
}

PartitionItem DecodePartition(StoreReader& store) {
  PartitionItem partition;
  for (const auto [record, region] : kPartitionRegionFields) {
    partition.regions.*region = GetRegion(store, record);
  }
  partition.stated = Decode(partition.information, store);
  Decode(partition.description, store);
  partition.information.informationComplete = false;
  partition.description.hasFilter = !partition.regions.filterBitmap.Empty();
  return partition;
}

template <typename Item>
Item DecodeMappedItem(StoreReader& store) {
  Item item;
  Decode(item.description, store);
  item.map = GetRegion(store, kRegion);
  return item;
}

}  // namespace

StoreBuilder EncodeItem(const ImageItem& item, bool isFirst) {
  StoreBuilder store;
  std::visit(ItemEncoder{store, isFirst}, item.content);
  return store;
}

ImageItem::Content DecodeItem(StoreReader& store, bool isFirst) {
  if (store.Find(kCreationTime)) {
    return DecodePoint(store, isFirst);
  }
  if (store.GetFlag(kIsVolumeGroup)) {
    VolumeGroupDescription group;
    Decode(group, store);
    return group;
  }
  if (store.GetFlag(kIsHardDisk)) {
    return DecodeMappedItem<HardDiskItem>(store);
  }
  if (store.GetFlag(kIsExtraFile)) {
    return DecodeMappedItem<ExtraFileItem>(store);
  }
  return DecodePartition(store);
}

StoreBuilder EncodeTrailer(const ImageTrailer& trailer) {
  StoreBuilder store;
  AddRegion(store, kRegion, trailer.itemList);
  EncodeNameAndSizes(trailer.name, trailer.lastPointSizes, store);
  store.Add(kEncryptionDescriptor, trailer.encryptionDescriptor);
  if (trailer.lastPoint) {
    EncodeIdentity(*trailer.lastPoint, /*withKind=*/true, store);
    store.AddFlag(kSectorBySector, trailer.lastPointIsSectorBySector);
  }
  store.AddNumber(kBlockSize, trailer.blockSize);
  if (trailer.value157 != ImageTrailer::kUnsetValue157) {
    store.AddNumber(kValue157, trailer.value157, /*force=*/true);
  }
  return store;
}

ImageTrailer DecodeTrailer(ConstByteSpan bytes) {
  StoreReader store(bytes);
  ImageTrailer trailer;
  trailer.itemList = GetRegion(store, kRegion);
  trailer.encryptionDescriptor = DecodeDescriptor(store);
  store.GetNumber<uint64_t>(kIgnoredSize);
  DecodeNameAndSizes(trailer.name, trailer.lastPointSizes, store);
  if (!store.Find(kName)) {
    trailer.name = DecodeUtf16Name(store.Find(kUtf16Name).value_or(ConstByteSpan()));
  }
  store.GetNumber(kBlockSize, trailer.blockSize);
  if (store.Find(kValue157)) {
    store.GetNumber(kValue157, trailer.value157);
  }
  const PointIdentity lastPoint = DecodeIdentity(store, PointKind::Incremental);
  if (store.Find(kPointId)) {
    trailer.lastPoint = lastPoint;
  }
  trailer.lastPointIsSectorBySector = store.GetFlag(kSectorBySector);
  store.Done();
  return trailer;
}

}  // namespace resizer
