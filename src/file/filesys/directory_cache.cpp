// The directory and path caches, and the operations that change what paths mean.

#include <algorithm>

#include "common/scope_exit.h"
#include "file/filesys/driver_path.h"
#include "file/filesys/objects.h"

namespace {

constexpr size_t kMaxCachedDirectories = 8;
constexpr size_t kMaxCachedPaths = 256;
constexpr uint64_t kRootId = 0;

using DirectoryObject = FileSystemDriver::DirectoryObject;

bool IsRoot(std::u16string_view path) {
  return path.size() <= kRootPath.size();
}

// The key with one more component than its first `length` characters.
std::u16string_view LongerPrefix(std::u16string_view key, size_t length) {
  return key.substr(0, key.find(u'/', length + 1));
}

bool IsSubdirectory(DirectoryObject& parent, std::u16string_view name) {
  const auto entry = parent.GetIterator(name);
  return entry && entry->FileType() >= EntryKind::Directory;
}

}  // namespace

DirectoryObject& FileSystemDriver::GetDirectory(uint64_t id) {
  auto cached = directories_.find(id);
  if (cached == directories_.end()) {
    cached = directories_.emplace(id, OpenDir(id)).first;
    cached->second->cacheKey_ = id;
  }
  directoriesByAge_.MakeNewest(*cached->second);
  return *cached->second;
}

DirectoryObject& FileSystemDriver::FindDirectory(std::u16string_view path) {
  const std::u16string key = PathKey(path);
  uint64_t id = kRootId;
  std::u16string_view known = key;
  while (!known.empty()) {
    if (const auto cached = pathCache_.find(known); cached != pathCache_.end()) {
      id = cached->second;
      break;
    }
    const size_t slash = known.rfind(u'/');
    known = known.substr(0, slash == known.npos ? 0 : slash);
  }
  while (known.size() < key.size()) {
    known = LongerPrefix(key, known.size());
    id = ResolveComponent(id, known);
  }

  DirectoryObject& directory = GetDirectory(id);
  if (pathCache_.size() > kMaxCachedPaths) {
    pathCache_.clear();
  }
  TrimDirectoryCache(directory);
  return directory;
}

// Keys keep the case of the path as given: a folder that another system wrote may hold names that
// differ only in case, and each leads to its own entry.
std::u16string FileSystemDriver::PathKey(std::u16string_view path) {
  return std::u16string(IsRoot(path) ? u"" : path.substr(kRootPath.size()));
}

// The id that a key stands for, given the id of the directory that holds its last component.
uint64_t FileSystemDriver::ResolveComponent(uint64_t parentId, std::u16string_view key) {
  if (const auto cached = pathCache_.find(key); cached != pathCache_.end()) {
    return cached->second;
  }
  const uint64_t id = GetDirectory(parentId).FindSubdir(key.substr(key.rfind(u'/') + 1));
  pathCache_.emplace(key, id);
  return id;
}

bool FileSystemDriver::PathLeadsThrough(std::u16string_view path, uint64_t id) {
  const std::u16string key = PathKey(path);
  uint64_t current = kRootId;
  for (std::u16string_view prefix; prefix.size() < key.size();) {
    prefix = LongerPrefix(key, prefix.size());
    current = ResolveComponent(current, prefix);
    if (current == id) {
      return true;
    }
  }
  return false;
}

void FileSystemDriver::TrimDirectoryCache(DirectoryObject& keep) {
  const Pin<DirectoryObject> pin(keep);
  DirectoryObject* next = directoriesByAge_.Oldest();
  while (next != nullptr && directories_.size() > kMaxCachedDirectories) {
    const DirectoryObject& directory = *next;
    next = directoriesByAge_.NewerThan(directory);
    if (directory.References() == 0) {
      directories_.extract(directory.cacheKey_);
    }
  }
}

void FileSystemDriver::ClearDirectoryCache() {
  // Unpinned objects go first, since they may hold pins on the others.
  while (!directories_.empty()) {
    const auto unpinned = std::ranges::find_if(
        directories_, [](const auto& entry) { return entry.second->References() == 0; });
    directories_.extract(unpinned != directories_.end() ? unpinned : directories_.begin());
  }
}

void FileSystemDriver::CreateHardLink(std::u16string_view linkPath,
                                      std::u16string_view existingPath) {
  const SplitPath link(linkPath);
  const SplitPath existing(existingPath);
  const auto lock = LockObjects();
  const Pin<DirectoryObject> linkParent(FindDirectory(link.parent));
  const Pin<DirectoryObject> existingParent(FindDirectory(existing.parent));
  linkParent->CreateHardLink(link.leaf, *existingParent, existing.leaf);
}

void FileSystemDriver::CreateSymLink(std::u16string_view linkPath, std::u16string_view target) {
  const SplitPath link(linkPath);
  const auto lock = LockObjects();
  const Pin<DirectoryObject> parent(FindDirectory(link.parent));
  parent->CreateSymLink(link.leaf, target);
}

void FileSystemDriver::RemoveDir(std::u16string_view path) {
  if (IsRoot(path)) {
    throw MakeError(FileError::Remove);
  }
  const auto lock = LockObjects();
  DirectoryObject& directory = FindDirectory(path);
  if (directory.References() != 0 || directory.GetIterator()) {
    throw MakeError(FileError::Remove);
  }
  std::erase_if(pathCache_, [&](const auto& entry) { return entry.second == directory.cacheKey_; });
  directories_.extract(directory.cacheKey_);

  const SplitPath split(path);
  FindDirectory(split.parent).RemoveDir(split.leaf);
}

void FileSystemDriver::Rename(std::u16string_view oldPath, std::u16string_view newPath) {
  if (IsRoot(oldPath) || IsRoot(newPath)) {
    throw MakeError(FileError::Rename);
  }
  const SplitPath from(oldPath);
  const SplitPath to(newPath);
  const auto lock = LockObjects();
  const ScopeExit forgetPaths([&] { ClearPathCache(); });
  const Pin<DirectoryObject> oldParent(FindDirectory(from.parent));
  const Pin<DirectoryObject> newParent(FindDirectory(to.parent));
  if (oldParent.get() != newParent.get() && !IsRoot(to.parent) &&
      IsSubdirectory(*oldParent, from.leaf) &&
      PathLeadsThrough(to.parent, oldParent->FindSubdir(from.leaf))) {
    throw MakeError(FileError::Rename);
  }
  oldParent->Rename(from.leaf, *newParent, to.leaf);
}
