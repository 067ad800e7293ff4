#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/data.h"
#include "support/filesys/tree.h"

struct RandomChangeOptions {
  uint64_t seed = 1;
  uint64_t maxFileSize = 256 * kKiB;
  // Bounds on the tree, which the volume must have room for.
  uint64_t maxTotalBytes = 4 * kMiB;
  size_t maxEntries = 150;
  size_t maxNameLength = 40;
  bool hardLinks = false;
  bool symLinks = false;
  // Without it, only files and empty directories are renamed.
  bool renameTrees = true;
  // Adds letters outside ASCII that have neither a second case nor a decomposition.
  bool foreignNames = true;
};

// Makes seeded changes to a volume and to a model in memory: create, write, truncate, rename,
// link and remove, with some files kept open meanwhile. A failed change throws the volume's error,
// a read that differs from the model std::runtime_error.
class RandomChanges {
 public:
  // `initial` is what the volume holds already.
  explicit RandomChanges(const RandomChangeOptions& options, const Tree& initial = {});

  // May be called again after a remount. Leaves no file open.
  void Apply(rio_dir& root, int steps);

  // Removes every entry of the model.
  void RemoveAll(rio_dir& root);

  Tree Expected() const;

 private:
  using Paths = std::map<std::string, std::shared_ptr<TreeEntry>>;  // Hard links share an entry.

  void Step(rio_dir& root);
  void AddEntry(rio_dir& root);
  void ChangeFile(rio_dir& root, const std::string& path);
  void Write(rio_file& file, Bytes& content, uint64_t limit);
  void Verify(rio_file& file, const Bytes& content, const std::string& path);
  void Rename(rio_dir& root, const std::string& path);
  void Remove(rio_dir& root, const std::string& path);

  std::optional<std::string> Pick(std::optional<EntryKind> kind);
  bool HasEntries(const std::string& path) const;
  std::string NewPath();
  uint64_t Amount(uint64_t limit);
  uint64_t TotalBytes() const;

  const RandomChangeOptions options_;
  TestRandom random_;
  Paths model_;
  std::map<std::string, std::unique_ptr<rio_file>> open_;
  uint64_t names_ = 0;
};
