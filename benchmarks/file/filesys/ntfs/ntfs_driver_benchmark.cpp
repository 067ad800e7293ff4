/*
 * Times reading a 1 GiB file, writing it and creating 50,000 empty files on an NTFS image, beside
 * ntfscat, ntfscp and wimapply. Scratch owns the folder with the image and runs the commands
 * there. ReadFile, CopyIn and CreateFiles do our side's work on a mounted root, through WithVolume
 * when reading and ChangeVolume when writing. Both writing cases format before each run and add dd
 * as a limit.
 */
#include <cstdio>

#include "file/filesys/ntfs/ntfs_driver.h"
#include "harness/benchmark.h"
#include "harness/limits.h"
#include "support/disk/test_disk.h"
#include "support/filesys/tree.h"
#include "support/host.h"

namespace {

constexpr uint64_t kFileSize = kGiB;
constexpr uint64_t kTransferSize = kMiB;
constexpr int kFileCount = 50'000;

class Scratch {
 public:
  std::string Path(std::string_view name) const { return folder_ / name; }
  std::string Image() const { return Path("image"); }
  std::string Source() const { return folder_ / "source"; }
  void Run(const std::string& command) const {
    RunChecked("cd " + Quote(folder_.Path()) + " && " + command);
  }
  // The image is sparse and new each time, so no blocks of an earlier run remain. Its 1200 MiB
  // leave room for the 1 GiB file; -F makes mkntfs accept a plain file.
  void Format() const { Run("rm -f image && truncate -s 1200M image && mkntfs -F -Q -q image"); }
  // The limit of a case that changes `bytes` of the image: dd writing as many over the fresh
  // image in one stretch, read from `source`, with one fsync at the end like ours.
  void WriteWithDd(const std::string& source, uint64_t bytes) const {
    // With count_bytes a total that is no multiple of 1 MiB is still copied exactly; notrunc keeps
    // the rest of the image.
    Run("dd if=" + source + " of=image bs=1M iflag=count_bytes count=" + std::to_string(bytes) +
        " conv=notrunc,fsync status=none");
  }
  void MakeSource() const {
    // The sync keeps the source's own writeback out of the timed runs.
    Run("head -c " + std::to_string(kFileSize) + " /dev/urandom >source && sync source");
  }

  // Mounts the image for `work` and flushes it afterwards.
  void WithVolume(const std::function<void(rio_dir&)>& work) const {
    TestDisk disk(Image());
    const auto root = MountVolume(ntfs::CreateNTFSDriver, disk);
    work(*root);
    // Runs while the volume is still mounted, and is skipped if `work` throws.
    FlushVolume(*root);
  }

  // The peers that write end with an fsync of the image, so our time includes one too.
  void ChangeVolume(const std::function<void(rio_dir&)>& work) const {
    WithVolume(work);
    Run("sync image");
  }

 private:
  TempDir folder_;
};

void ReadFile(rio_dir& root) {
  const auto file = root.OpenI(u"file", /*share=*/true);
  // Checks the root for a failed open before `file` is used.
  root.ThrowIfError();
  AlignedBuffer buffer(kTransferSize);
  for (uint64_t done = 0; done < kFileSize; done += buffer.size())
    file->Read(buffer.Span());
  file->ThrowIfError();
}

// Like the peer, it reads what it writes from a file of the host.
void CopyIn(const std::string& path, rio_dir& root) {
  TestDisk source(path);
  const auto file = root.Create(u"file", /*share=*/false);
  root.ThrowIfError();
  AlignedBuffer buffer(kTransferSize);
  for (uint64_t done = 0; done < kFileSize; done += buffer.size()) {
    if (const auto error = source.ReadSectors(done / source.GetBlockSize(), buffer.Span()))
      throw error;
    file->Write(buffer.Span());
  }
  file->ThrowIfError();
}

void CreateFiles(rio_dir& root) {
  root.CreateDir(u"many");
  // Counts from 1, as seq does for the peer, so both sides create the same names, many/file1 to
  // many/file50000.
  for (int i = 1; i <= kFileCount; ++i)
    WriteVolumeFile(root, "many/file" + std::to_string(i), {});
}

const BenchmarkCase kRead("ntfs-read", [] {
  const Scratch scratch;
  scratch.Format();
  scratch.MakeSource();
  scratch.Run("ntfscp image source file && rm source");
  Compare({.ours = [&] { scratch.WithVolume(ReadFile); },
           .peer = [&] { scratch.Run("ntfscat image file >/dev/null"); },
           .peerName = "ntfscat"});
});

const BenchmarkCase kWrite("ntfs-write", [] {
  const Scratch scratch;
  scratch.MakeSource();
  Compare(
      {.ours =
           [&] { scratch.ChangeVolume([&](rio_dir& root) { CopyIn(scratch.Source(), root); }); },
       .peer = [&] { scratch.Run("ntfscp image source file"); },
       .peerName = "ntfscp",
       .before = [&] { scratch.Format(); },
       .runs = 3,
       .limit = [&] { scratch.WriteWithDd("source", kFileSize); },
       .limitName = "dd of the file"});
});

const BenchmarkCase kCreate("ntfs-create", [] {
  const Scratch scratch;
  // The peer's tree is captured into one WIM beforehand, so its runs do not include making the
  // files on the host.
  scratch.Run("mkdir -p tree/many && seq -f tree/many/file%.0f " + std::to_string(kFileCount) +
              " | xargs touch && wimcapture tree tree.wim >/dev/null && rm -r tree");
  scratch.Format();
  // The copy must be taken before our files are created: the bytes in which the two images then
  // differ are what the limit's dd writes.
  scratch.Run("cp image formatted");
  scratch.ChangeVolume(CreateFiles);
  const uint64_t changed = ChangedBytes(scratch.Path("formatted"), scratch.Image());
  std::printf("ntfs-create: our files change %llu bytes of the image\n",
              static_cast<unsigned long long>(changed));
  scratch.Run("rm formatted");
  Compare({.ours = [&] { scratch.ChangeVolume(CreateFiles); },
           .peer = [&] { scratch.Run("wimapply tree.wim 1 image >/dev/null"); },
           .peerName = "wimapply",
           .before = [&] { scratch.Format(); },
           .limit = [&] { scratch.WriteWithDd("/dev/zero", changed); },
           .limitName = "dd of the changes"});
});

}  // namespace
