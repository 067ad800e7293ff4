// A FAT image as a partition, with what the tools say about it.
#pragma once

#include <set>

#include "resizer/fat/fs_fat.h"
#include "resizer/generic/operation.h"
#include "support/disk/partition_on.h"
#include "support/expect.h"
#include "support/fat/fat_image.h"

inline constexpr FatFormat kLabelled12 = {"Fat12", "-F 12 -s 1 -n LAB", 1440};
inline constexpr FatFormat kLabelled16 = {"Fat16", "-F 16 -s 2 -n LAB", 8192};
// The sizes are in KiB: 34,000 KiB make 68,000 sectors of 512 bytes, so at one sector per cluster
// more than the 65,525 clusters that FAT32 needs are left after the FATs.
inline constexpr FatFormat kLabelled32 = {"Fat32", "-F 32 -s 1 -n LAB", 34000};
inline constexpr FatFormat kLargeSectors = {"LargeSectors", "-F 16 -S 4096 -s 1 -n LAB", 20480,
                                            4096};

inline PartitionInformation FatRecordOn(TestDisk& disk, uint64_t start, uint64_t sectors) {
  using namespace resizer;
  RegisterFAT16Processor();
  RegisterFAT32Processor();
  PartitionInformation record = PartitionOn(disk, start, sectors, FSType::FAT16);
  // FAT16 is the stated type and FAT32 a further candidate, so one record serves volumes of either
  // kind. FAT12 volumes go under FAT16 too.
  record.candidateTypes = FSTypeBit(FSType::FAT32);
  return record;
}

class FatPartition : public FatImage {
 public:
  using FatImage::FatImage;

  PartitionInformation Record() { return FatRecordOn(disk, 0, disk.GetSectorCount()); }
  PartitionInformation Checked() {
    PartitionInformation record = Record();
    resizer::CheckFileSystem(record);
    return record;
  }

  // Files of many sizes with long and short names, some of them fragmented, among deleted entries.
  Tree FillWithSample() const {
    Tree tree = {{"EMPTY", TreeEntry::File({})},
                 {"pagefile.sys", TreeEntry::File(RandomBytes(9000))},
                 {"Some Folder", TreeEntry::Directory()},
                 {"Some Folder/nested", TreeEntry::Directory()},
                 {"Some Folder/nested/Grüße aus Ж.text", TreeEntry::File(RandomBytes(4096, 2))},
                 {"other", TreeEntry::Directory()},
                 {"other/deep", TreeEntry::Directory()},
                 {"other/deep/leaf", TreeEntry::File(RandomBytes(513, 3))}};
    for (int i = 10; i < 70; ++i) {
      tree["Some Folder/file number " + std::to_string(i)] =
          TreeEntry::File(RandomBytes(i * 97, i));
    }
    Fill(tree);
    // The single quotes leave the pattern to mdel instead of the shell. It matches the 18 of the
    // 60 numbered files that end in 1, 4 or 7, and the same entries leave the expected tree below.
    Tool("mdel", "'::/Some Folder/file number ?[147]'");
    std::erase_if(tree, [](const auto& entry) {
      return std::string_view("147").find(entry.first.back()) != std::string_view::npos;
    });
    // Written only after the deletion, so that it can take up the freed clusters.
    Tree late = {{"big.bin", TreeEntry::File(RandomBytes(300'001))}};
    Fill(late);
    tree.merge(late);
    return tree;
  }

  // According to mshowfat, counted from 0.
  std::vector<uint64_t> Clusters(const std::string& path) const {
    const std::string chain = Chain(path);
    std::vector<uint64_t> clusters;
    // Expects text that starts with '<'. A chain "<5-7> <12>" gives 5, 6, 7 and 12, stored as 3,
    // 4, 5 and 10, since the first cluster of a FAT volume has the number 2.
    for (size_t at = 0; at != chain.npos; at = chain.find('<', at + 1)) {
      char* end = nullptr;
      const uint64_t first = std::strtoull(&chain[at + 1], &end, 10);
      const uint64_t last = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : first;
      for (uint64_t number = first; number <= last; ++number) {
        clusters.push_back(number - fat::kFirstCluster);
      }
    }
    return clusters;
  }

  // As fsck.fat counts them: "used/all".
  std::string UsageByFsck() const {
    // The last line reads like "disk.img: 12 files, 34/5678 clusters", so the fourth field is the
    // usage. This holds while the path has no blanks. printf leaves out the newline, so the result
    // compares equal to that of UsageOf.
    return RunChecked("fsck.fat -n " + Quote(Path()) + " | tail -1 | awk '{printf \"%s\", $4}'");
  }
};

inline std::string UsageOf(const PartitionInformation& record) {
  return std::to_string(record.blockCount - record.freeBlocks) + "/" +
         std::to_string(record.blockCount);
}

inline std::set<uint64_t> SetBits(const resizer::Bitmap& bitmap) {
  std::set<uint64_t> bits;
  for (uint64_t bit = bitmap.FindSet(); bit != resizer::kNoBit; bit = bitmap.FindSet(bit + 1)) {
    bits.insert(bit);
  }
  return bits;
}
