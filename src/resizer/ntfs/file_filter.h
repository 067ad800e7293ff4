#pragma once

#include <cstdint>

#include "resizer/library/bitmap.h"
#include "resizer/ntfs/file_record.h"

namespace resizer::ntfs {

// The files that a partial backup or restore keeps, by the number of their base record.
struct FileFilter {
  bool active = false;
  // Archives store this without its trailing clear bytes, so it may be shorter than the MFT.
  Bitmap kept;

  bool Keeps(uint64_t baseRecord) const {
    return !active || (baseRecord < kept.Size() && kept.Test(baseRecord));
  }

  // The same by a record's base. Throws InvalidFileReference rather than give up a metafile.
  bool KeepsRecord(const FileRecord& record) const {
    const bool keeps = Keeps(record.BaseNumber());
    Require(keeps || record.Number() >= kMetafileRecordCount, ThrowInvalidFileReference);
    return keeps;
  }
};

}  // namespace resizer::ntfs
