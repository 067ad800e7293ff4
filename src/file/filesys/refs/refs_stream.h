// The unnamed data stream of a file, which both versions read alike once they know where its
// stored bytes lie. Bytes beyond the valid data length read as zeros without I/O.
#pragma once

#include <optional>

#include "file/filesys/objects.h"

namespace refs {

// From the root information of a data stream's row.
struct StreamSizes {
  uint64_t allocatedSize;
  uint64_t fileSize;
  uint64_t validLength;
};

// Nothing when the sizes do not fit in the value.
std::optional<StreamSizes> ReadStreamSizes(ByteView value);

class StreamFile : public FileSystemDriver::FileObject {
 public:
  uint64_t Size() final { return static_cast<uint64_t>(size_); }
  PhysLocation GetPhysLocation(uint64_t offset) final;
  void Read(ByteSpan destination, uint64_t offset, uint64_t& done) final;
  void Write(ConstByteSpan source, uint64_t offset, uint64_t& done) final;
  void Truncate(uint64_t size) final;
  void SetTime(const EntryTimes& times) final;
  void Flush() final {}

  // FileError::NotSupported for a file that stores no byte.
  uint64_t GetStartSector();

 protected:
  // Takes the sizes from the stream's row; a negative size or valid length is damage.
  StreamFile(uint32_t sectorSize, ByteView streamValue);

  // Copies stored bytes from `offset`, which lies below the valid data length, to the start of
  // `destination`; answers how many, at least one.
  virtual uint64_t ReadStored(ByteSpan destination, uint64_t offset) = 0;
  // The volume sector that holds the stored byte at `offset`, and the sectors from there to the
  // end of the run of sectors that holds it.
  virtual PhysLocation RunAt(uint64_t offset) = 0;

 private:
  uint32_t sectorSize_;
  int64_t size_ = 0;
  int64_t validLength_ = 0;
};

}  // namespace refs
