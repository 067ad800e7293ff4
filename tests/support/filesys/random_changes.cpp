/*
 * Applies random operations to a mounted directory and the same operations to a model in memory.
 * Each step adds, changes, renames or removes one entry; a changed file is partly read back at
 * once, and `Expected` yields the model for comparing the whole tree. Files stay open between
 * steps in `open_`, keyed by path like the model, so whatever changes paths must close them first.
 * All choices come from one seeded generator: an added or reordered draw changes what a known seed
 * does.
 */
#include "support/filesys/random_changes.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/arithmetic.h"
#include "common/text.h"

namespace {

constexpr size_t kMaxOpenFiles = 4;
constexpr size_t kMaxParentPathLength = 400;
constexpr uint64_t kSectorSize = 512;

// The slash matters: `ab/c` is not below `a`.
bool IsBelow(const std::string& path, const std::string& directory) {
  return path.starts_with(directory + "/");
}

}  // namespace

RandomChanges::RandomChanges(const RandomChangeOptions& options, const Tree& initial)
    : options_(options), random_(options.seed) {
  for (const auto& [path, entry] : initial) {
    model_[path] = std::make_shared<TreeEntry>(entry);
  }
}

void RandomChanges::Apply(rio_dir& root, int steps) {
  try {
    for (int step = 0; step < steps; ++step) {
      Step(root);
      root.ThrowIfError();
    }
  } catch (...) {
    // The handles come from `root`, so none may stay behind on either way out, lest the caller
    // dismount it under them.
    open_.clear();
    throw;
  }
  open_.clear();
}

void RandomChanges::RemoveAll(rio_dir& root) {
  while (!model_.empty()) {
    // A directory sorts before its entries, so the last path never has any. Otherwise `Remove`
    // would leave it alone and this loop would not end. The copy outlives the key that `Remove`
    // erases.
    Remove(root, std::string(model_.rbegin()->first));
    root.ThrowIfError();
  }
}

Tree RandomChanges::Expected() const {
  Tree tree;
  for (const auto& [path, entry] : model_) {
    tree[path] = *entry;
  }
  return tree;
}

void RandomChanges::Step(rio_dir& root) {
  // Of 100 steps about 30 add, 45 change a file, 12 rename and 13 remove. At `maxEntries` the
  // share of adding goes to changing. Without a file one is added in any case, so the later picks
  // always find an entry.
  const uint64_t choice = random_.Below(100);
  const std::optional<std::string> file = Pick(EntryKind::File);
  if (!file || (choice < 30 && model_.size() < options_.maxEntries)) {
    AddEntry(root);
  } else if (choice < 75) {
    ChangeFile(root, *file);
  } else if (choice < 87) {
    Rename(root, *Pick({}));
  } else {
    Remove(root, *Pick({}));
  }
}

void RandomChanges::AddEntry(rio_dir& root) {
  const std::string path = NewPath();
  const std::u16string name = Utf8ToUtf16(path);
  const std::optional<std::string> existing = Pick(EntryKind::File);
  const uint64_t choice = random_.Below(10);
  if (choice < 2) {
    root.CreateDir(name);
    model_[path] = std::make_shared<TreeEntry>(TreeEntry::Directory());
  } else if (choice == 2 && options_.hardLinks && existing) {
    root.CreateHardLink(name, Utf8ToUtf16(*existing));
    // Both names share one model entry, so a write through either shows under both.
    model_[path] = model_[*existing];
  } else if (choice == 3 && options_.symLinks) {
    const std::string target = "to/" + std::string(random_.Between(1, 120), 't');
    root.CreateSymLink(name, Utf8ToUtf16(target));
    model_[path] = std::make_shared<TreeEntry>(TreeEntry::SymLink(target));
  } else {
    WriteVolumeFile(root, path, {});
    model_[path] = std::make_shared<TreeEntry>();
    ChangeFile(root, path);
  }
}

void RandomChanges::ChangeFile(rio_dir& root, const std::string& path) {
  // Up to four files stay open across steps; a random one makes way for a fifth. They are opened
  // shared, as two hard links of one file may be open together.
  if (!open_.contains(path)) {
    if (open_.size() == kMaxOpenFiles) {
      open_.erase(std::next(open_.begin(), random_.Below(kMaxOpenFiles)));
    }
    open_[path] = root.OpenIO(Utf8ToUtf16(path), /*share=*/true);
    root.ThrowIfError();
  }
  rio_file& file = *open_[path];
  Bytes& content = model_[path]->content;
  // Without the inner `min` the difference would wrap once the total exceeds the maximum, as it
  // may with a large initial tree or a growing file that has several names. With no room left, a
  // file can still be overwritten or cut, but not grow.
  const uint64_t room = options_.maxTotalBytes - std::min(TotalBytes(), options_.maxTotalBytes);
  const uint64_t limit = std::min(options_.maxFileSize, content.size() + room);
  if (random_.Below(4) == 0) {
    // May also lengthen the file; the model then expects zeros in the new part.
    content.resize(Amount(limit));
    file.Truncate(content.size());
    // A driver may hold on to the space given up until then.
    file.Flush();
  } else {
    Write(file, content, limit);
  }
  file.ThrowIfError();
  Verify(file, content, path);
}

