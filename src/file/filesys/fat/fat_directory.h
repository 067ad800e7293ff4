#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/fat/fat_names.h"
#include "file/filesys/objects.h"
#include "formats/fat/directory_entry.h"

// A directory, held whole in the buffer cache while the object lives. An entry is addressed by the
// index of its short slot. Reading is in fat_directory.cpp, changing in fat_directory_changes.cpp.
class FATDriver::FATDirectory final : public DirectoryObject {
 public:
  using Entry = fat::DirectoryEntry;

  struct LongName {
    std::u16string text;
    uint32_t slots = 0;  // 0 when the entry has no long name.
  };

  FATDirectory(FATDriver& driver, uint32_t firstCluster);

  std::unique_ptr<IteratorObject> GetIterator(const file_identifier& identifier) override;
  std::unique_ptr<IteratorObject> GetIterator(std::u16string_view name) override;
  std::unique_ptr<IteratorObject> GetIterator() override;
  uint64_t FindSubdir(std::u16string_view name) override;
  Ref<FileObject> Open(const file_identifier& identifier) override;
  Ref<FileObject> Open(IteratorObject& entry) override;
  Ref<FileObject> Open(std::u16string_view name) override;

  Ref<FileObject> Create(std::u16string_view name) override;
  void Remove(std::u16string_view name) override;
  void RemoveDir(std::u16string_view name) override;
  void CreateDir(std::u16string_view name) override;
  void Rename(std::u16string_view oldName, DirectoryObject& newParent,
              std::u16string_view newName) override;
  void CreateHardLink(std::u16string_view, DirectoryObject&, std::u16string_view) override;
  void CreateSymLink(std::u16string_view, std::u16string_view) override;
  void SetDOSAttributes(std::u16string_view name, uint32_t attributes) override;
  void SetShortName(std::u16string_view name, std::u16string_view shortName) override;

  // Moves one or two entries, named by their short names, to the first slots, where boot code may
  // expect them. They lose their long names.
  void MakeFilesFirst(std::u16string_view first, std::optional<std::u16string_view> second);

  FATDriver& Volume() const { return volume_; }
  Entry ReadEntry(uint32_t index) const;
  void WriteEntry(uint32_t index, const Entry& entry);
  void PrepareToWrite() { buffers_.front().PrepareToWrite(); }

  // The entry's byte position in the file system.
  uint64_t EntryPosition(uint32_t index) const;
  uint32_t FirstClusterOf(const Entry& entry) const;
  LongName GetLongName(uint32_t index) const;
  std::optional<fat::ShortName> FindLabel() const;

  // The first entry at or after `from` that listings show.
  std::optional<uint32_t> FindVisibleEntry(uint32_t from) const;

  void ForgetOpenFile(uint32_t index) { openFiles_.erase(index); }

 private:
  using Index = std::optional<uint32_t>;

  void LoadChain(uint32_t firstCluster);
  void CheckDotEntries() const;
  uint64_t OffsetInBuffer(uint32_t index) const;
  bool IsVisibleEntry(const Entry& entry) const;
  uint64_t DirectoryIdOf(const Entry& entry) const;

  // The first entry before the end of the directory, from `from` on, that satisfies
  // `matches(entry, index)`.
  template <class Predicate>
  Index Scan(uint32_t from, Predicate matches) const {
    for (uint32_t index = from; index < entryCount_; ++index) {
      const Entry entry = ReadEntry(index);
      if (entry.IsEnd()) {
        break;
      }
      if (matches(entry, index)) {
        return index;
      }
    }
    return std::nullopt;
  }

  // FindEntry throws FileError::NotFound where TryFindEntry answers nothing. A name stored exactly
  // as given wins over one that differs in case.
  Index TryFindEntry(std::u16string_view name) const;
  Index TryFindEntryInAnyCase(std::u16string_view name) const;
  bool IsNamedExactly(uint32_t index, std::u16string_view name) const;
  Index TryFindEntry(const fat::ShortName& name) const;
  uint32_t FindEntry(std::u16string_view name) const;
  uint32_t FindEntry(const std::optional<fat::ShortName>& name) const;
  uint32_t FindEntry(const file_identifier& identifier) const;
  Ref<FileObject> OpenFileByIndex(uint32_t index);

  // `skip` is an entry that is about to go or be renamed, whose short name therefore counts as
  // free.
  ShortNameCandidate MakeShortName(std::u16string_view longName, Index skip) const;
  bool PickTailDigit(fat::ShortName& name, uint32_t position, Index skip) const;
  uint32_t CreateEntry(std::u16string_view name, Entry entry, Index skip = {});
  uint32_t CreateEntries(std::span<const Entry> entries);
  void Grow();
  void RemoveEntries(uint32_t index);
  void RemoveWithClusters(uint32_t index);
  void RewriteShortName(uint32_t index, const fat::ShortName& name);
  void GiveUpShortName(uint32_t holder, uint32_t claimant);
  Entry TakeEntry(uint32_t index);
  void FreeFirstSlots(uint32_t count);
  void ReindexOpenFile(uint32_t oldIndex, uint32_t newIndex);

  FATDriver& volume_;
  std::vector<Buffer> buffers_;  // One for each cluster, or one for the fixed root.
  uint32_t entriesPerBuffer_ = 0;
  uint32_t entryCount_ = 0;
  uint32_t lastCluster_ = 0;  // 0 for the fixed root.
  std::map<uint32_t, FATFile*> openFiles_;
};
