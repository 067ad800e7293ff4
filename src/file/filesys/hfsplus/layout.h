// The stored structures of an HFS+ or HFSX volume. Everything is big-endian except the journal's
// header and block lists and the structures of compressed files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/endian.h"

namespace hfsplus {

// Catalog node ids.
constexpr uint32_t kRootFolderId = 2;
constexpr uint32_t kExtentsFileId = 3;
constexpr uint32_t kCatalogFileId = 4;
constexpr uint32_t kAllocationFileId = 6;
constexpr uint32_t kStartupFileId = 7;
constexpr uint32_t kAttributesFileId = 8;
constexpr uint32_t kFirstUserId = 16;

constexpr uint32_t FourCharCode(const char (&text)[5]) {
  return static_cast<uint32_t>(text[0] << 24 | text[1] << 16 | text[2] << 8 | text[3]);
}

// ---- Forks ----

struct ExtentDescriptor {
  be32 startBlock;
  be32 blockCount;
};

// A descriptor of two zeros ends the used part.
constexpr size_t kExtentsPerRecord = 8;
using ExtentRecord = std::array<ExtentDescriptor, kExtentsPerRecord>;
static_assert(sizeof(ExtentRecord) == 64);

struct ForkData {
  be64 logicalSize;
  be32 clumpSize;
  be32 totalBlocks;  // Includes the blocks of the extents beyond the first eight.
  ExtentRecord extents;
};
static_assert(sizeof(ForkData) == 80);

enum class ForkType : uint8_t { Data = 0, Resource = 0xFF };

// ---- Volume header ----

// From the volume's start to the primary header, and from the alternate header to its end.
constexpr uint32_t kVolumeHeaderDistance = 1024;

constexpr uint16_t kHfsPlusSignature = 0x482B;  // "H+"
constexpr uint16_t kHfsPlusVersion = 4;
constexpr uint16_t kHfsxSignature = 0x4858;  // "HX"
constexpr uint16_t kHfsxVersion = 5;

constexpr uint32_t kVolumeHardwareLock = 1 << 7;
constexpr uint32_t kVolumeUnmounted = 1 << 8;
constexpr uint32_t kVolumeInUse = 1 << 11;
constexpr uint32_t kVolumeReusesIds = 1 << 12;
constexpr uint32_t kVolumeJournaled = 1 << 13;
constexpr uint32_t kVolumeSoftwareLock = 1 << 15;

struct VolumeHeader {
  be16 signature;
  be16 version;
  be32 attributes;
  be32 lastMountedVersion;
  be32 journalInfoBlock;
  be32 createDate;
  be32 modifyDate;
  be32 backupDate;
  be32 checkedDate;
  be32 fileCount;
  be32 folderCount;
  be32 blockSize;
  be32 totalBlocks;
  be32 freeBlocks;
  be32 nextAllocation;
  be32 rsrcClumpSize;
  be32 dataClumpSize;
  be32 nextCatalogID;
  be32 writeCount;
  be64 encodingsBitmap;
  std::array<be32, 8> finderInfo;
  ForkData allocationFile;
  ForkData extentsFile;
  ForkData catalogFile;
  ForkData attributesFile;
  ForkData startupFile;
};
static_assert(sizeof(VolumeHeader) == 512);

// ---- Journal ----

constexpr uint32_t kJournalInFileSystem = 1 << 0;
constexpr uint32_t kJournalOnOtherDevice = 1 << 1;
constexpr uint32_t kJournalNeedsInit = 1 << 2;

struct JournalInfoBlock {
  be32 flags;
  std::array<uint8_t, 32> deviceSignature;
  be64 offset;  // In bytes from the volume's start.
  be64 size;
  std::array<uint8_t, 128> reserved;
};
static_assert(sizeof(JournalInfoBlock) == 180);

constexpr uint32_t kJournalMagic = 0x4A4E4C78;
constexpr uint32_t kJournalEndian = 0x12345678;

// The journal's first sector. The rest of the journal is a ring of transactions.
struct JournalHeader {
  le32 magic;
  le32 endian;
  le64 start;  // Of the oldest transaction, in bytes from the journal's start.
  le64 end;    // Equal to start in an empty journal.
  le64 size;
  le32 blockListSize;
  le32 checksum;
  le32 headerSize;
};
static_assert(sizeof(JournalHeader) == 44);

constexpr uint64_t kJournalNoTarget = ~uint64_t{0};

struct JournalBlockEntry {
  le64 targetSector;
  le32 size;
  le32 checksum;
};
static_assert(sizeof(JournalBlockEntry) == 16);

constexpr uint32_t kBlockListHasChecksums = 1 << 0;

// Opens a transaction. Its further entries follow it; the blocks follow the whole block list.
struct BlockListHeader {
  le16 maxBlocks;
  le16 entryCount;  // Includes firstEntry.
  le32 bytesUsed;
  le32 checksum;
  le32 flags;
  JournalBlockEntry firstEntry;  // Describes no block.
};
static_assert(sizeof(BlockListHeader) == 32);

// ---- B-trees ----

enum class NodeKind : int8_t { Leaf = -1, Index = 0, Header = 1, Map = 2 };

// Records are packed after the descriptor; their offsets grow down from the node's end.
struct NodeDescriptor {
  be32 fLink;
  be32 bLink;
  NodeKind kind;
  uint8_t height;  // 1 for leaves.
  be16 numRecords;
  be16 reserved;
};
static_assert(sizeof(NodeDescriptor) == 14);

constexpr uint8_t kBinaryKeyCompare = 0xBC;

// The start of record 0 of node 0.
struct BTreeHeaderRecord {
  be16 treeDepth;
  be32 rootNode;
  be32 leafRecords;
  be32 firstLeafNode;
  be32 lastLeafNode;
  be16 nodeSize;
  be16 maxKeyLength;
  be32 totalNodes;
  be32 freeNodes;
  be16 reserved;
  be32 clumpSize;
  uint8_t treeType;
  uint8_t keyCompareType;
  be32 attributes;
};
static_assert(sizeof(BTreeHeaderRecord) == 42);

// In every key, keyLength counts the bytes after itself. A name follows its length.
struct CatalogKey {
  be16 keyLength;
  be32 parentId;
  be16 nameLength;
};
static_assert(sizeof(CatalogKey) == 8);

struct ExtentKey {
  be16 keyLength;
  ForkType forkType;
  uint8_t pad;
  be32 fileId;
  be32 startBlock;
};
static_assert(sizeof(ExtentKey) == 12);

struct AttributeKey {
  be16 keyLength;
  be16 pad;
  be32 fileId;
  be32 startBlock;
  be16 nameLength;
};
static_assert(sizeof(AttributeKey) == 14);

// ---- Catalog records ----

constexpr uint16_t kFolderRecord = 1;
constexpr uint16_t kFileRecord = 2;
constexpr uint16_t kFolderThreadRecord = 3;
constexpr uint16_t kFileThreadRecord = 4;

constexpr uint16_t kFileLocked = 1 << 0;
constexpr uint16_t kFileHasThread = 1 << 1;

constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeFifo = 0x1000;
constexpr uint16_t kModeCharacterDevice = 0x2000;
constexpr uint16_t kModeFolder = 0x4000;
constexpr uint16_t kModeBlockDevice = 0x6000;
constexpr uint16_t kModeRegular = 0x8000;
constexpr uint16_t kModeSymbolicLink = 0xA000;
constexpr uint16_t kModeSocket = 0xC000;

constexpr uint8_t kOwnerFlagCompressed = 0x20;

struct BsdInfo {
  be32 ownerId;
  be32 groupId;
  uint8_t adminFlags;
  uint8_t ownerFlags;
  be16 fileMode;
  // A hard link's node number, an indirect node file's link count, or a device number.
  be32 special;
};
static_assert(sizeof(BsdInfo) == 16);

constexpr uint32_t kHardLinkType = FourCharCode("hlnk");
constexpr uint32_t kHfsPlusCreator = FourCharCode("hfs+");
constexpr uint32_t kSymbolicLinkType = FourCharCode("slnk");
constexpr uint32_t kSymbolicLinkCreator = FourCharCode("rhap");

constexpr uint16_t kFinderHasBeenInited = 0x0100;
constexpr uint16_t kFinderInvisible = 0x4000;

// In a folder record the first eight bytes hold window bounds instead.
struct FinderInfo {
  be32 fileType;
  be32 fileCreator;
  be16 finderFlags;
  std::array<uint8_t, 22> rest;
};
static_assert(sizeof(FinderInfo) == 32);

// A file record. A folder record is the same without the forks.
struct CatalogRecord {
  be16 recordType;
  be16 flags;
  be32 valence;  // A folder's number of children.
  be32 id;
  be32 createDate;
  be32 contentModDate;
  be32 attributeModDate;
  be32 accessDate;
  be32 backupDate;
  BsdInfo bsd;
  FinderInfo finderInfo;
  be32 textEncoding;
  be32 reserved;
  ForkData dataFork;
  ForkData resourceFork;

