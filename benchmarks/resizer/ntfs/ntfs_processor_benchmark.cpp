// Copying and shrinking 2 GiB with 100,000 files, in a warm cache.
#include <cstdio>
#include <memory>
#include <string>

#include "harness/benchmark.h"
#include "harness/limits.h"
#include "support/data.h"
#include "support/ntfs/ntfs_image.h"
#include "support/ntfs_processor/harness.h"

namespace {

constexpr uint64_t kVolumeBytes = 2 * kGiB;

// About 950 MB in use.
std::unique_ptr<NtfsImage> MakeVolume() {
  NtfsTree tree;
  // 500 files to a folder make 200 folders. Every fourth file has 300 bytes, which NTFS can keep
  // inside the file's own record; the others have 1,000 to 16,999, such as 1,037 for file 1.
  // Passing i along gives each file its own contents.
  for (size_t i = 0; i < 100000; ++i) {
    tree.AddFile("/" + std::to_string(i / 500) + "/file" + std::to_string(i),
                 RandomBytes(i % 4 == 0 ? 300 : 1000 + i * 37 % 16000, i));
  }
  auto image = std::make_unique<NtfsImage>(NtfsGeometry{.bytes = kVolumeBytes});
  image->Apply(tree);
  return image;
}

// The new size applies to the destination alone. Passing one disk twice with fewer bytes shrinks
// the volume in place, and the division rounds down to whole blocks.
void Copy(TestDisk& from, TestDisk& to, uint64_t bytes) {
  PartitionInformation destination = NtfsPartition(to, 0, bytes / to.GetBlockSize());
  resizer::CopyPartition(destination, NtfsPartition(from), {.fsType = resizer::FSType::NTFS});
}

// The peers end by making their writes durable, so we do too.
void Sync(const std::string& path) {
  RunChecked("sync " + Quote(path));
}

const BenchmarkCase kCopy("ntfs-copy", [] {
  const auto image = MakeVolume();
  const TempDir folder;
  const std::string copy = folder / "copy.img";
  Compare(
      {.ours =
           [&] {
             TestDisk from(image->Path());
             TestDisk to(copy);
             Copy(from, to, kVolumeBytes);
             Sync(copy);
           },
       .peer =
           [&] { RunChecked("ntfsclone -q -f -O " + Quote(copy) + " " + Quote(image->Path())); },
       .peerName = "ntfsclone",
       .before =
           [&] {
             // A new sparse file for each run, so that neither side gains from blocks that an
             // earlier run allocated.
             RunChecked("rm -f " + Quote(copy) + " && truncate -s " + std::to_string(kVolumeBytes) +
                        " " + Quote(copy));
             // Writes still pending from making the image reach the disk here, not during the
             // timed copy.
             Sync(image->Path());
           }});
});

const BenchmarkCase kShrink("ntfs-shrink", [] {
  // Above the roughly 950 MB in use, so the files fit, and below the present 2 GiB, so that what
  // lies past the new end has to move.
  constexpr uint64_t kNewBytes = 1'100'000'000;
  const auto image = MakeVolume();
  const TempDir folder;
  const std::string copy = folder / "copy.img";
  const auto shrink = [&] {
    TestDisk disk(copy);
    Copy(disk, disk, kNewBytes);
    Sync(copy);
  };
  // An untimed shrink of a fresh copy comes first, because the count of bytes it changes sets the
  // size of the dd run.
  RunChecked("cp " + Quote(image->Path()) + " " + Quote(copy));
  shrink();
  const uint64_t changed = ChangedBytes(image->Path(), copy);
  std::printf("ntfs-shrink: the shrink changes %llu bytes of the image\n",
              static_cast<unsigned long long>(changed));
  // The limit reads as many bytes from the end of the image and writes them at its start.
  const std::string moveWithDd =
      "dd if=" + Quote(copy) + " of=" + Quote(copy) +
      " bs=16M iflag=count_bytes,skip_bytes oflag=seek_bytes conv=notrunc,fsync status=none skip=" +
      std::to_string(kVolumeBytes - changed) + " seek=0 count=" + std::to_string(changed);
  // If 200,000,000 bytes changed, dd reads from offset 1,947,483,648 to the end and writes at 0.
  Compare({.ours = shrink,
           .peer =
               [&] {
                 RunChecked("ntfsresize -f -f -P -s " + std::to_string(kNewBytes) + " " +
                            Quote(copy));
               },
           .peerName = "ntfsresize",
           .before =
               [&] {
                 // Both sides resize the copy in place, so each run needs the unshrunk image back.
                 RunChecked("cp " + Quote(image->Path()) + " " + Quote(copy));
                 Sync(copy);
               },
           .limit = [&] { RunChecked(moveWithDd); },
           .limitName = "dd of the changes"});
});

}  // namespace
