/*
 * Times listing and reading an HFS+ volume through our driver, beside the tools fls and icat. An
 * Image formats a volume in its own folder, and the case fills it with our driver inside WithRoot
 * before the timing starts. Our timed runs mount that same image afresh and list or read it.
 */
#include <stdexcept>
#include <string>

#include "common/text.h"
#include "file/filesys/hfsplus/driver.h"
#include "harness/benchmark.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/filesys/tree.h"
#include "support/host.h"

namespace {

class Image {
 public:
  Image() {
    RunChecked(Quote(SourcePath("tests/oracle/hfsplus_format.py")) + " " + Quote(path_) +
               " --size 335544320 --clump 1048576");
  }

  // The mounted root is a temporary that lives until `work` returns, so `work` must not keep the
  // reference. The disk is declared earlier and outlives it.
  void WithRoot(const std::function<void(rio_dir&)>& work) const {
    TestDisk disk(path_);
    work(*MountVolume(hfsplus::CreateHFSPlusDriver, disk));
  }

  void RunPeer(const std::string& tool, const std::string& inode = {}) const {
    RunChecked(tool + " -f hfs " + Quote(path_) + " " + inode + " >/dev/null");
  }

 private:
  const TempDir folder_;
  const std::string path_ = folder_ / "image";
};

// Counts the named entries with a nonzero inode, going down into folders. An iterator's error is
// what ends the loop, so a caller can tell an early stop from the total alone.
uint64_t CountEntries(i_dir& directory) {
  uint64_t count = 0;
  for (const auto entry = directory.GetIterator(); !entry->HasError(); entry->Next()) {
    count += !entry->FileName().empty() && entry->InodeId() != 0 ? 1 : 0;
    if (entry->FileType() == EntryKind::Directory) {
      count += CountEntries(*directory.OpenDir(entry.get()));
    }
  }
  return count;
}

const BenchmarkCase kList("hfsplus-list", [] {
  const Image image;
  image.WithRoot([](rio_dir& root) {
    for (int folder = 0; folder < 100; ++folder) {
      const std::string name = "folder " + std::to_string(folder);
      root.CreateDir(Utf8ToUtf16(name));
      for (int file = 0; file < 999; ++file) {
        WriteVolumeFile(root, name + "/file " + std::to_string(file), {});
      }
    }
  });
  const auto list = [](rio_dir& root) {
    // 100 folders with 999 files each give 100 + 99,900 entries.
    if (CountEntries(root) != 100'000) {
      throw std::runtime_error("the listing is incomplete");
    }
  };
  Compare({.ours = [&] { image.WithRoot(list); },
           .peer = [&] { image.RunPeer("fls -r"); },
           .peerName = "fls -r"});
});

const BenchmarkCase kRead("hfsplus-read", [] {
  constexpr uint64_t kSize = 256 * kMiB;
  const Image image;
  std::string inode;
  image.WithRoot([&](rio_dir& root) {
    WriteVolumeFile(root, "file", RandomBytes(kSize));
    // The peer finds the file by its inode number, not its name.
    inode = std::to_string(root.GetIterator(u"file")->InodeId());
  });
  const auto read = [](rio_dir& root) {
    const auto file = root.OpenI(u"file", /*share=*/true);
    AlignedBuffer buffer(kMiB);
    for (uint64_t done = 0; done < kSize; done += buffer.size()) {
      file->Read(buffer.Span());
    }
    file->ThrowIfError();
  };
  Compare({.ours = [&] { image.WithRoot(read); },
           .peer = [&] { image.RunPeer("icat", inode); },
           .peerName = "icat"});
});

}  // namespace
