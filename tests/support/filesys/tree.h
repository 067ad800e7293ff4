// The contents of a directory tree as a value, for comparing a mounted volume with a model or with
// what a tool extracted. Failures of a volume are thrown as its Common::Error.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "fdisk/ver2/simple_disk.h"
#include "file/filesys/mount_handler.h"

struct TreeEntry {
  static TreeEntry File(Bytes content) { return {EntryKind::File, std::move(content)}; }
  static TreeEntry Directory() { return {EntryKind::Directory}; }
  static TreeEntry SymLink(std::string_view target);

  bool operator==(const TreeEntry&) const = default;

  EntryKind kind = EntryKind::File;
  Bytes content;  // Of a symbolic link, its target in UTF-8.
};

// By path in UTF-8, as "dir/file". Every directory has an entry of its own; the root has none.
using Tree = std::map<std::string, TreeEntry>;

// The root of the file system that fills the disk from `startSector` on, through one driver alone.
// Throws FileError::Corrupted when the driver refuses it.
std::unique_ptr<rio_dir> MountVolume(DriverFactory factory, Fdisk::SimpleDisk& disk,
                                     uint64_t startSector = 0);

// Sends "DMNT", which writes back all that the driver holds.
void FlushVolume(rio_dir& root);

Bytes ReadVolumeFile(i_dir& directory, std::string_view path);
void WriteVolumeFile(rio_dir& directory, std::string_view path, ConstByteSpan content);

Tree ReadTree(i_dir& root);
void WriteTree(rio_dir& root, const Tree& tree);

Tree ReadHostTree(const std::string& folder);
// Creates the folder if it is absent.
void WriteHostTree(const std::string& folder, const Tree& tree);

// Empty for equal trees, else the first few differences: EXPECT_EQ(Differences(a, b), "").
std::string Differences(const Tree& actual, const Tree& expected);
