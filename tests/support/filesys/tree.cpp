/*
 * Converts directory trees between a mounted volume, a folder of the Linux machine and a Tree
 * value in memory, and compares two such values. Reading a volume recurses through directory
 * iterators, while the host side uses one find command or one bash script. Both writers follow the
 * map's order, in which "a" comes before "a/b", so a directory exists before its entries are made.
 * The volume's objects record their errors, and ThrowIfError turns these into exceptions.
 */
#include "support/filesys/tree.h"

#include <algorithm>
#include <stdexcept>

#include "common/text.h"
#include "file/control.h"
#include "support/data.h"
#include "support/host.h"

namespace {

// Reads as many bytes as the whole file has from wherever the file stands, so it expects a file
// that was just opened.
Bytes ReadToEnd(ri_file& file) {
  Bytes content(file.Size());
  file.Read(content);
  file.ThrowIfError();
  return content;
}

// Declared ahead because the two functions call each other: one walks a directory, the other takes
// an entry and descends if it is a directory.
void ReadEntry(i_dir& directory, i_dir::iterator& entry, const std::string& prefix, Tree& tree);

void ReadDirectory(i_dir& directory, const std::string& prefix, Tree& tree) {
  const auto entry = directory.GetIterator();
  directory.ThrowIfError();
  // The iterator reports the end of the listing as an error too. EndOfFile is the normal end; any
  // other error is thrown after the loop, so that a broken listing does not pass for a short one.
  for (; !entry->HasError(); entry->Next()) {
    ReadEntry(directory, *entry, prefix, tree);
  }
  if (!entry->GetError().Is(FileError::EndOfFile)) {
    entry->ThrowIfError();
  }
}

void ReadEntry(i_dir& directory, i_dir::iterator& entry, const std::string& prefix, Tree& tree) {
  const std::string path = prefix + Utf16ToUtf8(entry.FileName());
  // Must come before the lookup below, which would quietly hand back the first entry and hide the
  // duplicate.
  if (tree.contains(path)) {
    throw std::runtime_error(path + " is listed twice");
  }
  TreeEntry& read = tree[path];
  read.kind = entry.FileType();
  entry.ThrowIfError();
  if (read.kind == EntryKind::File) {
    const auto file = directory.OpenI(&entry, /*share=*/true);
    directory.ThrowIfError();
    read.content = ReadToEnd(*file);
  } else if (read.kind == EntryKind::Directory) {
    const auto subdirectory = directory.OpenDir(&entry);
    directory.ThrowIfError();
    // The slash is added here: directory "a" with file "b" gives "a/b", and the root's empty
    // prefix keeps a leading slash out of every path.
    ReadDirectory(*subdirectory, path + "/", tree);
  } else {
    read.content = ToBytes(Utf16ToUtf8(entry.SymbolicLinkTarget()));
  }
}

// Splits the next field off the front: "a\0f\0\0" yields "a" and leaves "f\0\0". Each field must
// end in a NUL, since one character more than the field is removed.
std::string TakeField(std::string_view& listing) {
  const std::string field(listing.substr(0, listing.find('\0')));
  listing.remove_prefix(field.size() + 1);
  return field;
}

std::string DescribeMismatch(const TreeEntry& actual, const TreeEntry& expected) {
  if (actual.kind != expected.kind) {
    return "is of kind " + std::to_string(static_cast<uint32_t>(actual.kind));
  }
  // The comparison stops at the end of the shorter content, so "ab" against "abc" differs at 2,
  // the same as "abx" against "abc".
  const auto first = std::ranges::mismatch(actual.content, expected.content).in1;
  return "has " + std::to_string(actual.content.size()) + " bytes for " +
         std::to_string(expected.content.size()) + " and differs at " +
         std::to_string(first - actual.content.begin());
}

}  // namespace

TreeEntry TreeEntry::SymLink(std::string_view target) {
  return {EntryKind::FileSymLink, ToBytes(target)};
}

// The file system gets all sectors from the start to the end of the disk: 100 sectors with a start
// of 10 leave 90. The start must not exceed the sector count, as the subtraction is unsigned.
std::unique_ptr<rio_dir> MountVolume(DriverFactory factory, Fdisk::SimpleDisk& disk,
                                     uint64_t startSector) {
  auto root = MountFileSystem({factory}, disk, startSector, disk.GetSectorCount() - startSector);
  if (!root) {
    throw MakeError(FileError::Corrupted);
  }
  return root;
}

