// The change journal of a volume. The "USNJ" and "FREI" requests (file/control.h) hand these out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/endian.h"
#include "common/file_error.h"

// The system's description of a journal.
struct UsnJournalData {
  le64 journalId;
  sle64 firstUsn;
  sle64 nextUsn;
  sle64 lowestValidUsn;
  sle64 maxUsn;
  le64 maximumSize;
  le64 allocationDelta;
};
static_assert(sizeof(UsnJournalData) == 56);

// The start of a change record of version 2.
struct UsnRecord {
  le32 length;  // Of the whole record, the name included.
  le16 majorVersion;
  le16 minorVersion;
  le64 fileReference;
  le64 parentReference;
  sle64 usn;
  sle64 time;
  le32 reason;
  le32 sourceInfo;
  le32 securityId;
  le32 attributes;
  le16 nameSize;    // In bytes.
  le16 nameOffset;  // From the start of the record.
};
static_assert(sizeof(UsnRecord) == 60);

class UsnJournalReader {
 public:
  virtual ~UsnJournalReader() = default;

  // The next change record, beginning with a UsnRecord and valid until the next call; empty while
  // the journal holds nothing newer. Never waits. Throws Common::Error.
  virtual ConstByteSpan Read() = 0;
};

class UsnJournal {
 public:
  virtual ~UsnJournal() = default;

  // As it was when the journal was opened.
  virtual const UsnJournalData& GetJournalData() const = 0;

  // A reader from `startUsn` on, or from the oldest record for 0. It must not outlive the journal.
  // A failure leaves `reader` as it was.
  virtual Common::Error CreateReader(int64_t startUsn,
                                     std::unique_ptr<UsnJournalReader>& reader) = 0;
};

struct FileRecordInfo {
  uint64_t parentReference = 0;
  std::u16string name;
};

class FileRecordInfoReader {
 public:
  virtual ~FileRecordInfoReader() = default;

  // The sequence number inside `fileReference` must match too. A failure leaves `info` as it was.
  virtual Common::Error GetFileRecordInfo(uint64_t fileReference, FileRecordInfo& info) = 0;
};
