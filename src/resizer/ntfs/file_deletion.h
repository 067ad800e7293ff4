// Removing the files that a filter excludes from a volume that has their records but not their
// data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "resizer/ntfs/file.h"
#include "resizer/ntfs/file_filter.h"

namespace resizer::ntfs {

// The two files of $Extend whose indexes name other files.
struct ViewIndexFiles {
  std::optional<uint64_t> objectIds;
  std::optional<uint64_t> reparsePoints;

  // Remembers the record if `name` makes it one of the two.
  void Note(const FileName& name, uint64_t recordNumber);
  // Sets the bits of those that were found.
  void MarkIn(Bitmap& records) const;
};

// The sum of elements 0 to m is the sectors that DeleteFilesFromIndexes writes, at most, on a
// volume with 2^m sectors per cluster.
using IndexDeletionSectors = std::array<uint64_t, 8>;

// Deletes the excluded records and their index entries, rewrites both bitmaps and resets the log.
// Answers the new cluster bitmap: `reserved` and the clusters of the kept files.
Bitmap DeleteExcludedFiles(const Volume& volume, const FileFilter& filter, Bitmap reserved);

// Edits a small directory in memory and answers whether the record changed. A large one is only
// noted in `recordsToRewrite`, for DeleteFilesFromIndexes.
bool DeleteFilesFromIndexRoot(FileRecord& record, const Attribute& root, const FileFilter& filter,
                              Bitmap& recordsToRewrite);

// Rebuilds the indexes of one file on the disk. Answers by how many sectors it stayed below what
// CalculateDeleteFilesFromIndexes adds for that file.
int64_t DeleteFilesFromIndexes(File& file, const FileFilter& filter, const ViewIndexFiles& views);
// Only looks for the defects that would stop it.
void CheckDeleteFilesFromIndexes(File& file, const FileFilter& filter, const ViewIndexFiles& views);
void CalculateDeleteFilesFromIndexes(File& file, const ViewIndexFiles& views,
                                     IndexDeletionSectors& sectors);

}  // namespace resizer::ntfs
