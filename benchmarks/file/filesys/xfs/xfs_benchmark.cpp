/*
 * Times reading a 256 MiB file from an XFS image through our driver, beside pread on the same
 * blocks. The constructor of Files has mkfs.xfs put the file into the image and asks xfs_db where
 * its extents lie. Read goes through the mounted volume, while ReadExtents uses that list and
 * skips the file system.
 */
#include <fcntl.h>
#include <unistd.h>

#include "file/filesys/xfs/xfs_driver.h"
#include "harness/benchmark.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/filesys/tree.h"
#include "support/host.h"

namespace {

constexpr uint64_t kFileSize = 256 * kMiB;
constexpr uint64_t kPieceSize = 256 * kKiB;
constexpr uint64_t kBlockSize = 4096;

// An XFS image that mkfs.xfs made with one large file, and where that file's extents lie.
struct Files {
  Files() {
    WriteHostFile(folder / "source", RandomBytes(kFileSize));
    WriteHostFile(folder / "proto", ToBytes("boot\n0 0\nd--755 0 0\nfile ---644 0 0 " +
                                            (folder / "source") + "\n$\n"));
    Run("truncate -s 512M image && mkfs.xfs -q -m bigtime=0 -b size=4096 -p proto image");
    const std::string geometry = Run("xfs_db -r -c 'sb 0' -c 'p agblocks' image");
    // The command prints a line such as "agblocks = 32768", the number of blocks in an allocation
    // group.
    const uint64_t groupBlocks = std::stoull(geometry.substr(geometry.find('=') + 1));
    // Lines of "data offset 0 startblock 24 (0/24) count 256 flag 0".
    const std::string map = Run("xfs_db -r -c 'path /file' -c 'bmap' image");
    // Each " (" opens a pair of group and block within it. With groups of 32768 blocks, (1/24)
    // count 256 becomes block 32792 and 256 blocks. The printed startblock would not do, as it
    // packs the group into its high bits.
    for (size_t at = map.find(" ("); at != std::string::npos; at = map.find(" (", at + 1)) {
      const uint64_t group = std::stoull(map.substr(at + 2));
      const uint64_t within = std::stoull(map.substr(map.find('/', at) + 1));
      const uint64_t count = std::stoull(map.substr(map.find("count ", at) + 6));
      extents.emplace_back(group * groupBlocks + within, count);
    }
  }

  std::string Run(const std::string& command) const {
    return RunChecked("PATH=$PATH:/usr/sbin:/sbin; cd " + Quote(folder.Path()) + " && " + command);
  }

  void Read() const {
    TestDisk disk(folder / "image");
    const auto file = MountVolume(xfs::CreateXFSDriver, disk)->OpenI(u"file", /*share=*/false);
    AlignedBuffer piece(kPieceSize);
    for (uint64_t left = kFileSize; left != 0; left -= kPieceSize) {
      file->Read(piece.Span());
    }
    file->ThrowIfError();
  }

  // The same extents, read a file-system block at a time.
  void ReadExtents() const {
    const int handle = open((folder / "image").c_str(), O_RDONLY);
    AlignedBuffer block(kBlockSize);
    for (const auto& [start, count] : extents) {
      for (uint64_t i = 0; i < count; ++i) {
        // An extent of 256 blocks from block 24 is read from byte 98304 up to 1146880.
        if (pread(handle, block.Span().data(), kBlockSize, (start + i) * kBlockSize) < 0) {
          break;
        }
      }
    }
    close(handle);
  }

  const TempDir folder;
  // First block, counted from the start of the volume, and number of blocks.
  std::vector<std::pair<uint64_t, uint64_t>> extents;
};

const BenchmarkCase kRead("xfs-read", [] {
  const Files files;
  Compare(
      {.ours = [&] { files.Read(); }, .peer = [&] { files.ReadExtents(); }, .peerName = "pread"});
});

}  // namespace
