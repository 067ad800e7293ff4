/*
 * Times reading and writing a 256 MiB file on an ext4 image through our driver, beside debugfs.
 * The read case has debugfs put the file in once, so our driver reads what another program wrote.
 * The write case formats before each run, because both sides create the same name in the root.
 */
#include "file/filesys/extfs/extfs_driver.h"
#include "harness/benchmark.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/filesys/tree.h"
#include "support/host.h"

namespace {

constexpr uint64_t kFileSize = 256 * kMiB;
constexpr uint64_t kPieceSize = 256 * kKiB;

// An ext4 image, and beside it the file that goes into it.
struct Files {
  Files() { WriteHostFile(folder / "source", RandomBytes(kFileSize)); }

  void Run(const std::string& command) const {
    RunChecked("PATH=$PATH:/usr/sbin:/sbin; cd " + Quote(folder.Path()) + " && " + command);
  }
  // The caret applies to metadata_csum alone, so that is off and uninit_bg is on.
  void Format() const {
    Run("rm -f image; mke2fs -q -t ext4 -O ^metadata_csum,uninit_bg -b 4096 image 512M");
  }
  void WriteWithDebugfs() const { Run("debugfs -w -R 'write source file' image"); }

  void Read() const {
    TestDisk disk(folder / "image");
    const auto file = MountVolume(extfs::CreateExtfsDriver, disk)->OpenI(u"file", /*share=*/false);
    AlignedBuffer piece(kPieceSize);
    // Stops at exactly zero, so the file size must be a multiple of the piece size, here 1024
    // pieces; otherwise the unsigned count would wrap round.
    for (uint64_t left = kFileSize; left != 0; left -= kPieceSize) {
      file->Read(piece.Span());
    }
    file->ThrowIfError();
  }

  // Like the peer, reads the source from its file and waits for the image to reach the disk.
  void Write() const {
    TestDisk source(folder / "source");
    TestDisk disk(folder / "image");
    const auto file = MountVolume(extfs::CreateExtfsDriver, disk)->Create(u"file", /*share=*/false);
    AlignedBuffer piece(kPieceSize);
    for (uint64_t done = 0; done < kFileSize; done += kPieceSize) {
      if (const Common::Error error = source.ReadSectors(done / source.GetBlockSize(), piece)) {
        throw error;
      }
      file->Write(piece.Span());
    }
    // The driver's flush comes before the sync, which can push out just what has already been
    // written to the image file.
    file->Flush();
    file->ThrowIfError();
    Run("sync image");
  }

  const TempDir folder;
};

const BenchmarkCase kRead("ext-read", [] {
  const Files files;
  files.Format();
  files.WriteWithDebugfs();
  Compare({.ours = [&] { files.Read(); },
           .peer = [&] { files.Run("debugfs -R 'dump file /dev/null' image"); },
           .peerName = "debugfs"});
});

const BenchmarkCase kWrite("ext-write", [] {
  const Files files;
  Compare({.ours = [&] { files.Write(); },
           .peer = [&] { files.WriteWithDebugfs(); },
           .peerName = "debugfs",
           .before = [&] { files.Format(); }});
});

}  // namespace
