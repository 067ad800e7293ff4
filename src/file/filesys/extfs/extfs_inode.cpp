// An inode's life, attributes and links.

#include "file/filesys/extfs/extfs_inode.h"

#include "common/clock.h"
#include "file/filesys/extfs/extfs_super.h"

namespace extfs {
namespace {

// Where the two parts of a time lie in the inode.
struct TimeFields {
  uint64_t seconds;
  uint64_t extra;
};

// Both offsets count from the start of the inode, so those of the extra fields are moved up by the
// size of the fixed record.
TimeFields FieldsOf(InodeTime which) {
  constexpr uint64_t kExtra = sizeof(InodeRecord);
  switch (which) {
    case InodeTime::Access:
      return {offsetof(InodeRecord, accessTime), kExtra + offsetof(InodeExtra, accessTimeExtra)};
    case InodeTime::StatusChange:
      return {offsetof(InodeRecord, changeTime), kExtra + offsetof(InodeExtra, changeTimeExtra)};
    case InodeTime::Modification:
      return {offsetof(InodeRecord, modificationTime),
              kExtra + offsetof(InodeExtra, modificationTimeExtra)};
    default:
      // Both parts lie in the extra fields, so an inode without these cannot hold a creation time
      // at all.
      return {kExtra + offsetof(InodeExtra, creationTime),
              kExtra + offsetof(InodeExtra, creationTimeExtra)};
  }
}

// The map area of a device: 8-bit numbers in the first word, or else larger ones in the second.
struct DeviceWords {
  le32 narrow;
  le32 wide;
};

uint16_t PermissionsOf(const NewInode& wanted) {
  // The default is recognised before masking. Masking keeps other bits of the request from
  // changing the inode's type.
  if (wanted.permissions != NewInode::kDefaultPermissions) {
    return wanted.permissions & kPermissionBits;
  }
  return wanted.kind == EntryKind::Directory     ? 0755
         : wanted.kind == EntryKind::FileSymLink ? 0777
                                                 : 0644;
}

}  // namespace

ExtfsInode::ExtfsInode(ExtfsDriver& driver, uint32_t index) : driver_(driver), index_(index) {
  // Works on a copy, so changes stay out of the block buffer until WriteBack.
  Append(raw_, driver_.GetInodeData(index).bytes);
  if (!HasLinks()) {
    throw MakeError(FileError::Open);
  }
  ChooseProcessor();
}

ExtfsInode::ExtfsInode(ExtfsDriver& driver, uint32_t index, const NewInode& wanted,
                       uint32_t parentFlags)
    : driver_(driver), index_(index), raw_(driver.GetGeometry().inodeSize) {
  InodeRecord& record = Change();
  // Comes first, because IsDirectory, IsRegularFile and IsDevice below read the type back from
  // these bytes.
  record.mode = ConvertToFileMode(wanted.kind) | PermissionsOf(wanted);
  record.flags = parentFlags & (IsDirectory()     ? InodeFlag::kInheritedByDirectories
                                : IsRegularFile() ? InodeFlag::kInheritedByFiles
                                                  : InodeFlag::kInheritedByOthers);
  if (driver_.HasIncompat(Incompat::kExtents) && (IsDirectory() || IsRegularFile())) {
    // The other kinds start without extents: a symbolic link may keep its target in the map area,
    // and a device keeps its numbers there.
    record.flags |= InodeFlag::kExtents;
  }
  if (raw_.size() > sizeof(record)) {
    // FixedFieldsEnd relies on this size. While it is 0, the inode appears to have no room for a
    // creation time or the finer parts of the others.
    MutableByteView(raw_).At<InodeExtra>(sizeof(record)).size = driver_.NewInodeExtraSize();
  }
  // Must follow the last change to the flags, which decide how the map area is read.
  ChooseProcessor();
  if (IsDevice()) {
    SetDevice(wanted.device);
  } else {
    processor_->InitializeMap(record.map);
  }
}

void ExtfsInode::Destroy() noexcept {
  // The cache may destroy this object during the call, so nothing may use it afterwards.
  driver_.Inodes().OnReleased(*this);
}

void ExtfsInode::WriteBack() {
  if (dirty_) {
    const ExtfsDriver::InodeData stored = driver_.GetInodeData(index_);
    stored.buffer.PrepareToWrite();
    stored.bytes.WriteBytes(0, raw_);
    stored.buffer.MarkDirty();
    // Cleared last, so an inode whose write failed stays dirty and is tried again.
    dirty_ = false;
  }
}

// The reference points into `raw_`, which keeps its size after construction. It therefore stays
// valid over further calls, as Delete and IncLinkCount need.
InodeRecord& ExtfsInode::Change() {
  driver_.BeginChange();
  dirty_ = true;
  return MutableByteView(raw_).At<InodeRecord>();
}

void ExtfsInode::ChooseProcessor() {
  processor_ = &driver_.GetLocationProcessor(Flags());
  // Replaces whatever was cached for the former map format as well.
  indirects_ = {driver_, processor_->GetLevelCount()};
}

// Extended attributes start where this ends: a 128-byte record with 32 bytes of extra fields gives
// 160. An extra size that overruns the inode counts as none.
uint64_t ExtfsInode::FixedFieldsEnd() const {
  if (raw_.size() == sizeof(InodeRecord)) {
    return raw_.size();
  }
  const uint64_t end =
      sizeof(InodeRecord) + ByteView(raw_).At<InodeExtra>(sizeof(InodeRecord)).size;
  return end <= raw_.size() ? end : sizeof(InodeRecord);
}

ConstByteSpan ExtfsInode::AttributeArea() const {
  return ConstByteSpan(raw_).subspan(FixedFieldsEnd());
}

uint64_t ExtfsInode::AttributeBlock() const {
  return Join(Record().attributeBlockLow,
              driver_.GetGeometry().is64Bit ? Record().attributeBlockHigh : le16(0));
}

DeviceNumbers ExtfsInode::Device() const {
  if (!IsDevice()) {
    return {};
  }
  const auto words = ByteView(Record().map).Read<DeviceWords>();
  // The first word wins unless it is 0. Device 0:0 leaves both words 0 and still reads back as
  // 0:0.
  if (words.narrow != 0) {
    return {words.narrow >> 8 & 0xFF, words.narrow & 0xFF};
  }
  return {words.wide >> 8 & 0xFFF, (words.wide & 0xFF) | words.wide >> 20 << 8};
}

void ExtfsInode::SetDevice(DeviceNumbers device) {
  const auto [major, minor] = device;
  DeviceWords words{};
  if (major <= 0xFF && minor <= 0xFF) {
    words.narrow = major << 8 | minor;
  } else {
    // The minor number is split around the major one. For 259:300 the parts are 0x2C, 0x10300 and
    // 0x100000, together 0x11032C, and Device joins 0x2C and 0x100 to 300 again.
    words.wide = (minor & 0xFF) | major << 8 | minor >> 8 << 20;
  }
  MutableByteView(Change().map).Write(0, words);
}

uint64_t ExtfsInode::GetTime(InodeTime which) const {
  const TimeFields fields = FieldsOf(which);
  // Cut off at the fixed fields, so that bytes of an extended attribute are not taken for part of
  // a time.
  const ByteView raw = ByteView(raw_).Sub(0, FixedFieldsEnd());
  if (raw.Contains(fields.extra, sizeof(le32))) {
    return DecodeTime({raw.Read<le32>(fields.seconds), raw.Read<le32>(fields.extra)});
  }
  return which == InodeTime::Creation ? 0 : DecodeTime({raw.Read<le32>(fields.seconds)});
}

void ExtfsInode::SetTime(InodeTime which, uint64_t ms) {
  Change();
  const TimeFields fields = FieldsOf(which);
  const StoredTime time = EncodeTime(ms);
  const MutableByteView raw = MutableByteView(raw_).Sub(0, FixedFieldsEnd());
  const bool hasExtra = raw.Contains(fields.extra, sizeof(le32));
  if (hasExtra) {
    raw.Write(fields.extra, le32(time.extra));
  }
  // The other times have their seconds in the record and can always store them. A creation time
  // without room is dropped silently.
  if (hasExtra || which != InodeTime::Creation) {
    raw.Write(fields.seconds, le32(time.seconds));
  }
}

void ExtfsInode::SetTimes(const EntryTimes& times) {
  SetTime(InodeTime::Modification, times.modification);
  SetTime(InodeTime::Creation, times.creation);
  SetTime(InodeTime::Access, times.access);
}

void ExtfsInode::Stamp(InodeTime which) {
  // One reading of the clock serves both times, so they come out equal.
  const uint64_t now = GetCurrentTimeMs();
  SetTime(which, now);
  SetTime(InodeTime::Access, now);
}

void ExtfsInode::SetOwner(uint32_t ownerId, uint32_t groupId) {
  InodeRecord& record = Change();
  Split(ownerId, record.ownerLow, record.ownerHigh);
  Split(groupId, record.groupLow, record.groupHigh);
  Stamp(InodeTime::StatusChange);
}

void ExtfsInode::SetPermissions(uint32_t bits) {
  // Keeps the type bits, so no value of `bits` can turn a file into another kind.
  Change().mode = (Mode() & kModeTypeBits) | (bits & kPermissionBits);
  Stamp(InodeTime::StatusChange);
}

void ExtfsInode::ClearFlags(uint32_t mask) {
  Change().flags &= ~mask;
  Stamp(InodeTime::StatusChange);
}

// A directory with too many links to count stores 1, and keeps that for good.
bool ExtfsInode::HasUncountedLinks() const {
  const bool uncounted = IsDirectory() && Record().linkCount == 1;
  RequireSound(!uncounted || driver_.HasRoCompat(RoCompat::kManySubdirectories));
  return uncounted;
}

uint32_t ExtfsInode::GetLinkCount() const {
  return HasUncountedLinks() ? kManyLinks : Record().linkCount.Value();
}

void ExtfsInode::IncLinkCount() {
  InodeRecord& record = Change();
  // A directory about to reach the limit stops counting where the volume can take the feature.
  // With a limit of 65000, a count of 64999 becomes 1 and is not raised below. Without the feature
  // it still reaches 65000, and the next link throws.
  if (IsDirectory() && record.linkCount >= driver_.MaxLinkCount() - 1 &&
      driver_.AddRoCompatFeature(RoCompat::kManySubdirectories)) {
    record.linkCount = 1;
  }
  if (record.linkCount >= driver_.MaxLinkCount()) {
    throw MakeError(FileError::Create);
  }
  const uint64_t now = GetCurrentTimeMs();
  if (!HasLinks()) {
    record.linkCount = IsDirectory() ? 2 : 1;
    // An inode that gets its first link is alive again, so it must not keep a deletion time.
    record.deletionTime = 0;
    SetTimes({now, now, now});
  } else if (!HasUncountedLinks()) {
    record.linkCount += 1;
  }
  SetTime(InodeTime::StatusChange, now);
}

void ExtfsInode::DecLinkCount() {
  InodeRecord& record = Change();
  RequireSound(HasLinks());
  if (!HasUncountedLinks()) {
    // The last name of a directory takes its "." along, so 2 drops straight to 0. A count of 1
    // would mean uncounted links.
    record.linkCount -= IsDirectory() && record.linkCount == 2 ? 2 : 1;
  }
  SetTime(InodeTime::StatusChange, GetCurrentTimeMs());
}

void ExtfsInode::Remove() {
  const uint32_t links = GetLinkCount();
  // A directory with uncounted links passes too, as its count cannot tell whether subdirectories
  // remain.
  if (IsDirectory() && links != 2 && links != kManyLinks) {
    throw MakeError(FileError::Remove);
  }
  if (IsDirectory() || links == 1) {
    Delete();
  } else {
    // A file that has no links ends up here as well, and DecLinkCount rejects it.
    DecLinkCount();
  }
}

// The links go last, so that an inode whose blocks cannot be freed stays what its name says.
void ExtfsInode::Delete() {
  InodeRecord& record = Change();
  const EntryKind kind = Kind();
  // Must precede the attribute block, whose release sets the block count to 0. FreeFrom would then
  // see no data blocks and leave them allocated.
  FreeFrom(0);
  ReleaseAttributeBlock();
  driver_.GetInodeAllocator().Free(index_, kind);

  const uint64_t now = GetCurrentTimeMs();
  Split(0, record.sizeLow, record.sizeHigh);
  record.linkCount = 0;
  record.deletionTime = EncodeTime(now).seconds;
  SetTime(InodeTime::StatusChange, now);
}

// Inodes with equal attributes may share the block.
void ExtfsInode::ReleaseAttributeBlock() {
  const uint64_t block = AttributeBlock();
  if (block == 0) {
    return;
  }
  auto header = driver_.GetBlockBuffer(block).View().Read<AttributeBlockHeader>();
  RequireSound(header.IsValid());
  // With three users the count goes to 2 and the block stays for the others; from 1 it goes to 0
  // and the block is freed.
  header.referenceCount -= 1;
  if (header.referenceCount == 0) {
    driver_.GetBlockAllocator().Free(block);
  } else {
    driver_.GetBlockBuffer(block).Write(0, header);
  }
  InodeRecord& record = Change();
  // The address goes first, because SetBlockCount refuses 0 while there is an attribute block.
  Split(0, record.attributeBlockLow, record.attributeBlockHigh);
  SetBlockCount(0);
}

}  // namespace extfs
