/*
 * Implements a disk for tests whose content lives in sparse memory or in a host file. Requests
 * from the code under test arrive at IoOp, where Admit logs them and decides whether they fail
 * before any data moves. Peek and Poke go straight to the storage, so tests can look at and change
 * content without being logged or refused. Clone and SaveTo share a copy routine that leaves out
 * zeros.
 */
#include "support/disk/test_disk.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "common/arithmetic.h"
#include "common/file_error.h"

using Fdisk::IoOperation;

// Works in bytes and knows no disk size. The callers check ranges first, since memory storage
// would accept an offset beyond the end.
class TestDisk::Storage {
 public:
  virtual ~Storage() = default;

  virtual void Read(uint64_t offset, ByteSpan buffer) = 0;
  virtual void Write(uint64_t offset, ConstByteSpan data) = 0;
  // The first offset from `offset` on that may hold something other than zeros.
  virtual uint64_t NextData(uint64_t offset) = 0;
};

namespace {

constexpr uint64_t kPageSize = 64 * kKiB;

class MemoryStorage : public TestDisk::Storage {
 public:
  void Read(uint64_t offset, ByteSpan buffer) override {
    ForEachPiece(offset, buffer, [&](uint64_t index, size_t start, ByteSpan piece) {
      if (const auto page = pages_.find(index); page != pages_.end()) {
        CopyBytes(piece, ConstByteSpan(page->second).subspan(start, piece.size()));
      } else {
        FillBytes(piece, 0);
      }
    });
  }

  void Write(uint64_t offset, ConstByteSpan data) override {
    ForEachPiece(offset, data, [&](uint64_t index, size_t start, ConstByteSpan piece) {
      // Zeros for a page that does not exist are dropped, because a missing page reads as zeros
      // anyway. Zeros for an existing page must be stored, or the old data would remain.
      if (pages_.contains(index) || !IsAllZero(piece)) {
        Bytes& page = pages_.try_emplace(index, kPageSize).first->second;
        CopyBytes(ByteSpan(page).subspan(start), piece);
      }
    });
  }

  uint64_t NextData(uint64_t offset) override {
    // If `offset` lies inside a stored page it is returned as it is, otherwise the start of the
    // next stored page. With only page 3 stored, 70000 gives 196608.
    const auto page = pages_.lower_bound(offset / kPageSize);
    return page == pages_.end() ? UINT64_MAX : std::max(offset, page->first * kPageSize);
  }

 private:
  template <class Span, class Visit>
  static void ForEachPiece(uint64_t offset, Span bytes, Visit visit) {
    while (!bytes.empty()) {
      // Cuts at page borders: 1000 bytes at 65000 become 536 bytes at the end of page 0 and 464 at
      // the start of page 1.
      const size_t size = std::min<size_t>(bytes.size(), kPageSize - offset % kPageSize);
      visit(offset / kPageSize, offset % kPageSize, bytes.first(size));
      offset += size;
      bytes = bytes.subspan(size);
    }
  }

  std::map<uint64_t, Bytes> pages_;
};

class FileStorage : public TestDisk::Storage {
 public:
  FileStorage(const std::string& path, const char* mode)
      : path_(path), file_(std::fopen(path.c_str(), mode)) {
    // Buffering is off so that data written here is visible at once to others that open the file.
    Require(file_ != nullptr && std::setvbuf(file_, nullptr, _IONBF, 0) == 0);
  }
  ~FileStorage() override { std::fclose(file_); }

  uint64_t Size() {
    Require(fseeko64(file_, 0, SEEK_END) == 0);
    return static_cast<uint64_t>(ftello64(file_));
  }

  void Read(uint64_t offset, ByteSpan buffer) override {
    Seek(offset);
    // One item of the full size makes a short read count as a failure. An empty buffer is let
    // through first, because fread returns 0 for it.
    Require(buffer.empty() || std::fread(buffer.data(), buffer.size(), 1, file_) == 1);
  }

  void Write(uint64_t offset, ConstByteSpan data) override {
    Seek(offset);
    Require(data.empty() || std::fwrite(data.data(), data.size(), 1, file_) == 1);
  }

  // Holes are not looked for, so any offset may hold data.
  uint64_t NextData(uint64_t offset) override { return offset; }

 private:
  void Seek(uint64_t offset) {
    Require(fseeko64(file_, static_cast<int64_t>(offset), SEEK_SET) == 0);
  }

  void Require(bool succeeded) const {
    if (!succeeded) {
      throw std::runtime_error("cannot access the disk file " + path_);
    }
  }

  const std::string path_;
  std::FILE* const file_;
};

// Onto storage that holds only zeros.
void CopySparsely(TestDisk::Storage& from, TestDisk::Storage& to, uint64_t size) {
  Bytes page(kPageSize);
  // Memory storage skips to its next stored page and ends the loop with UINT64_MAX. File storage
  // visits every page, and the zero check below drops the empty ones.
  for (uint64_t offset = from.NextData(0); offset < size;
       offset = from.NextData(offset + kPageSize)) {
    const ByteSpan piece = ByteSpan(page).first(std::min(kPageSize, size - offset));
    from.Read(offset, piece);
    if (!IsAllZero(piece)) {
      to.Write(offset, piece);
    }
  }
}

}  // namespace

