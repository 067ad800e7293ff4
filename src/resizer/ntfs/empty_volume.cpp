#include "resizer/ntfs/empty_volume.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/clock.h"
#include "formats/ntfs/security.h"
#include "resizer/ntfs/index.h"

namespace resizer::ntfs {
namespace {

using Area = EmptyVolume::Area;

// By record number.
constexpr std::u16string_view kMetafileNames[] = {
    u"$MFT",    u"$MFTMirr", u"$LogFile", u"$Volume", u"$AttrDef", u".",
    u"$Bitmap", u"$Boot",    u"$BadClus", u"$Quota",  u"$UpCase",
};

constexpr uint64_t kRecordsInNameOrder[] = {
    kAttrDefRecord,   kBadClustersRecord, kBitmapRecord, kBootRecord,   kLogFileRecord, kMftRecord,
    kMftMirrorRecord, kSecureRecord,      kUpcaseRecord, kVolumeRecord, kRootRecord,
};

constexpr uint32_t kReadAccess = 0x00120089;
constexpr uint32_t kReadWriteAccess = 0x0012019F;
constexpr uint32_t kFullAccess = 0x001F01FF;

Bytes Sid(uint8_t authority, std::initializer_list<le32> subAuthorities) {
  const SidHeader header{
      1, static_cast<uint8_t>(subAuthorities.size()), {0, 0, 0, 0, 0, authority}};
  Bytes sid;
  Append(sid, AsBytes(header));
  for (const le32& subAuthority : subAuthorities)
    Append(sid, AsBytes(subAuthority));
  return sid;
}

Bytes EveryoneSid() {
  return Sid(1, {0});
}

Bytes SystemSid() {
  return Sid(5, {18});
}

Bytes AdministratorsSid() {
  return Sid(5, {32, 544});
}

// Owned by the administrators; allows each trustee the same access.
Bytes SecurityDescriptor(uint32_t access, uint8_t aceFlags, std::initializer_list<Bytes> trustees) {
  constexpr uint32_t kAclOffset = sizeof(SecurityDescriptorHeader);
  Bytes descriptor(kAclOffset + sizeof(AclHeader));
  for (const Bytes& sid : trustees) {
    const auto size = static_cast<uint16_t>(sizeof(AceHeader) + sizeof(le32) + sid.size());
    Append(descriptor, AsBytes(AceHeader{.type = 0, .flags = aceFlags, .size = size}));
    Append(descriptor, AsBytes(le32(access)));
    Append(descriptor, sid);
  }
  AclHeader acl{};
  acl.revision = kAclRevision;
  acl.size = static_cast<uint16_t>(descriptor.size() - kAclOffset);
  acl.entryCount = static_cast<uint16_t>(trustees.size());

  SecurityDescriptorHeader header{};
  header.revision = kDescriptorRevision;
  header.control = kDescriptorSelfRelative | kDescriptorDaclPresent;
  header.daclOffset = kAclOffset;
  header.ownerOffset = static_cast<uint32_t>(descriptor.size());
  Append(descriptor, AdministratorsSid());
  header.groupOffset = static_cast<uint32_t>(descriptor.size());
  Append(descriptor, AdministratorsSid());
  MutableByteView(descriptor).Write(0, header);
  MutableByteView(descriptor).Write(kAclOffset, acl);
  return descriptor;
}

Bytes SecurityDescriptorOf(uint64_t number) {
  if (number == kRootRecord) {
    return SecurityDescriptor(kFullAccess, kAceObjectInherit | kAceContainerInherit,
                              {EveryoneSid()});
  }
  const bool writable =
      number == kVolumeRecord || number == kSecureRecord || number > kUpcaseRecord;
  return SecurityDescriptor(writable ? kReadWriteAccess : kReadAccess, 0,
                            {SystemSid(), AdministratorsSid()});
}

uint32_t FileAttributesOf(uint64_t number) {
  return kFileHidden | kFileSystem | (number == kRootRecord ? kFileIsDirectory : 0);
}

uint64_t ReferenceTo(uint64_t metafile) {
  return MakeFileRef(metafile, std::max<uint16_t>(static_cast<uint16_t>(metafile), 1));
}

// Empty for a metafile whose unnamed stream has no clusters.
Area DataOf(uint64_t number, const EmptyVolume& volume) {
  switch (number) {
    case kMftRecord:
      return volume.mft;
    case kMftMirrorRecord:
      return volume.mirror;
    case kLogFileRecord:
      return volume.logFile;
    case kAttrDefRecord:
      return volume.attrDef;
    case kBitmapRecord:
      return volume.clusterBitmap;
    case kBootRecord:
      return volume.boot;
    case kUpcaseRecord:
      return volume.upcase;
    default:
      return {};
  }
}

Bytes GetFileNameStream(uint64_t number, const EmptyVolume& volume) {
  Ensure(number < std::size(kMetafileNames), "invalid FILE record number in GetFileNameStream");
  const Area data = DataOf(number, volume);
  FileNameHeader header{};
  header.parentReference = ReferenceTo(kRootRecord);
  header.times = {volume.time, volume.time, volume.time, volume.time};
  header.allocatedSize = data.clusters * volume.geometry.clusterBytes;
  header.dataSize = data.bytes;
  header.fileAttributes = FileAttributesOf(number);
  header.nameLength = static_cast<uint8_t>(kMetafileNames[number].size());
  header.nameSpace = NameSpace::Win32AndDos;
  Bytes value;
  Append(value, AsBytes(header));
  Append(value, ElementBytes(kMetafileNames[number]));
  return value;
}

void AddResident(FileRecord& record, AttributeType type, ConstByteSpan value,
                 std::u16string_view name = {}) {
  record.AppendAttribute(MakeResidentAttribute(type, name, value));
}

Attribute CreateNonresAttr(FileRecord& record, AttributeType type, const Area& area,
                           std::u16string_view name = {}) {
  Ensure(area.bytes != 0, "non-resident attribute can't have zero size");
  RunlistBuilder runs;
  runs.Add(area.firstCluster, area.clusters);
  return record.AppendAttribute(MakeNonResidentAttribute(
      type, name, runs.Encode(), area.clusters, record.GetVolume().ClusterBytes(), area.bytes));
}

void AddStandardInformation(FileRecord& record, uint64_t time) {
  Ensure(record.begin() == record.end(), "record not initialized");
  StandardInformation information{};
  information.times = {time, time, time, time};
  information.fileAttributes = FileAttributesOf(record.Number());
  AddResident(record, AttributeType::StandardInformation, AsBytes(information));
}

void AddVolumeAttributes(FileRecord& record, const EmptyVolume& volume) {
  AddResident(record, AttributeType::VolumeName, ElementBytes(volume.label));
  VolumeInformation information{};
  information.majorVersion = kVersion1_2 >> 8;
  information.minorVersion = kVersion1_2 & 0xFF;
  information.flags = volume.dirty ? kVolumeDirty : 0;
  AddResident(record, AttributeType::VolumeInformation, AsBytes(information));
}

// An empty root above the one block that holds the names.
void AddRootDirectory(FileRecord& record, const EmptyVolume& volume) {
  struct Root {
    IndexRootHeader header;
    IndexNodeHeader node;
    IndexEntryHeader last;
    le64 childVcn;
  } root{};
  root.header.indexedType = AttributeType::FileName;
  root.header.collationRule = kCollationFileName;
  root.header.blockSize = volume.geometry.indexBlockBytes;
  root.header.vcnsPerBlock =
      static_cast<uint8_t>(record.GetVolume().IndexBlockUnit(volume.geometry.indexBlockBytes));
  constexpr uint32_t kNodeSize = sizeof(root) - sizeof(root.header);
  root.node = {sizeof(root.node), kNodeSize, kNodeSize, kNodeHasChildren};
  root.last.length = sizeof(root.last) + sizeof(root.childVcn);
  root.last.flags = kEntryIsEnd | kEntryHasChild;

  record.Header().flags |= kRecordIsDirectory;
  AddResident(record, AttributeType::IndexRoot, AsBytes(root), kFileNameIndexName);
  CreateNonresAttr(record, AttributeType::IndexAllocation, volume.rootIndex, kFileNameIndexName);
  AddResident(record, AttributeType::Bitmap, AsBytes(le64(1)), kFileNameIndexName);
}

// One hole as large as the volume.
void AddBadClusters(FileRecord& record, const EmptyVolume::Geometry& geometry) {
  const Area hole{kHoleLcn, geometry.clusterCount, geometry.clusterCount * geometry.clusterBytes};
  const Attribute bad = CreateNonresAttr(record, AttributeType::Data, hole, kBadClustersStreamName);
  bad.NonResident().initializedSize = 0;
}

}  // namespace

StoredRunlist EmptyVolume::Area::Runs() const {
  StoredRunlist runs;
  runs.Append(firstCluster, clusters);
  return runs;
}

EmptyVolume::EmptyVolume(const Geometry& geometry) : geometry(geometry) {
  uint64_t next = 0;
  const auto allocate = [&](uint64_t bytes) {
    const Area area{next, DivideRoundingUp(bytes, geometry.clusterBytes), bytes};
    next = area.EndCluster();
    return area;
  };
  boot = allocate(AlignUp(kBootAreaBytes, geometry.clusterBytes));
  mftBitmap = allocate(StoredBitmapBytes(geometry.recordCount));
  mft = allocate(geometry.recordCount * geometry.recordBytes);
  upcase = allocate(kUpcaseBytes);
  attrDef = allocate(kAttrDefBytes);
  rootIndex = allocate(geometry.indexBlockBytes);
  mirror = allocate(kFormattedMirrorRecords * geometry.recordBytes);
  logFile = allocate(geometry.logFileClusters * geometry.clusterBytes);
  clusterBitmap = allocate(StoredBitmapBytes(geometry.clusterCount));
}

uint64_t FormatTime() {
  return MsToNtTime(uint64_t{FSProcessor::GetCurrentTime32()} * kMsPerSecond);
}

void InitFileRecord(FileRecord& record, const EmptyVolume& volume) {
  const uint64_t number = record.Number();
  if (number >= std::size(kMetafileNames))
    return InitSpareRecord(record, volume.time);

  AddStandardInformation(record, volume.time);
  record.Header().linkCount = 1;
  AddResident(record, AttributeType::FileName, GetFileNameStream(number, volume));
  AddResident(record, AttributeType::SecurityDescriptor, SecurityDescriptorOf(number));
  if (number == kRootRecord)
    return AddRootDirectory(record, volume);
  if (number == kVolumeRecord)
    AddVolumeAttributes(record, volume);

  if (const Area data = DataOf(number, volume); data.clusters != 0) {
    CreateNonresAttr(record, AttributeType::Data, data);
  } else {
    AddResident(record, AttributeType::Data, {});
  }
  if (number == kMftRecord)
    CreateNonresAttr(record, AttributeType::Bitmap, volume.mftBitmap);
  if (number == kBadClustersRecord)
    AddBadClusters(record, volume.geometry);
}

void InitSpareRecord(FileRecord& record, uint64_t time) {
  AddStandardInformation(record, time);
  if (record.Number() >= kMetafileRecordCount) {
    record.Header().flags = 0;
    return;
  }
  AddResident(record, AttributeType::SecurityDescriptor, SecurityDescriptorOf(record.Number()));
  AddResident(record, AttributeType::Data, {});
}

void BuildAttributeDefinitions(ByteSpan attrDef) {
  struct Definition {
    std::u16string_view name;
    AttributeType type;
    uint32_t flags;
    uint64_t minimumSize = 0;
    uint64_t maximumSize = UINT64_MAX;
  };
  constexpr uint32_t kResident = kDefinitionMustBeResident;
  constexpr uint32_t kLogged = kDefinitionLogNonResident;
  constexpr Definition kDefinitions[] = {
      {u"$STANDARD_INFORMATION", AttributeType::StandardInformation, kResident, 48, 48},
      {u"$ATTRIBUTE_LIST", AttributeType::AttributeList, kLogged},
      {u"$FILE_NAME", AttributeType::FileName, kResident | kDefinitionIndexable, 68, 578},
      {u"$VOLUME_VERSION", AttributeType::ObjectId, kResident, 8, 8},
      {u"$SECURITY_DESCRIPTOR", AttributeType::SecurityDescriptor, kLogged},
      {u"$VOLUME_NAME", AttributeType::VolumeName, kResident, 2, 256},
      {u"$VOLUME_INFORMATION", AttributeType::VolumeInformation, kResident, 12, 12},
      {u"$DATA", AttributeType::Data, 0},
      {u"$INDEX_ROOT", AttributeType::IndexRoot, kResident},
      {u"$INDEX_ALLOCATION", AttributeType::IndexAllocation, kLogged},
      {u"$BITMAP", AttributeType::Bitmap, kLogged},
      {u"$SYMBOLIC_LINK", AttributeType::ReparsePoint, kLogged},
      {u"$EA_INFORMATION", AttributeType::EaInformation, kResident, 8, 8},
      {u"$EA", AttributeType::Ea, 0, 0, 65536},
  };
  for (size_t i = 0; i < std::size(kDefinitions); ++i) {
    const Definition& definition = kDefinitions[i];
    auto& entry = MutableByteView(attrDef).At<AttributeDefinition>(i * sizeof(AttributeDefinition));
    CopyBytes(AsWritableBytes(entry.name), ElementBytes(definition.name));
    entry.type = definition.type;
    entry.flags = definition.flags;
    entry.minimumSize = definition.minimumSize;
    entry.maximumSize = definition.maximumSize;
  }
}

void BuildRootIndexBlock(ByteSpan block, const EmptyVolume& volume) {
  const uint32_t firstEntryOffset = FirstEntryOffset(volume.geometry.indexBlockBytes);
  Bytes node(firstEntryOffset);
  const auto addEntry = [&node](uint64_t reference, ConstByteSpan key, uint16_t flags) {
    const auto length =
        static_cast<uint16_t>(AlignUp(sizeof(IndexEntryHeader) + key.size(), kAttributeAlignment));
    const size_t end = node.size() + length;
    Append(node, AsBytes(IndexEntryHeader{reference, length, static_cast<uint16_t>(key.size()),
                                          flags, 0}));
    Append(node, key);
    node.resize(end);
  };
  for (const uint64_t number : kRecordsInNameOrder) {
    addEntry(ReferenceTo(number), GetFileNameStream(number, volume), 0);
  }
  addEntry(0, {}, kEntryIsEnd);
  Ensure(sizeof(IndexBlockHeader) + node.size() <= block.size(), "root directory overflowed");

  auto& header = MutableByteView(node).At<IndexNodeHeader>();
  header.firstEntryOffset = firstEntryOffset;
  header.indexLength = static_cast<uint32_t>(node.size());
  FinishIndexBlock(block, /*vcn=*/0, node);
}

}  // namespace resizer::ntfs
