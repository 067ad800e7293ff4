/*
 * Decodes the raw bytes of directory rows and reparse values into kinds, times, attributes, file
 * types, inode numbers and link targets. KindOfEntry classifies a row, and the accessors then take
 * that kind together with the row's value: a directory is read straight from its fixed record, a
 * file through FileInformationBlock, which checks the bounds first. The directory reads make no
 * size check of their own, so the kind has to come from KindOfEntry for the same row.
 * EntryFileType works on the attributes and tag so obtained, and DecodeLinkTarget takes its header
 * size from ReparseRowFor.
 */
#include "file/filesys/refs/refs_entry.h"

namespace refs {
namespace {

constexpr uint16_t kEntryRow = 0x30;
constexpr uint16_t kFileEntry = 1;
constexpr uint16_t kDirectoryEntry = 2;

constexpr uint32_t kReparsePoint = 0x400;
constexpr uint32_t kDirectoryFlag = 0x10000000;
constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint32_t kSymbolicLinkTag = 0xA000000C;
constexpr uint32_t kMountPointTag = 0xA0000003;
constexpr uint32_t kClusterVolumeTag = 0x80000009;
constexpr uint32_t kNameSurrogate = 0x20000000;

constexpr uint64_t kFileTimeOf1970 = 116444736000000000;

bool IsDriveDesignator(std::u16string_view part) {
  return part.size() == 2 && part[1] == u':' &&
         ((part[0] >= u'A' && part[0] <= u'Z') || (part[0] >= u'a' && part[0] <= u'z'));
}

}  // namespace

EntryRowKind KindOfEntry(const std::optional<TreeNode::Row>& row) {
  if (!row || row->key.size() < 4) {
    return EntryRowKind::None;
  }
  const uint16_t kind = row->key.Read<le16>(2);
  // The size test is what lets the accessors read a whole SubdirectoryRecord later; a directory
  // row with a shorter value counts as None.
  if (kind == kDirectoryEntry && row->value.size() >= sizeof(SubdirectoryRecord)) {
    return EntryRowKind::Directory;
  }
  return kind == kFileEntry ? EntryRowKind::File : EntryRowKind::None;
}

bool IsEntryRow(const TreeNode::Row& row) {
  return row.key.size() >= 6 && row.key.Read<le16>(0) == kEntryRow;
}

std::u16string EntryName(const TreeNode::Row& row) {
  // The name follows 4 bytes of key, so a key of 10 bytes gives 10 / 2 - 2 = 3 code units. The
  // minimum of 6 bytes in IsEntryRow keeps this count from wrapping below zero.
  return row.key.ReadUtf16(4, static_cast<uint32_t>(row.key.size() / 2 - 2));
}

std::optional<ByteView> FileInformationBlock(ByteView value) {
  if (value.size() < 8) {
    return std::nullopt;
  }
  const uint32_t header = value.Read<le32>(0);
  const uint16_t block = value.Read<le16>(4);
  // The block must lie behind the 8 bytes checked above and end within the header, which must
  // itself end within the value: a block at 40 needs a header of at least 40 + 116 = 156 bytes.
  if (block < 8 || block + sizeof(FileInformation) > header || header > value.size()) {
    return std::nullopt;
  }
  return value.Sub(block, sizeof(FileInformation));
}

uint64_t FileTimeToMs(uint64_t fileTime) {
  // File times count steps of 100 ns, 10000 to a millisecond, so 116444736010000000 becomes 1000.
  return (fileTime - kFileTimeOf1970) / 10000;
}

std::optional<FileInformation> ReadFileInformation(ByteView value) {
  const std::optional<ByteView> block = FileInformationBlock(value);
  return block ? std::optional(block->Read<FileInformation>()) : std::nullopt;
}

uint64_t EntryTimeMs(EntryRowKind kind, ByteView value, EntryTime which) {
  const auto pick = [which](const auto& entry) -> uint64_t {
    switch (which) {
      case EntryTime::Creation:
        return entry.creationTime;
      case EntryTime::Modification:
        return entry.modificationTime;
      case EntryTime::StatusChange:
        return entry.statusChangeTime;
      case EntryTime::Access:
        return entry.accessTime;
    }
    return 0;
  };
  if (kind == EntryRowKind::Directory) {
    return FileTimeToMs(pick(value.Read<SubdirectoryRecord>()));
  }
  const std::optional<FileInformation> block =
      kind == EntryRowKind::File ? ReadFileInformation(value) : std::nullopt;
  return block ? FileTimeToMs(pick(*block)) : 0;
}

uint32_t EntryAttributes(EntryRowKind kind, ByteView value) {
  if (kind == EntryRowKind::Directory) {
    // The record's own directory flag is replaced by the usual attribute bit: 0x10000400 comes out
    // as 0x410.
    return (value.Read<SubdirectoryRecord>().attributes & ~kDirectoryFlag) | kDirectoryAttribute;
  }
  const std::optional<FileInformation> block =
      kind == EntryRowKind::File ? ReadFileInformation(value) : std::nullopt;
  return block ? block->attributes.Value() : 0;
}

uint32_t EntryReparseTag(EntryRowKind kind, ByteView value) {
  if (kind == EntryRowKind::Directory) {
    return value.Read<SubdirectoryRecord>().reparseTag;
  }
  const std::optional<FileInformation> block =
      kind == EntryRowKind::File ? ReadFileInformation(value) : std::nullopt;
  return block ? block->reparseTag.Value() : 0;
}

uint64_t PackInodeId(uint64_t directory, uint64_t file) {
  // An id without a directory part keeps its top hex digit at zero, which sets it apart from the
  // packed ids below, whose top digit is at least 1.
  if (directory == 0) {
    return file < (uint64_t{1} << 60) ? file : 0;
  }
  uint32_t width = 4;
  // Directory 0x701 needs three digits, so width stops at 12, and file 5 gives 0x3000000000005701.
  // The bound of 60 is tested first, so the shift stays below 64 and the digit count fits in the
  // top digit.
  while (width <= 60 && directory >= (uint64_t{1} << width)) {
    width += 4;
  }
  if (width > 60 || file >= (uint64_t{1} << (60 - width))) {
    return 0;
  }
  return file << width | uint64_t{width / 4} << 60 | directory;
}

bool IsReparsePoint(uint32_t attributes) {
  return (attributes & kReparsePoint) != 0;
}

bool IsLinkOfDirectory(uint32_t reparseTag) {
  return reparseTag == kSymbolicLinkTag || reparseTag == kMountPointTag;
}

bool IsLinkOfFile(uint32_t reparseTag) {
  return reparseTag == kSymbolicLinkTag;
}

EntryKind EntryFileType(EntryRowKind kind, uint32_t attributes, uint32_t reparseTag) {
  const bool reparse = IsReparsePoint(attributes);
  if (kind == EntryRowKind::Directory) {
    if (!reparse) {
      return EntryKind::Directory;
    }
    // The exact tags go before the surrogate bit: 0xA000000C carries that bit too and would
    // otherwise come out as a junction.
    if (reparseTag == kSymbolicLinkTag) {
      return EntryKind::DirectorySymLink;
    }
    if (reparseTag == kClusterVolumeTag) {
      return EntryKind::ClusterSharedVolume;
    }
    return (reparseTag & kNameSurrogate) != 0 ? EntryKind::Junction : EntryKind::Directory;
  }
  if (kind == EntryRowKind::File && reparse && reparseTag == kSymbolicLinkTag) {
    return EntryKind::FileSymLink;
  }
  return EntryKind::File;
}

Bytes AttributeKey(uint64_t number, uint32_t type) {
  Bytes key(14, 0);
  MutableByteView(key).Write(0, le64(number));
  MutableByteView(key).Write(8, le32(type));
  return key;
}

const Bytes& DataStreamKey() {
  static const Bytes key = AttributeKey(0x160, 0x80);
  return key;
}

std::optional<ReparseRow> ReparseRowFor(uint32_t tag) {
  if (tag == kSymbolicLinkTag) {
    return ReparseRow{AttributeKey(0x44, 0xC0), 20};
  }
  if (tag == kMountPointTag) {
    return ReparseRow{AttributeKey(0xE4, 0xC0), 16};
  }
  return std::nullopt;
}

std::optional<std::u16string> DecodeLinkTarget(ByteView value, uint32_t tag) {
  const std::optional<ReparseRow> kind = ReparseRowFor(tag);
  if (!kind || value.size() < 12) {
    return std::nullopt;
  }
  const uint32_t headerSize = kind->headerSize;
  const uint32_t length = value.Read<le32>(4);
  const uint32_t offset = value.Read<le32>(8);
  // The offset is compared with the size before it is subtracted, so the difference cannot wrap. A
  // length of at least headerSize covers the fixed fields read below, including the flags at 16 of
  // a symbolic link, whose header has 20 bytes.
  if (offset < 12 || offset > value.size() || length > value.size() - offset ||
      length < headerSize) {
    return std::nullopt;
  }
  const ByteView data = value.Sub(offset, length);
  const uint16_t nameOffset = data.Read<le16>(8);
  const uint16_t nameLength = data.Read<le16>(10);
  // The name offset counts from the end of the header. With length 60, header 20 and name offset
  // 8, the name may take at most 32 bytes; testing the offset first keeps the second subtraction
  // from wrapping.
  if (data.Read<le32>(0) != tag || nameOffset > length - headerSize ||
      nameLength > length - nameOffset - headerSize) {
    return std::nullopt;
  }
  std::u16string target = data.ReadUtf16(headerSize + nameOffset, nameLength / 2);
  if (const size_t end = target.find(u'\0'); end != std::u16string::npos) {
    target.resize(end);
  }
  // Only a symbolic link has flags at 16; for a mount point the header ends there and names begin.
  const bool relative = tag == kSymbolicLinkTag && (data.Read<le32>(16) & 1) != 0;
  if (relative) {
    return target;
  }
  if (!target.starts_with(u"\\??\\")) {
    return std::nullopt;
  }
  target.erase(0, 4);
  if (IsDriveDesignator(target)) {
    target += u'\\';
  }
  if (!IsDriveDesignator(std::u16string_view(target).substr(0, target.find(u'\\')))) {
    target.insert(0, u"\\\\?\\");
  }
  return target;
}

}  // namespace refs