void FlushVolume(rio_dir& root) {
  DismountVolumeRequest request;
  root.IOCTL(request);
  root.ThrowIfError();
}

Bytes ReadVolumeFile(i_dir& directory, std::string_view path) {
  const auto file = directory.OpenI(Utf8ToUtf16(path), /*share=*/true);
  directory.ThrowIfError();
  return ReadToEnd(*file);
}

void WriteVolumeFile(rio_dir& directory, std::string_view path, ConstByteSpan content) {
  const auto file = directory.Create(Utf8ToUtf16(path), /*share=*/false);
  directory.ThrowIfError();
  file->Write(content);
  file->ThrowIfError();
}

Tree ReadTree(i_dir& root) {
  Tree tree;
  ReadDirectory(root, "", tree);
  return tree;
}

void WriteTree(rio_dir& root, const Tree& tree) {
  for (const auto& [path, entry] : tree) {
    if (entry.kind == EntryKind::File) {
      WriteVolumeFile(root, path, entry.content);
    } else if (entry.kind == EntryKind::Directory) {
      root.CreateDir(Utf8ToUtf16(path));
    } else {
      root.CreateSymLink(Utf8ToUtf16(path), Utf8ToUtf16(AsText(entry.content)));
    }
    // Covers CreateDir and CreateSymLink, which report through the root; WriteVolumeFile has
    // already thrown by itself.
    root.ThrowIfError();
  }
}

Tree ReadHostTree(const std::string& folder) {
  static const std::map<std::string, EntryKind> kKinds = {
      {"f", EntryKind::File},        {"d", EntryKind::Directory},
      {"l", EntryKind::FileSymLink}, {"c", EntryKind::CharacterDevice},
      {"b", EntryKind::BlockDevice}, {"p", EntryKind::Fifo},
      {"s", EntryKind::Socket}};
  // Three NUL-terminated fields for each entry: path below the folder, type letter and link
  // target. No path can contain a NUL, so names with line breaks or spaces survive. The target is
  // empty for anything but a link.
  const std::string output =
      RunChecked("find " + Quote(folder) + R"( -mindepth 1 -printf '%P\0%y\0%l\0')");
  Tree tree;
  for (std::string_view listing = output; !listing.empty();) {
    const std::string path = TakeField(listing);
    const EntryKind kind = kKinds.at(TakeField(listing));
    const std::string target = TakeField(listing);
    tree[path] = {kind,
                  kind == EntryKind::File ? ReadHostFile(folder + "/" + path) : ToBytes(target)};
  }
  return tree;
}

// Directories and links are made by one script, and the files are written after it, when their
// directories exist. Entries of other kinds are passed over.
void WriteHostTree(const std::string& folder, const Tree& tree) {
  std::string script = "set -e; mkdir -p " + Quote(folder) + "; cd " + Quote(folder) + "\n";
  for (const auto& [path, entry] : tree) {
    if (entry.kind == EntryKind::Directory) {
      script += "mkdir -p -- " + Quote(path) + "\n";
    } else if (entry.kind == EntryKind::FileSymLink) {
      script += "ln -s -- " + Quote(AsText(entry.content)) + " " + Quote(path) + "\n";
    }
  }
  const TempDir scratch;
  WriteHostFile(scratch / "script", ToBytes(script));
  RunChecked("bash " + Quote(scratch / "script"));
  for (const auto& [path, entry] : tree) {
    if (entry.kind == EntryKind::File) {
      WriteHostFile(folder + "/" + path, entry.content);
    }
  }
}

// The first pass finds missing and differing entries, the second those that only the actual tree
// has. Each difference adds at least a line break, so the text stays nonempty even when it is cut
// in the middle of a line.
std::string Differences(const Tree& actual, const Tree& expected) {
  constexpr size_t kMaxLength = 2000;
  std::string text;
  for (const auto& [path, entry] : expected) {
    if (const auto found = actual.find(path); found == actual.end()) {
      text += path + " is missing\n";
    } else if (found->second != entry) {
      text += path + " " + DescribeMismatch(found->second, entry) + "\n";
    }
  }
  for (const auto& [path, entry] : actual) {
    text += expected.contains(path) ? "" : path + " is not expected\n";
  }
  return text.substr(0, kMaxLength);
}
