// The driver's only road to the volume, and the transactions that make its changes all or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "common/bytes.h"
#include "common/non_copyable.h"
#include "file/filesys/buffer.h"
#include "file/filesys/ntfs/geometry.h"

namespace ntfs {

// Positions are bytes from the start of the volume. Every cache buffer is exactly one cluster, so
// buffers never overlap and freeing a cluster needs no care for the cache.
class ClusterStore : public Common::NonCopyable {
 public:
  // Whether the rest of the last cluster of a write holds anything worth reading first.
  enum class Tail { Keep, Discard };

  // `beforeFirstChange` runs once the volume has proved writable. Its own writes are never undone.
  ClusterStore(FileSystemDriver& driver, const Geometry& geometry,
               std::function<void()> beforeFirstChange);

  void Read(uint64_t position, ByteSpan destination);
  void Write(uint64_t position, ConstByteSpan source, Tail tail = Tail::Keep);

  // Whole sectors, past the cache. No transaction covers the write.
  void ReadNoCache(uint64_t position, ByteSpan destination);
  void WriteNoCache(uint64_t position, ConstByteSpan source);

  // Changes with every rollback. Whoever keeps parsed metadata reads it again when it has changed.
  uint64_t Generation() const { return generation_; }

  // The allocator reports the clusters that it takes and frees while a transaction is open. Those
  // that were free when the outermost one began hold nobody's bytes, which a rollback would only
  // free again: writes to them neither read nor keep the old bytes.
  void Allocated(uint64_t firstCluster, uint64_t count);
  void Freed(uint64_t firstCluster, uint64_t count);

 private:
  friend class Transaction;

  struct Undo {
    FileSystemDriver::Buffer buffer;  // Held, so that a rollback needs no I/O and cannot fail.
    size_t offset = 0;
    Bytes oldBytes;
  };

  FileSystemDriver::Buffer GetCluster(uint64_t position, FileSystemDriver::Fill fill);
  bool IsSaved(const FileSystemDriver::Buffer& buffer, size_t offset, size_t count) const;
  // Cluster ranges, first to end.
  using Ranges = std::map<uint64_t, uint64_t>;
  static bool Overlaps(const Ranges& ranges, uint64_t first, uint64_t end);
  static void AddRange(Ranges& ranges, uint64_t first, uint64_t end);
  void PrepareFirstChange(uint64_t position);
  void RollBack(size_t undoCount) noexcept;

  FileSystemDriver& driver_;
  const Geometry geometry_;
  const std::function<void()> beforeFirstChange_;
  bool changed_ = false;
  uint32_t openTransactions_ = 0;
  uint64_t generation_ = 1;
  std::vector<Undo> undoLog_;
  std::vector<size_t> transactionStarts_;  // Where each open transaction's part of the log begins.
  // What the allocator took and freed in the outermost open transaction.
  Ranges fresh_;
  Ranges freed_;
};

// Unless committed, undoes the cached writes made during its life. A change that runs out of space
// halfway thus leaves the volume as it was, and no step needs clean-up code of its own.
// Transactions nest; an outer one also undoes what inner ones committed. They guard against errors,
// not against a power cut.
class Transaction {
 public:
  explicit Transaction(ClusterStore& store);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void Commit() { committed_ = true; }

 private:
  ClusterStore& store_;
  const size_t undoCount_;
  bool committed_ = false;
};

}  // namespace ntfs
