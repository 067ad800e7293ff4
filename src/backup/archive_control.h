// The control requests that travel between the image layer, the encrypted streams and the archive
// files. A receiver that does not know a request stores FileError::NotSupported, which most senders
// take back and ignore. Fields are inputs unless marked as answers; positions are byte offsets in
// the archive stream.

#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "file/file.h"

namespace backupmedia {

// ---- Writing ----

// What the bytes of a write are. Where two kinds share a cipher block, the greater one names it.
enum class DataType : int32_t {
  PartitionData = 0,  // Also padding.
  Metadata = 1,       // Metadata chunks, extra-file chunks and the exclusion bitmap.
  PartitionMap = 2,   // Partition maps and their areas.
  ImageList = 3,      // Disk chunks and maps, extra-file maps, boot entries, the list and trailer.
};

// Announces the kind of the bytes that follow.
struct DataTypeRequest : ControlRecord<"HDCH"> {
  DataType type = DataType::PartitionData;
};

// Lets the layers below insert filler at the sender's position. An encryptor starts a run here.
struct WritePaddingRequest : ControlRecord<"WPAD"> {
  uint64_t position = 0;
  uint64_t inserted = 0;   // Answer: the filler's length, which the sender adds to its position.
  uint32_t alignment = 1;  // Answer: the unit on which the sender should end its records.
  bool askAgain = false;   // Answer: the next padding point wants this request too.
};

// Makes an encryptor end its run: the last cipher block is completed with zeros and written.
struct FlushEncryptionRequest : ControlRecord<"FLEN"> {
  uint64_t appended = 0;  // Answer: the zeros added, which the sender adds to its position.
};

// Resizes an encryptor's work buffer, to no less than two cipher blocks.
struct CryptBufferSizeRequest : ControlRecord<"CRBF"> {
  uint32_t size = 0;
};

// Names the backup point that is about to be written.
struct PointInfoRequest : ControlRecord<"PTNF"> {
  std::array<uint8_t, 16> id{};
  std::array<uint8_t, 16> parentId{};  // Zeros when the point depends on no other.
};

struct TargetInfo {
  static constexpr uint32_t kSingleFlushKind = 134;  // A medium that can be flushed only once.

  uint32_t kind = 0;
};

// Asks what the archive is written to.
struct TargetInfoRequest : ControlRecord<"GTRI"> {
  const TargetInfo* info = nullptr;  // Answer, owned by the receiver.
};

// Asks for the id of a volume that an interrupted backup left unfinished.
struct IncompleteVolumeRequest : ControlRecord<"GIVI"> {
  uint64_t id = 0;  // Answer.
};

// Asks how much of the archive, counted from its start, holds valid data.
struct ValidSizeRequest : ControlRecord<"AAIV"> {
  uint64_t size = 0;  // Answer.
};

// Makes the writer of a volume set change the medium when it is destroyed.
struct EjectRequest : ControlRecord<"EJCT"> {};

inline constexpr int64_t kNoSizeLimit = std::numeric_limits<int64_t>::max();

// Changes the limits for the volumes that are created from now on.
struct SplitRequest : ControlRecord<"SPLT"> {
  bool sizeSplit = false;  // The next volume begins without a change of medium.
  int64_t volumeSizeLimit = kNoSizeLimit;
  int64_t speedLimit = 0;  // As for CreateWriteSpeedLimiter.
};

// Sets the free space that writing must leave on the disk; 0 lifts the reserve.
struct FreeSpaceReserveRequest : ControlRecord<"FREE"> {
  uint64_t reserve = 0;
};

// Asks a container for its size at the last SetSparseMarkRequest.
struct GetSparseMarkRequest : ControlRecord<"GLCO"> {
  uint64_t mark = 0;  // Answer; 0 when there was none.
};

// Makes a container note that unused ranges were released up to its present size, and commit.
struct SetSparseMarkRequest : ControlRecord<"SLCO"> {};

// ---- Reading ----

// Asks what the archive passed over when it was opened: a damaged or unfinished newest commit, so
// that it is as of an earlier one. Archives that found nothing of the kind answer with success.
struct PassedOverRequest : ControlRecord<"GPOV"> {
  Common::Error passedOver;  // Answer.
};

// Asks a volume set, or a split container, for the name that an append would give its first new
// volume, before anything is read: a read may move the set's names to where the callback found a
// volume.
struct NextVolumeNameRequest : ControlRecord<"GNVN"> {
  std::u16string name;  // Answer.
};

// Asks an archive opened to read what would stop an append before it wrote anything: the checks
// that the appender makes as it opens, run on the volumes as they are now, asking the callback
// where the appender would. Like NextVolumeNameRequest, it is asked before anything is read.
struct AppendBlockerRequest : ControlRecord<"GAPB"> {
  Common::Error blocker;  // Answer: what the appender would refuse with; success when nothing.
};

// Advises that a range is about to be read from start to end.
struct ReadAdviceRequest : ControlRecord<"ADVS"> {
  static constexpr uint32_t kSequential = 1;

  int64_t start = 0;
  int64_t length = 0;
  uint32_t mode = kSequential;
};

// Asks an archive that has a cache to keep a range in it.
struct CacheRegionRequest : ControlRecord<"CRGN"> {
  int64_t start = 0;
  int64_t length = 0;
  uint32_t flag = 1;
};

// Opens every volume that holds a part of the range and keeps it open until DismountRequest. A
// range outside the archive is FileError::EndOfFile. A container, whose blocks may lie in any of
// its volumes, opens all of them and keeps them open while it is open.
struct PreloadRequest : ControlRecord<"PRLD"> {
  int64_t start = 0;
  int64_t length = 0;
};

// Makes an archive close its volume files. Sent to a directory, it says that the medium is about to
// go away.
struct DismountRequest : ControlRecord<"DMNT"> {};

// Moves the position to the start of the archive's next part.
struct NextPartRequest : ControlRecord<"STNF"> {};

// Asks for the receiver's way to read without moving its position.
struct PositionalReaderRequest : ControlRecord<"PRED"> {
  pread_file* reader = nullptr;  // Answer, owned by the receiver; null when it has none.
};

struct VolumeCountRequest : ControlRecord<"GVCN"> {
  uint32_t count = 0;  // Answer.
};

// Asks for the volume that holds `position` or, when that is negative, for volume `index`. One that
// does not exist is FileError::EndOfFile.
struct VolumeInfoRequest : ControlRecord<"GVIN"> {
  static constexpr uint32_t kCurrentVolume = 0xFFFFFFFF;  // The one at the read position.

  int64_t start = 0;   // Answer.
  int64_t length = 0;  // Answer.
  int64_t position = -1;
  uint32_t index = kCurrentVolume;  // Counted from 0. Also an answer.
};

// Asks for the range around the read position that can be read without opening another volume: the
// volume at the position and the open ones that adjoin it.
struct VolumeBoundsRequest : ControlRecord<"GVBN"> {
  int64_t start = 0;   // Answer.
  int64_t length = 0;  // Answer.
};

// Asks for the values from which old image lists derive the time and id of their points.
struct ArchiveTimeRequest : ControlRecord<"GFTM"> {
  uint64_t time = 0;      // Answer, in milliseconds since 1970; 0 when unknown.
  uint64_t identity = 0;  // Answer.
};

}  // namespace backupmedia