void RandomChanges::Write(rio_file& file, Bytes& content, uint64_t limit) {
  // One time in three at the end of the file. The offset never exceeds `limit`, so the subtraction
  // below cannot wrap. An offset past the end leaves a gap that must read as zeros.
  const uint64_t offset =
      random_.Below(3) == 0 ? std::min<uint64_t>(content.size(), limit) : Amount(limit);
  const uint64_t length = Amount(limit - offset);
  if (length == 0) {
    return;
  }
  // Drivers go past their cache only where memory and file are aligned alike.
  AlignedBuffer memory(length + kSectorSize);
  // Mostly the offset's place in its sector: 1000 gives 488. Otherwise any shift below 512, for
  // which the buffer has a spare sector.
  const uint64_t shift = random_.Below(3) == 0 ? random_.Below(kSectorSize) : offset % kSectorSize;
  const ByteSpan data = memory.Span().subspan(shift, length);
  random_.Fill(data);
  file.Seek(static_cast<int64_t>(offset));
  file.Write(data);
  content.resize(std::max<uint64_t>(content.size(), offset + length));
  CopyBytes(ByteSpan(content).subspan(offset), data);
}

void RandomChanges::Verify(rio_file& file, const Bytes& content, const std::string& path) {
  const uint64_t offset = Amount(content.size());
  const uint64_t length = Amount(content.size() - offset);
  AlignedBuffer memory(length + 1);
  // The spare byte allows an odd address as well as an aligned one.
  const ByteSpan read = memory.Span().subspan(random_.Below(2), length);
  file.Seek(static_cast<int64_t>(offset));
  file.Read(read);
  file.ThrowIfError();
  if (file.Size() != content.size() ||
      !EqualBytes(read, ConstByteSpan(content).subspan(offset, length))) {
    throw std::runtime_error(path + " differs from the model in its size or in the " +
                             std::to_string(length) + " bytes at " + std::to_string(offset));
  }
}

void RandomChanges::Rename(rio_dir& root, const std::string& path) {
  const std::string target = NewPath();
  // A directory cannot move into itself. Such a step does nothing.
  if (IsBelow(target, path) || (!options_.renameTrees && HasEntries(path))) {
    return;
  }
  open_.clear();
  root.Rename(Utf8ToUtf16(path), Utf8ToUtf16(target));
  Paths renamed;
  for (const auto& [old, entry] : model_) {
    // Renaming `a` to `d/b` turns `a/x` into `d/b/x`. Keys of a map cannot change in place, so it
    // is built anew.
    renamed[old == path || IsBelow(old, path) ? target + old.substr(path.size()) : old] = entry;
  }
  model_ = std::move(renamed);
}

// Leaves a directory that has entries alone.
void RandomChanges::Remove(rio_dir& root, const std::string& path) {
  if (HasEntries(path)) {
    return;
  }
  // Closes every file, because this one may be open under another of its hard links.
  open_.clear();
  if (model_[path]->kind == EntryKind::Directory) {
    root.RemoveDir(Utf8ToUtf16(path));
  } else {
    root.Remove(Utf8ToUtf16(path));
  }
  model_.erase(path);
}

// Without a kind any entry will do. The path is returned as a copy, which stays valid when the
// model changes.
std::optional<std::string> RandomChanges::Pick(std::optional<EntryKind> kind) {
  std::vector<const std::string*> paths;
  for (const auto& [path, entry] : model_) {
    if (!kind || entry->kind == kind) {
      paths.push_back(&path);
    }
  }
  return paths.empty() ? std::nullopt : std::optional(*paths[random_.Below(paths.size())]);
}

bool RandomChanges::HasEntries(const std::string& path) const {
  // Searches with the slash because `a b` and `a-b` sort between `a` and `a/x`; the next key after
  // `a` need not be its child.
  const auto child = model_.lower_bound(path + "/");
  return child != model_.end() && IsBelow(child->first, path);
}

// A serial number keeps names apart however a file system folds them. The letters come first, so
// that names share their beginnings and arrive in no order.
std::string RandomChanges::NewPath() {
  static constexpr std::u16string_view kLetters = u"abAB_ -.+\u4E2D\u05D0";
  // The first nine letters are ASCII. A name starts with one of the first four, never with a space
  // or dot.
  static constexpr size_t kAsciiLetters = 9;
  const std::u16string serial = u"_" + FormatDecimal(++names_);
  std::u16string name(1, kLetters[random_.Below(4)]);
  // A name that is not plain ASCII is never one of eight letters, whose case tools may change.
  const bool isShort = random_.Below(3) == 0;
  // Ten units are kept back for the underscore, the serial number and `.DAT`, which suffices up to
  // serial 99,999. A maximum of 255 gives lengths from 10 to 245; maxima below 20 count as 20.
  const size_t length =
      isShort ? 1 : random_.Between(10, std::max<size_t>(options_.maxNameLength, 20) - 10);
  while (name.size() < length) {
    name += kLetters[random_.Below(options_.foreignNames ? kLetters.size() : kAsciiLetters)];
  }
  name += serial + (random_.Below(2) == 0 ? u".DAT" : u"");

  const std::optional<std::string> parent = Pick(EntryKind::Directory);
  const bool inRoot = !parent || parent->size() > kMaxParentPathLength || random_.Below(5) == 0;
  return (inRoot ? "" : *parent + "/") + Utf16ToUtf8(name);
}

// From 0 to `limit`: often small, often whole sectors or pages.
uint64_t RandomChanges::Amount(uint64_t limit) {
  // No case exceeds `limit`, since aligning only rounds down; callers subtract the result from it.
  switch (random_.Below(4)) {
    case 0:
      return random_.Between(0, std::min<uint64_t>(limit, 1500));
    case 1:
      return AlignDown(random_.Between(0, limit), random_.Below(2) == 0 ? kSectorSize : 4 * kKiB);
    default:
      return random_.Between(0, limit);
  }
}

uint64_t RandomChanges::TotalBytes() const {
  uint64_t total = 0;
  for (const auto& [path, entry] : model_) {
    // A file with two hard links counts twice.
    total += entry->content.size();
  }
  return total;
}
