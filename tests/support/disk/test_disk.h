// The disk that tests put volumes on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fdisk/ver2/simple_disk.h"

// A disk in sparse memory or in a host file that records its requests and fails on demand. A
// request beyond the end fails. IoOp may be called from several threads.
class TestDisk : public Fdisk::SimpleDisk {
 public:
  struct Request {
    Fdisk::IoOperation operation;
    uint64_t firstSector;
    uint32_t count;

    bool operator==(const Request&) const = default;
  };

  // In memory, all zeros. Only what is written takes space, so any size will do.
  explicit TestDisk(uint64_t sectors, uint32_t sectorSize = 512);
  // In memory, with a copy of the whole sectors of `image`.
  explicit TestDisk(ConstByteSpan image, uint32_t sectorSize = 512);
  // Directly on an existing host file, which tools may look at between requests.
  explicit TestDisk(const std::string& path, uint32_t sectorSize = 512);
  ~TestDisk() override;

  // A disk in memory with the same content.
  std::unique_ptr<TestDisk> Clone() const;
  // Writes the content to a new, sparse host file.
  void SaveTo(const std::string& path) const;

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override;

  // Access to any bytes, neither recorded nor failed.
  Bytes Peek(uint64_t offset, uint64_t size) const;
  void Poke(uint64_t offset, ConstByteSpan bytes);
  // The first offset from `offset` on that may hold something other than zeros.
  uint64_t NextData(uint64_t offset) const;
  uint64_t SizeInBytes() const { return GetSectorCount() * blockSize_; }
  Bytes Content() const { return Peek(0, SizeInBytes()); }
  void SetGeometry(const Fdisk::Geometry& geometry) { geometry_ = geometry; }

  // Every request so far, failed ones included.
  const std::vector<Request>& Requests() const { return requests_; }
  uint64_t CountRequests(Fdisk::IoOperation operation) const;
  uint64_t CountSectors(Fdisk::IoOperation operation) const;
  void ClearRequests() { requests_.clear(); }

  // Fails the n-th request from now on, counting from 1, of one kind or of any, with
  // FileError::Read or FileError::Write. With `forever`, every later one of them fails too.
  void FailNth(uint64_t n, std::optional<Fdisk::IoOperation> operation = {}, bool forever = false);
  void Disarm() { countdown_ = 0; }
  // Whether the failure of the last FailNth has happened.
  bool Tripped() const { return tripped_; }

  // Fails writes with FileError::ReadOnly.
  bool readOnly = false;
  // Sees each request before it is served; an error that it returns fails the request.
  std::function<Common::Error(const Request&)> onRequest;

  class Storage;

 private:
  Common::Error Admit(const Request& request);

  std::unique_ptr<Storage> storage_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  uint64_t countdown_ = 0;
  std::optional<Fdisk::IoOperation> watched_;
  bool failsForever_ = false;
  bool tripped_ = false;
};
