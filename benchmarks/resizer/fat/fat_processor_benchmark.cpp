/*
 * Times a full read of a FAT32 volume holding 100,000 small files against fsck.fat in its
 * read-only mode. Both sides work on one image, filled once with mcopy, and Check compares the
 * file count so that an incomplete read fails instead of looking fast.
 */
#include <cstdio>

#include "harness/benchmark.h"
#include "resizer/fat/fs_fat.h"
#include "resizer/generic/operation.h"
#include "support/data.h"
#include "support/fat/fat_image.h"

namespace {

using namespace resizer;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

// The full read, with the FAT copies compared as the peer compares them.
void Check(FatImage& image) {
  RegisterFAT32Processor();
  PartitionInformation record{.drive = &image.disk,
                              .partitionSectors = image.disk.GetSectorCount(),
                              .fsType = FSType::FAT32};
  Operation{.steps = Operation::kDetect | Operation::kReadFully | Operation::kStoreSource,
            .source = &record,
            .destination = &record}
      .Execute();
  if (record.fileCount != kFolders * kFilesPerFolder || record.conditionFlags != 0) {
    throw InternalError("the check missed files");
  }
}

const BenchmarkCase kCheck("fat-check", [] {
  FatImage image({"", "-F 32 -s 1 -n BENCH", kGiB / kKiB});
  const TempDir files;
  for (int i = 0; i < kFilesPerFolder; ++i) {
    // Sizes run from 1 to 3,961 bytes, which is one to eight sectors of 512 bytes.
    WriteHostFile(files / ("document " + std::to_string(i) + ".text"), RandomBytes(1 + i * 40));
  }
  // The exit passes on the first mcopy failure; without it the loop would report just the last
  // copy's status.
  RunChecked("for i in $(seq " + std::to_string(kFolders) + "); do mcopy -s -i " +
             Quote(image.Path()) + " " + Quote(files.Path()) + " ::/D$i || exit; done");

  const std::string peer = "fsck.fat -n " + Quote(image.Path());
  Compare({.ours = [&] { Check(image); },
           .peer = [&] { RunChecked(peer); },
           .peerName = "fsck.fat -n"});
  std::printf("peak memory of fsck.fat in KiB: %s",
              RunChecked("/usr/bin/time -f %M " + peer + " 2>&1 >/dev/null").c_str());
});

}  // namespace
