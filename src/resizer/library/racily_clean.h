// Which files an unchanged record cannot vouch for.
//
// A file's digest covers its record, whose write time a rewrite moves; but a rewrite in the same
// step of the file system's clock as the write before the parent's snapshot leaves that time, and
// so the whole record, as it was. Such a file was written no earlier than one step before the
// snapshot, and no file on the parent's volume was written after it, so its write time is not
// older than the newest write time on the parent's volume by more than one step. The newest
// write time among the files whose records are unchanged is a parent's write time too, and stands
// in for the parent's newest, which no archive stores: that reads a few more files again, never
// fewer. A time more than a day after the present moment was set, not stamped by a clock, and
// says nothing of the snapshot: taken for the newest, one file dated years ahead would let every
// rewrite in the snapshot's step pass. Such times do not count, and their files are read again.
// A clock set back, a writer that sets back every time the record holds, or a time set between
// the parent's snapshot and a day after the present moment still goes unseen.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace resizer {

// How far ahead of this machine's clock a volume's writer may stamp a file: a clock of another
// time zone, or one set a little wrong.
inline constexpr uint64_t kMsAheadOfOtherClocks = 24 * 60 * 60 * 1000;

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
  // Write times after `latest`, the present moment with room for other clocks, were set.
  RacilyCleanFiles(uint64_t resolution, uint64_t latest)
      : resolution_(resolution), latest_(latest) {}

  void Add(uint64_t writeTime, File file) {
    if (writeTime <= latest_) {
      newest_ = std::max(newest_, writeTime);
    }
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
  uint64_t latest_;
  uint64_t newest_ = 0;
  size_t keptAfterPruning_ = kFirstPruning;
  std::vector<std::pair<uint64_t, File>> files_;
};

}  // namespace resizer