// There must be at least one sector, as the base class takes the number of the last one.
TestDisk::TestDisk(uint64_t sectors, uint32_t sectorSize)
    : SimpleDisk(sectorSize, sectors - 1), storage_(std::make_unique<MemoryStorage>()) {}

TestDisk::TestDisk(ConstByteSpan image, uint32_t sectorSize)
    : TestDisk(image.size() / sectorSize, sectorSize) {
  // Bytes behind the last whole sector are cut off: an image of 1000 bytes makes one sector of
  // 512.
  Poke(0, image.first(SizeInBytes()));
}

TestDisk::TestDisk(const std::string& path, uint32_t sectorSize) : SimpleDisk(sectorSize, 0) {
  auto file = std::make_unique<FileStorage>(path, "r+b");
  // The size is known only once the file is open, so the base class starts with a provisional 0.
  lastSector_ = file->Size() / sectorSize - 1;
  storage_ = std::move(file);
}

TestDisk::~TestDisk() = default;

// The clone is in memory even if this disk is a file. It takes over content and geometry, but not
// the request log, planned failures, `readOnly` or `onRequest`.
std::unique_ptr<TestDisk> TestDisk::Clone() const {
  auto clone = std::make_unique<TestDisk>(GetSectorCount(), blockSize_);
  clone->SetGeometry(geometry_);
  CopySparsely(*storage_, *clone->storage_, SizeInBytes());
  return clone;
}

void TestDisk::SaveTo(const std::string& path) const {
  FileStorage file(path, "w+b");
  CopySparsely(*storage_, file, SizeInBytes());
  // Skipped zeros at the end would leave the file too short. Writing the last byte again gives it
  // the full size.
  file.Write(SizeInBytes() - 1, Peek(SizeInBytes() - 1, 1));
}

Common::Error TestDisk::Admit(const Request& request) {
  // Logged before any check, so the counts include requests that then fail.
  requests_.push_back(request);
  const FileError failure =
      request.operation == IoOperation::Read ? FileError::Read : FileError::Write;
  // 0 means that no failure is planned. Only requests of the watched operation count down, or all
  // if none is named. After FailNth(2, Write), reads pass freely and the second write fails.
  if (countdown_ != 0 && watched_.value_or(request.operation) == request.operation &&
      --countdown_ == 0) {
    tripped_ = true;
    // Staying at 1 makes the next matching request fail as well.
    countdown_ = failsForever_ ? 1 : 0;
    return MakeError(failure);
  }
  if (readOnly && request.operation == IoOperation::Write) {
    return MakeError(FileError::ReadOnly);
  }
  // A flush is not checked against the disk's range.
  if (request.operation != IoOperation::Flush &&
      !RangeFits(request.firstSector, request.count, GetSectorCount())) {
    return MakeError(failure, MakeError(FileError::EndOfFile));
  }
  return onRequest ? onRequest(request) : Common::Error();
}

Common::Error TestDisk::IoOp(IoOperation operation, uint64_t firstSector, void* buffer,
                             uint32_t count) {
  // Held during `onRequest` as well, so the callback runs under the lock. Peek and Poke do not
  // take it.
  const std::lock_guard lock(mutex_);
  if (Common::Error error = Admit({operation, firstSector, count})) {
    return error;
  }
  // A read without a buffer is logged and can fail like any other, but moves no data.
  if (operation == IoOperation::Flush || (operation == IoOperation::Read && buffer == nullptr)) {
    return {};
  }
  // Widened before multiplying, as 2^20 sectors of 4096 bytes would overflow 32 bits.
  const ByteSpan bytes(static_cast<uint8_t*>(buffer), uint64_t{count} * blockSize_);
  if (operation == IoOperation::Read) {
    storage_->Read(firstSector * blockSize_, bytes);
  } else {
    storage_->Write(firstSector * blockSize_, bytes);
  }
  return {};
}

uint64_t TestDisk::NextData(uint64_t offset) const {
  return storage_->NextData(offset);
}

Bytes TestDisk::Peek(uint64_t offset, uint64_t size) const {
  if (!RangeFits(offset, size, SizeInBytes())) {
    throw std::out_of_range("peek beyond the end of the disk");
  }
  Bytes bytes(size);
  storage_->Read(offset, bytes);
  return bytes;
}

void TestDisk::Poke(uint64_t offset, ConstByteSpan bytes) {
  if (!RangeFits(offset, bytes.size(), SizeInBytes())) {
    throw std::out_of_range("poke beyond the end of the disk");
  }
  storage_->Write(offset, bytes);
}

uint64_t TestDisk::CountRequests(IoOperation operation) const {
  return static_cast<uint64_t>(std::ranges::count(requests_, operation, &Request::operation));
}

uint64_t TestDisk::CountSectors(IoOperation operation) const {
  uint64_t sectors = 0;
  for (const Request& request : requests_) {
    sectors += request.operation == operation ? request.count : 0;
  }
  return sectors;
}

void TestDisk::FailNth(uint64_t n, std::optional<IoOperation> operation, bool forever) {
  // Counts from this call on, so 1 is the next matching request, and 0 calls off a planned
  // failure.
  countdown_ = n;
  watched_ = operation;
  failsForever_ = forever;
  tripped_ = false;
}