  bool IsFolder() const { return recordType == kFolderRecord; }
  bool IsFile() const { return recordType == kFileRecord; }
  uint16_t ModeType() const { return bsd.fileMode & kModeTypeMask; }
};
static_assert(sizeof(CatalogRecord) == 248);

constexpr size_t kFolderRecordSize = sizeof(CatalogRecord) - 2 * sizeof(ForkData);

// Stored under the key (the object's id, empty name); leads to the object's own key.
struct ThreadRecord {
  be16 recordType;
  be16 reserved;
  be32 parentId;
  be16 nameLength;
};
static_assert(sizeof(ThreadRecord) == 10);

// ---- Attribute records ----

constexpr uint32_t kInlineAttribute = 0x10;
constexpr uint32_t kForkAttribute = 0x20;
constexpr uint32_t kAttributeExtents = 0x30;

// The value follows.
struct InlineAttributeRecord {
  be32 recordType;
  be64 reserved;
  be32 size;
};
static_assert(sizeof(InlineAttributeRecord) == 16);

struct ForkAttributeRecord {
  be32 recordType;
  be32 reserved;
  ForkData fork;
};
static_assert(sizeof(ForkAttributeRecord) == 88);

struct AttributeExtentsRecord {
  be32 recordType;
  be32 reserved;
  ExtentRecord extents;
};
static_assert(sizeof(AttributeExtentsRecord) == 72);

// ---- Compressed files ----

constexpr uint32_t kCompressionMagic = 0x636D7066;
constexpr uint32_t kZlibInAttribute = 3;
constexpr uint32_t kZlibInResourceFork = 4;

// Opens the value of the compression attribute.
struct CompressionHeader {
  le32 magic;
  le32 type;
  le64 uncompressedSize;
};
static_assert(sizeof(CompressionHeader) == 16);

struct CompressedChunk {
  le32 offset;  // From the chunk count that precedes the table.
  le32 size;
};
static_assert(sizeof(CompressedChunk) == 8);

}  // namespace hfsplus
