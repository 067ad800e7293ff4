// Which files an unchanged record cannot vouch for.
//
// A file's digest covers its record, whose write time a rewrite moves; but a rewrite in the same
// step of the file system's clock as the write before the parent's snapshot leaves that time, and
// so the whole record, as it was. Such a file was written no earlier than one step before the
// snapshot, and no file on the parent's volume was written after it, so its write time is not
// older than the newest write time on the parent's volume by more than one step. The newest
// write time among the files whose records are unchanged is a parent's write time too, and stands
// in for the parent's newest, which no archive stores: that reads a few more files again, never
// fewer. A clock set back, or a writer that sets a file's times back, still goes unseen.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace resizer {

// Whether a file with an unchanged record must be read again, given the newest write time among
// such files. Times and resolution are in the same unit.
constexpr bool IsRacilyClean(uint64_t writeTime, uint64_t newestWriteTime, uint64_t resolution) {
  return writeTime >= newestWriteTime || newestWriteTime - writeTime <= resolution;
}

// Gathers the files whose records are unchanged and keeps those that may not be, identified by a
// `File`. Files far older than the newest are dropped as it goes, so that what is kept stays small.
template <typename File>
class RacilyCleanFiles {
 public:
  explicit RacilyCleanFiles(uint64_t resolution) : resolution_(resolution) {}

  void Add(uint64_t writeTime, File file) {
    newest_ = std::max(newest_, writeTime);
    if (!IsRacilyClean(writeTime, newest_, resolution_)) {
      return;
    }
    files_.emplace_back(writeTime, std::move(file));
    if (files_.size() >= 2 * keptAfterPruning_) {
      Prune();
      keptAfterPruning_ = std::max<size_t>(files_.size(), kFirstPruning);
    }
  }

  // The files to read again.
  std::vector<File> Take() {
    Prune();
    std::vector<File> files;
    files.reserve(files_.size());
    for (auto& [writeTime, file] : files_) {
      files.push_back(std::move(file));
    }
    files_.clear();
    return files;
  }

 private:
  static constexpr size_t kFirstPruning = 64;

  void Prune() {
    std::erase_if(files_, [&](const auto& entry) {
      return !IsRacilyClean(entry.first, newest_, resolution_);
    });
  }

  uint64_t resolution_;
  uint64_t newest_ = 0;
  size_t keptAfterPruning_ = kFirstPruning;
  std::vector<std::pair<uint64_t, File>> files_;
};

}  // namespace resizer
