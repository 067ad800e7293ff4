/*
 * Formats an image in a temporary folder and lets the driver and the e2fsprogs tools take turns on
 * it. Root mounts on demand, and the methods that run a tool unmount first, so the next Root reads
 * what the tool left behind. Files opened through Root should be closed before a tool runs.
 */
#include "file/filesys/extfs/ext_volume.h"

#include "file/filesys/extfs/extfs_driver.h"
#include "resizer/fsnone/no_fs_processor.h"

namespace {

// The tools may live in directories that are not on a user's PATH. UTC keeps the times that
// debugfs prints the same on every machine.
const std::string kTools = "export PATH=$PATH:/usr/sbin:/sbin TZ=UTC; ";

Tree WithoutLostAndFound(Tree tree) {
  tree.erase("lost+found");
  return tree;
}

}  // namespace

ExtVolume::ExtVolume(const std::string& options, const Tree& tree, uint64_t size) {
  resizer::RegisterNoFSProcessor();
  WriteHostTree(folder_ / "tree", tree);
  // The filler makes blocks show up that were never initialized; nodiscard and the lazy inode
  // tables below leave it in place.
  WriteHostFile(image_, Bytes(size, 0xAA));
  RunChecked(kTools + "mke2fs -q -F -b 1024 -L label -E nodiscard,lazy_itable_init=1 " + options +
             " -d " + Quote(folder_ / "tree") + " " + Quote(image_));
  disk_ = std::make_unique<TestDisk>(image_);
}

rio_dir& ExtVolume::Root() {
  if (!root_) {
    root_ = MountVolume(extfs::CreateExtfsDriver, *disk_);
  }
  return *root_;
}

void ExtVolume::Unmount() {
  root_.reset();
}

std::unique_ptr<rio_file> ExtVolume::Open(std::u16string_view path) {
  auto file = Root().OpenIO(path, /*share=*/true);
  Root().ThrowIfError();
  return file;
}

std::unique_ptr<i_dir::iterator> ExtVolume::Entry(std::u16string_view name) {
  auto entry = Root().GetIterator(name);
  Root().ThrowIfError();
  return entry;
}

std::string ExtVolume::Debugfs(const std::string& commands) {
  Unmount();
  PutHostFile("commands", ToBytes(commands + "\n"));
  return RunChecked(kTools + "cd " + Quote(folder_.Path()) + "; debugfs -w -f commands image 2>&1");
}

void ExtVolume::PutHostFile(const std::string& name, ConstByteSpan content) const {
  WriteHostFile(folder_ / name, content);
}

std::string ExtVolume::Complaints() {
  Unmount();
  // Half-empty extent nodes are sound. Some faults, such as wrong totals, only raise a question.
  const ToolResult result =
      RunTool(kTools + "e2fsck -fn -E no_optimize_extents " + Quote(image_) + " 2>&1");
  // The exit code alone is not enough, so a question mark anywhere in the output counts as a
  // complaint too.
  const bool sound = result.exitCode == 0 && result.output.find('?') == std::string::npos;
  return sound ? "" : result.output.substr(0, 2000);
}

void ExtVolume::Repair() {
  Unmount();
  // e2fsck exits with 1 when it changed the volume and had success, so 1 is accepted like 0.
  RunChecked(kTools + "e2fsck -fyD " + Quote(image_) + " || [ $? = 1 ]");
}

Tree ExtVolume::ReadWithDriver() {
  return WithoutLostAndFound(ReadTree(Root()));
}

Tree ExtVolume::ReadWithDebugfs() {
  const TempDir out;
  Debugfs("rdump / " + out.Path());
  return WithoutLostAndFound(ReadHostTree(out.Path()));
}

void WriteAt(rio_file& file, uint64_t offset, ConstByteSpan data) {
  file.Seek(offset);
  file.Write(data);
  file.ThrowIfError();
}

Bytes ReadAt(rio_file& file, uint64_t offset, uint64_t size) {
  Bytes data(size);
  file.Seek(offset);
  file.Read(data);
  file.ThrowIfError();
  return data;
}
