// Files in memory that behave like a strict file system and fail on demand.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "file/file.h"

// Counts the calls that reach some files, and fails the chosen ones.
struct FaultPlan {
  enum Call : unsigned {
    kRead = 1,
    kWrite = 2,
    kFlush = 4,
    kTruncate = 8,
    kOpen = 16,
    kDirChange = 32,  // Create, remove and rename.
    kAnyChange = kWrite | kFlush | kTruncate | kDirChange,
    kAnyCall = kAnyChange | kRead | kOpen,
  };

  // Fails the n-th of these calls from now on, counting from 1. With `forever`, every later one
  // fails too, as after a power cut.
  void FailNth(uint64_t n, unsigned calls = kAnyChange, bool forever = false);
  void Disarm() { countdown = 0; }
  // Counts a call; throws `error` when it is to fail.
  void Check(Call call);

  FileError error = FileError::Write;
  bool tripped = false;
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t flushes = 0;

  uint64_t countdown = 0;
  unsigned watched = 0;
  bool persistent = false;
};

// What a power cut does to the writes and truncations since the last Flush.
enum class PowerCut {
  DropAll,
  KeepAll,
  Tear,  // Each 512-byte sector of each write lands or not, at random.
};

// One file's content, shared by its open handles.
class MemoryContent {
 public:
  explicit MemoryContent(Bytes initial = {}) : bytes(std::move(initial)) {}

  // Remembers changes from now on, so that CutPower can undo those that were not flushed.
  void TrackUnflushedChanges();
  void CutPower(PowerCut cut, uint64_t seed = 1);

  Bytes bytes;
  // A write past this size is cut short, as on a full disk.
  uint64_t capacity = 4 * kGiB;

 private:
  friend class MemoryFile;

  struct Change {
    uint64_t offset;
    std::optional<Bytes> data;  // Nothing for a truncation to `offset`.
  };
  struct Lock {
    const void* owner;
    uint64_t offset;
    uint64_t length;
    bool exclusive;
  };

  void Write(uint64_t offset, ConstByteSpan data);
  void Truncate(uint64_t size);
  void Flush();

  std::optional<Bytes> durable_;
  std::vector<Change> unflushed_;
  std::vector<Lock> locks_;
};

// A handle. As on Windows, another handle's lock refuses conflicting locks, reads and writes with
// FileError::Lock; a lock never waits.
class MemoryFile : public rio_file {
 public:
  explicit MemoryFile(Bytes initial = {});
  MemoryFile(std::shared_ptr<MemoryContent> content, std::shared_ptr<FaultPlan> faults);
  ~MemoryFile() override;

  Bytes& Data() { return content_->bytes; }
  MemoryContent& Content() { return *content_; }
  FaultPlan& Faults() { return *faults_; }
  // Another handle, at position 0, with the same content and fault plan.
  std::unique_ptr<MemoryFile> Reopen() const;

  using i_file::Read;
  using o_file::Write;
  void Read(ByteSpan buffer, uint64_t& done) override;
  void Write(ConstByteSpan data, uint64_t& done) override;
  void Flush() override;
  void Truncate(uint64_t size) override;
  uint64_t Seek(int64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;
  void IOCTL(ControlRequest& request) override;

  // Positions, lengths and buffer addresses must be multiples of this, or the transfer fails with
  // FileError::InvalidUsage.
  uint32_t alignment = 1;
  // Answers the control requests for which it returns true. It may throw.
  std::function<bool(MemoryFile&, ControlRequest&)> onControl;

 private:
  void CheckTransfer(ConstByteSpan buffer, bool write) const;
  void CheckLocks(uint64_t offset, uint64_t length, bool exclusive) const;
  void AddLock(uint64_t offset, uint64_t length, bool exclusive);

  std::shared_ptr<MemoryContent> content_;
  std::shared_ptr<FaultPlan> faults_;
  uint64_t position_ = 0;
};
