// What the driver tests of both versions expect of their sample trees, which hold the same
// entries: the root's files beside "dir" (with "Sub/deep.txt") and the mount point "mount".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file/filesys/filesys.h"
#include "file/filesys/objects.h"
#include "support/expect.h"
#include "support/refs/driver_tree.h"

namespace refs_samples {

inline Bytes ReadAll(FileSystemDriver::FileObject& file) {
  Bytes content(file.Size());
  uint64_t done = 0;
  file.Read(content, 0, done);
  EXPECT_EQ(done, content.size());
  return content;
}

// The root lists `files`, as a reader should see them, and the two directories in name order;
// each file is found in another case, and answers its size and content. `alsoExpect` checks more
// of each file's entry.
inline void ExpectTheRootFiles(FileSystemDriver& driver,
                               const std::map<std::u16string, Bytes>& files,
                               const std::function<void(FileSystemDriver::IteratorObject& entry,
                                                        const Bytes& data)>& alsoExpect = {}) {
  auto& root = driver.GetDirectory(0);
  std::vector<std::u16string> names;
  for (auto entry = root.GetIterator(); entry;) {
    names.push_back(entry->FileName());
    if (!entry->Next()) {
      break;
    }
  }
  std::vector<std::u16string> expected = {u"dir", u"mount"};
  for (const auto& [name, data] : files) {
    expected.push_back(name);
  }
  std::ranges::sort(expected, {}, refs_tree::Upper);
  EXPECT_EQ(names, expected);

  for (const auto& [name, data] : files) {
    SCOPED_TRACE(testing::Message() << std::string(name.begin(), name.end()));
    const auto entry = root.GetIterator(refs_tree::Upper(name));
    EXPECT_EQ(entry->FileName(), name);
    EXPECT_EQ(entry->Size(), data.size());
    if (alsoExpect) {
      alsoExpect(*entry, data);
    }
    EXPECT_EQ(ReadAll(*root.Open(name)), data);
  }
}

// The times, attributes and ids of "Readme.TXT" and "dir", the content of "dir/Sub/deep.txt",
// the links' targets, and the refusals of a read-only driver.
inline void ExpectTheSampleEntries(FileSystemDriver& driver, const Bytes& deep) {
  auto& root = driver.GetDirectory(0);
  const auto readme = root.GetIterator(u"readme.txt");
  EXPECT_EQ(readme->FileType(), EntryKind::File);
  EXPECT_EQ(readme->ModificationTime(), 1'600'000'000'008u);
  EXPECT_EQ(readme->CreationTime(), 1'600'000'000'000u);
  EXPECT_EQ(readme->AccessTime(), 1'600'000'000'024u);
  EXPECT_EQ(readme->DOSAttributes(), 0x20u);
  EXPECT_EQ(readme->InodeId(), 0x3000000000007600u);

  const auto dir = root.GetIterator(u"DIR");
  EXPECT_EQ(dir->FileType(), EntryKind::Directory);
  EXPECT_EQ(dir->DOSAttributes(), 0x10u);
  EXPECT_EQ(dir->Size(), 0u);
  EXPECT_EQ(dir->InodeId(), 0x3000000000000701u);
  EXPECT_EQ(dir->CreationTime(), 1'500'000'000'016u);
  auto& sub = driver.GetDirectory(driver.GetDirectory(root.FindSubdir(u"dir")).FindSubdir(u"sub"));
  EXPECT_EQ(ReadAll(*sub.Open(u"DEEP.TXT")), deep);
  EXPECT_EQ(sub.GetIterator()->FileName(), u"deep.txt");
  EXPECT_EQ(driver.GetDirectory(0x703).GetIterator(), nullptr);

  EXPECT_EQ(root.GetIterator(u"rel-link")->FileType(), EntryKind::FileSymLink);
  EXPECT_EQ(root.GetIterator(u"rel-link")->SymbolicLinkTarget(), u"dir\\sub");
  EXPECT_EQ(root.GetIterator(u"abs-link")->SymbolicLinkTarget(), u"E:\\target");
  EXPECT_EQ(root.GetIterator(u"mount")->FileType(), EntryKind::Junction);
  EXPECT_EQ(root.GetIterator(u"mount")->SymbolicLinkTarget(), u"\\\\?\\Volume{1}\\");

  EXPECT_THROWS_CODE(root.GetIterator(u"absent"), FileError::NotFound);
  EXPECT_THROWS_CODE(root.FindSubdir(u"readme.txt"), FileError::NotFound);
  EXPECT_THROWS_CODE(root.Open(u"dir"), FileError::Open);
  EXPECT_THROWS_CODE(root.Create(u"new"), FileError::ReadOnly);
  EXPECT_THROWS_CODE(root.Remove(u"readme.txt"), FileError::ReadOnly);
}

}  // namespace refs_samples
