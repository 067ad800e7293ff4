// Rewriting what depends on cluster numbers or on the cluster size.
#pragma once

#include <cstdint>

#include "resizer/ntfs/file.h"
#include "resizer/ntfs/file_filter.h"
#include "resizer/ntfs/index.h"
#include "resizer/ntfs/resize/block_map.h"

namespace resizer::ntfs {

// Turns records of the source into records of the destination, in memory. A record must pass
// through it only once, so each try needs a freshly loaded one.
class RecordUpdater {
 public:
  // What to do with a piece that has nothing left to map.
  enum class EmptyPieces { Refuse, Remove };

  // Notes in `recordsToRewrite` the files whose attribute list or index blocks must follow.
  RecordUpdater(const BlockMap& map, const FileFilter& filter, Bitmap& recordsToRewrite)
      : map_(map), filter_(filter), recordsToRewrite_(recordsToRewrite) {}

  // Answers whether the record changed; that of an excluded file is deleted. Throws
  // FullCopyingRequired when the result does not fit, and leaves the record half done.
  bool UpdateFileRecord(FileRecord& record, EmptyPieces emptyPieces = EmptyPieces::Refuse);

 private:
  void UpdateResident(FileRecord& record, const Attribute& attribute);
  void UpdateIndexRoot(FileRecord& record, const Attribute& attribute);
  // False for a piece that has nothing left to map.
  bool UpdateNonResident(FileRecord& record, const Attribute& piece);
  void Regenerate(StreamRole role, const Attribute& piece, RunlistBuilder& runs) const;

  const BlockMap& map_;
  const FileFilter& filter_;
  Bitmap& recordsToRewrite_;
  Bytes before_;
};

// These two work on the destination, after its records have been written.
void UpdateAttributeList(File& file, const BlockMap& map);
void UpdateIndex(File& file, const Attribute& root, const Volume& source);

}  // namespace resizer::ntfs
