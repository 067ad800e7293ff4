// The answers of the change journal's control codes: an le64 to continue from, then records.
// Whatever does not fit the answer is thrown as FileError::Corrupted.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "file/usn.h"

// Hands out the records of one answer without copying them.
class UsnBatch {
 public:
  UsnBatch() = default;

  // Checks every record. `answer` must outlive the batch.
  explicit UsnBatch(ConstByteSpan answer);

  // Where the following batch starts.
  int64_t NextUsn() const { return nextUsn_; }

  // The USN of the first unread record, or NextUsn if there is none.
  int64_t CurrentUsn() const;

  bool Empty() const { return records_.empty(); }

  // The first unread record; empty if there is none.
  ConstByteSpan Take();

 private:
  int64_t nextUsn_ = 0;
  ConstByteSpan records_;
};

// From the answer to an enumeration that starts at `fileReference`. Throws
// FileError::UsnEntryNotFound if it starts with another file.
FileRecordInfo ParseFileRecordInfo(ConstByteSpan answer, uint64_t fileReference);
