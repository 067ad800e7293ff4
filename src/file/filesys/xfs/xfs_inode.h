#pragma once

#include <cstdint>
#include <memory>

#include "common/clock.h"
#include "file/filesys/xfs/xfs_layout.h"
#include "file/filesys/xfs/xfs_volume.h"

namespace xfs {

enum class ForkFormat : uint8_t { Device = 0, Local = 1, Extents = 2, BTree = 3 };

constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kFifo = 0x1000;
constexpr uint16_t kCharDevice = 0x2000;
constexpr uint16_t kDirectory = 0x4000;
constexpr uint16_t kBlockDevice = 0x6000;
constexpr uint16_t kRegular = 0x8000;
constexpr uint16_t kSymLink = 0xA000;
constexpr uint16_t kSocket = 0xC000;

// The inode flag of files whose data lies on the realtime device.
constexpr uint16_t kRealtimeFlag = 0x0001;

// A checked private copy of one inode.
class Inode final : public ReferenceCount {
 public:
  Inode(XFSDriver& driver, uint64_t number);

  uint64_t Number() const { return number_; }
  ByteView Raw() const { return ByteView(raw_); }
  uint16_t Mode() const { return Core().mode; }
  uint16_t Type() const { return Mode() & kTypeMask; }
  uint8_t Version() const { return Core().version; }
  ForkFormat DataFormat() const { return static_cast<ForkFormat>(Core().format); }
  ForkFormat AttributeFormat() const { return static_cast<ForkFormat>(Core().attributeFormat); }
  uint32_t LinkCount() const {
    return Version() == 1 ? Core().linkCountV1.Value() : Core().linkCount.Value();
  }
  uint32_t OwnerId() const { return Core().ownerId; }
  uint32_t GroupId() const { return Core().groupId; }
  uint64_t Size() const { return Core().size; }
  uint64_t BlockCount() const { return Core().blockCount; }
  uint32_t DataExtents() const { return Core().dataExtents; }
  uint16_t AttributeExtents() const { return Core().attributeExtents; }
  uint16_t Flags() const { return Core().flags; }
  // In milliseconds since 1970. Only inodes of version 3 know their creation.
  uint64_t AccessTime() const { return ToMs(Core().accessTime); }
  uint64_t ModificationTime() const { return ToMs(Core().modificationTime); }
  uint64_t ChangeTime() const { return ToMs(Core().changeTime); }
  uint64_t CreationTime() const { return ToMs(Raw().At<InodeCoreV3>().creationTime); }
  uint32_t DeviceNumber() const { return Be32(DataFork(), 0); }

  bool HasAttributeFork() const { return Core().forkOffset != 0; }
  ByteView DataFork() const { return Raw().Sub(coreSize_, dataForkSize_); }
  // Empty without an attribute fork.
  ByteView AttributeFork() const;

 private:
  const InodeCore& Core() const { return Raw().At<InodeCore>(); }
  // Times before 1970 wrap around, as the library keeps them.
  static uint64_t ToMs(const Timestamp& time) {
    const int64_t seconds = static_cast<int32_t>(time.seconds.Value());
    return static_cast<uint64_t>(seconds * kMsPerSecond + time.nanoseconds / 1'000'000);
  }

  const uint64_t number_;
  Bytes raw_;
  uint32_t coreSize_ = 0;
  uint32_t dataForkSize_ = 0;
};

// A run of file blocks that lie together on the volume.
struct Piece {
  uint64_t fileBlock = 0;
  uint64_t startBlock = 0;  // AG-relative.
  uint64_t count = 0;
  bool unwritten = false;  // Allocated but never written: it reads as zeros.
};

// Maps the blocks of one fork.
class ExtentLocator {
 public:
  virtual ~ExtentLocator() = default;

  // The first mapped piece in [start, end), cut at `end`; false when none is.
  virtual bool Find(uint64_t start, uint64_t end, Piece& piece) = 0;
};

// How many keys, and as many child pointers, a B-tree root of this size has room for.
inline uint64_t RootCapacity(ByteView root) {
  return (root.size() - sizeof(BTreeRoot)) / (2 * kKeyBytes);
}

// The search of a sorted list of extent records.
bool FindInExtentList(ByteView records, uint64_t count, uint64_t start, uint64_t end, Piece& piece);

// The locator of the data fork, or of the attribute fork.
std::unique_ptr<ExtentLocator> CreateExtentLocator(XFSDriver& driver, const Ref<Inode>& inode,
                                                   bool attributeFork = false);

}  // namespace xfs
