// Reads a volume's FAT and checks its directory tree against it.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/md5.h"
#include "fdisk/ver2/simple_disk.h"
#include "resizer/fat/compact_fat.h"

namespace resizer {

class FileEnumerator;

enum class FatReadMode {
  Shallow,   // Only the root; every other chain counts as a file.
  Full,      // Also finds what a copy needs.
  Snapshot,  // Also announces all file data to the snapshot volume.
  Collect,   // Also finds what an incremental backup needs.
  Prune,     // Deletes the entries that the filter drops. No other mode writes.
};

struct FatReadOptions {
  FatReadMode mode = FatReadMode::Full;
  bool compareFats = false;
  bool excludeSwapFiles = false;
  const Bitmap* filter = nullptr;  // The first clusters of the files and directories to keep.

  // Collect only.
  uint32_t bitmapLevel = 0;
  std::span<const uint64_t> openFiles;  // The byte positions of their entries, ascending.
  FileEnumerator* enumerator = nullptr;
  uint32_t enumeratorId = 0;
};

// How much room the content needs.
struct FatDemand {
  // Element i: at 1 << i sectors per cluster, with the root counted as an ordinary directory.
  std::array<uint32_t, 8> clusters{};
  uint32_t rootEntries = 0;  // With one for the label, whether or not there is one.
};

// What a read found. Bitmaps and arrays are by rank in `table`.
struct FatContent {
  struct Hash {
    uint32_t cluster;  // The first of a file or directory.
    Md5Digest digest;
    // Of a file, in seconds of the volume's own clock; a directory's digest covers its data.
    std::optional<uint64_t> writeTime;
  };

  // With overlong chains cut and, unless the read was shallow, unreached clusters freed.
  std::unique_ptr<CompactFat> table;
  uint32_t conditions = 0;
  uint32_t badClusters = 0;
  uint64_t fileCount = 0;
  uint64_t directoryCount = 0;
  uint64_t fileBytes = 0;
  FatDemand demand;
  std::optional<fat::ShortName> label;  // As the boot sector keeps it, unescaped.
  AlignedBuffer root;
  std::vector<uint32_t> rootClusters;
  std::vector<uint32_t> swapFiles;  // The ranks at which they begin.

  Bitmap directoryClusters;  // Full and Collect.

  // Full.
  NumberArray slackSectors;                  // At the end of a file's last cluster.
  std::map<uint32_t, uint32_t> liveSectors;  // Of each subdirectory, by its first rank.

  // Collect.
  std::vector<Hash> hashes;
  Bitmap chunkStarts;
  Bitmap selected;  // With an enumerator: every cluster of what it included.
};

// Throws CorruptDirectory, CorruptFAT or InvalidFileSize for damage that is more than a condition.
FatContent ReadFatContent(FSProcessor& volume, const FatLayout& layout,
                          const FatReadOptions& options);

// Whether the filter, if any, keeps what begins at `cluster`. Throws unless that is in use.
bool CheckFilterBitmap(const FatLayout& layout, const CompactFat& table, const Bitmap* filter,
                       uint32_t cluster);

// Points an entry of a volume that has been read to relocate(its first cluster). Answers false when
// the filter drops it.
bool ConvertEntry(fat::DirectoryEntry& entry, const FatLayout& layout, const CompactFat& table,
                  const Bitmap* filter, bool toFat32,
                  const std::function<uint32_t(uint32_t)>& relocate);

// Reads or writes a whole directory; without clusters, the root region.
void TransferDirectory(FSProcessor& volume, const FatLayout& layout, Fdisk::IoOperation operation,
                       std::span<const uint32_t> clusters, uint8_t* data);

}  // namespace resizer
