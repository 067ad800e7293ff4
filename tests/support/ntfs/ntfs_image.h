// NTFS volumes that independent tools make, fill and judge, without mounting them.
// A tool that fails or is missing throws std::runtime_error with its output.
//
// Paths on a volume and in a tree are UTF-8 and begin with a slash: "/dir/file".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "support/host.h"

// Files that NtfsImage::Apply copies to a volume. Missing parents are created.
class NtfsTree {
 public:
  enum class Kind { Directory, File, HardLink, SymbolicLink };
  struct Entry {
    Kind kind = Kind::File;
    Bytes content;       // Of a file or a hard link.
    std::string target;  // Of a link.
  };

  // A large directory "/many", a file "/links/data" with 40 further names of 200 characters (a
  // non-resident attribute list), a symbolic link "/link", files "/sizes/N" of awkward sizes and
  // "/sparse", whose 4 KiB blocks alternate between holes and data (a $DATA in several pieces).
  void AddSample(size_t manyFiles = 1500, bool withSymbolicLink = true);

  void AddDirectory(const std::string& path);
  // Aligned 4 KiB blocks of zeros become holes.
  void AddFile(const std::string& path, Bytes content);
  void AddHardLink(const std::string& path, const std::string& existing);
  void AddSymbolicLink(const std::string& path, const std::string& target);

  // Everything but the root, by path.
  const std::map<std::string, Entry>& Entries() const { return entries_; }
  // Creates the files below an existing folder of the host.
  void WriteTo(const std::string& folder) const;

 private:
  void Add(const std::string& path, Entry entry);

  std::map<std::string, Entry> entries_;
};

struct NtfsGeometry {
  uint32_t sectorSize = 512;
  uint32_t clusterSize = 4096;
  uint64_t bytes = 64 * kMiB;
  bool compressed = false;  // Files that CopyIn creates are LZNT1-compressed. Clusters up to 4096.
};

// A volume in a temporary image file.
class NtfsImage {
 public:
  // For each path its attributes, short name, descriptor, times and the size and hash of every
  // stream. Metafiles are left out.
  using Manifest = std::map<std::string, std::string>;

  // A new, empty volume labelled "TEST".
  explicit NtfsImage(const NtfsGeometry& geometry = {});
  // A copy of an existing volume.
  explicit NtfsImage(ConstByteSpan volume);

  const std::string& Path() const { return path_; }
  Bytes Contents() const;

  void Apply(const NtfsTree& tree);
  // Creates or overwrites a file, or a named stream of an existing one.
  void CopyIn(const std::string& path, ConstByteSpan content, const std::string& stream = "");
  // Frees the clusters of a file.
  void Truncate(const std::string& path);

  // Finds the name through the indexes, as a driver would, so it also tests their order.
  Bytes Cat(const std::string& path, const std::string& stream = "") const;
  // By a second implementation, which reads compression units of any size.
  Bytes CatWithSleuthKit(const std::string& path) const;
  uint64_t RecordNumber(const std::string& path) const;
  uint64_t FreeClusters() const;
  // Throws on a dangling index entry or a wrong sequence number.
  Manifest ReadManifest() const;

  // What is wrong with the volume, or nothing: lost clusters, used ones marked free, a bad mirror,
  // a bad backup boot sector (the image's last sector) and, from version 3.0 on, a bad $Secure.
  // Neither the MFT bitmap nor the order of indexes is covered.
  std::string FindDamage() const;

 private:
  std::string OnImage(const std::string& tool, const std::string& arguments = "") const;

  TempDir folder_;
  std::string path_ = folder_ / "volume.img";
};
