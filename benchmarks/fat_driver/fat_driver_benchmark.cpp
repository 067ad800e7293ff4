/*
 * Times reading and writing a 256 MiB file on a FAT32 image through our driver, beside mtools. A
 * case makes one Files, whose folder holds the source and the image. Reading fills the image once,
 * with mcopy, and then repeats the read; writing formats before each run, so both sides create the
 * file on an empty volume.
 */
#include "file/filesys/fat/fat_driver.h"
#include "harness/benchmark.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/filesys/tree.h"
#include "support/host.h"

namespace {

constexpr uint64_t kFileSize = 256 * kMiB;
constexpr uint64_t kBlockSize = 256 * kKiB;

// A FAT32 image, and beside it the file that goes into it.
struct Files {
  Files() { WriteHostFile(source, RandomBytes(kFileSize)); }

  // With -C mkfs.fat creates the image and refuses one that exists, hence the rm. The size is in
  // KiB: 524288 of them are 512 MiB, twice the file.
  void Format() const {
    RunChecked("rm -f " + Quote(image) + "; mkfs.fat -C -F 32 " + Quote(image) + " 524288");
  }
  void Mtools(const std::string& tool, const std::string& arguments) const {
    RunChecked("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + Quote(image) + " " + arguments);
  }
  void CopyInWithMtools() const { Mtools("mcopy", Quote(source) + " ::/file"); }

  void Read() const {
    TestDisk disk(image);
    const auto file = MountVolume(CreateFATDriver, disk)->OpenI(u"file", /*share=*/false);
    AlignedBuffer block(kBlockSize);
    for (uint64_t offset = 0; offset < kFileSize; offset += kBlockSize) {
      file->Read(block.Span());
    }
    file->ThrowIfError();
  }

  // Reads the source from its file, as the peer must.
  void Write() const {
    TestDisk input(source);
    TestDisk disk(image);
    const auto file = MountVolume(CreateFATDriver, disk)->Create(u"file", /*share=*/false);
    AlignedBuffer block(kBlockSize);
    for (uint64_t offset = 0; offset < kFileSize; offset += kBlockSize) {
      // ReadSectors counts in sectors: with 512-byte ones the second block, at 262144, starts at
      // sector 512.
      if (const Common::Error error =
              input.ReadSectors(offset / input.GetBlockSize(), block.Span())) {
        throw error;
      }
      file->Write(block.Span());
    }
    file->Flush();
    file->ThrowIfError();
  }

  // Declared first because the two paths below are built from it.
  const TempDir folder;
  const std::string source = folder / "source";
  const std::string image = folder / "image";
};

const BenchmarkCase kRead("fat-read", [] {
  const Files files;
  files.Format();
  files.CopyInWithMtools();
  Compare({.ours = [&] { files.Read(); },
           .peer = [&] { files.Mtools("mtype", "::/file >/dev/null"); },
           .peerName = "mtype"});
});

const BenchmarkCase kWrite("fat-write", [] {
  const Files files;
  Compare({.ours = [&] { files.Write(); },
           .peer = [&] { files.CopyInWithMtools(); },
           .peerName = "mcopy",
           .before = [&] { files.Format(); }});
});

}  // namespace
