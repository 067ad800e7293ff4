#include "file/filesys/extfs/extfs_dx.h"

#include "file/filesys/extfs/extfs_hash.h"
#include "file/filesys/extfs/extfs_super.h"

namespace extfs {
namespace {

constexpr uint8_t kInfoLength = 8;
constexpr uint8_t kMaxIndirectLevels = 1;

struct IndexSearch {
  Buffer ReadBlock(uint64_t logical) const {
    RequireSound(logical * driver.BlockSize() < directory.Size());
    return directory.ReadBlock(logical);
  }

  // `entries` reaches to the end of its block. The name lies under the last entry whose hash is not
  // above its own, or under those that continue that one.
  std::optional<DirEntry> InEntries(ByteView entries, uint8_t levelsBelow) const {
    const auto limits = entries.Read<DxLimits>();
    RequireSound(limits.limit == entries.size() / sizeof(DxEntry) && limits.count != 0 &&
                 limits.count <= limits.limit);
    const auto at = [&](uint32_t index) { return entries.Read<DxEntry>(index * sizeof(DxEntry)); };
    uint32_t index = 0;
    while (index + 1 < limits.count && at(index + 1).hash <= hash) {
      ++index;
    }
    std::optional<DirEntry> found;
    do {
      found = levelsBelow == 0 ? InLeaf(at(index).block) : InNode(at(index).block);
    } while (!found && ++index < limits.count && at(index).hash == (hash | 1));
    return found;
  }

  // To a linear scan, a node is one unused entry.
  std::optional<DirEntry> InNode(uint64_t logical) const {
    const Buffer node = ReadBlock(logical);
    const auto cover = node.View().Read<DirEntryHeader>();
    RequireSound(cover.inodeNumber == 0 && cover.nameLength == 0 && cover.fileType == 0 &&
                 DecodeRecordLength(cover.recordLength, driver.BlockSize()) == driver.BlockSize());
    return InEntries(node.View().From(sizeof(cover)), 0);
  }

  std::optional<DirEntry> InLeaf(uint64_t logical) const {
    const uint64_t start = logical * driver.BlockSize();
    RequireSound(start < directory.Size());
    DirScanner scanner(driver, directory, start, start + driver.BlockSize());
    return scanner.FindEntry(name) ? std::optional(scanner.Entry()) : std::nullopt;
  }

  ExtfsDriver& driver;
  ExtfsInode& directory;
  const std::string_view name;
  const uint32_t hash;
};

}  // namespace

std::optional<DirEntry> LookupInDXTree(ExtfsDriver& driver, ExtfsInode& directory,
                                       std::string_view name) {
  const Buffer root = directory.ReadBlock(0);
  const auto header = root.View().Read<DxRootHeader>();
  const HashVersion version = ChooseHashVersion(driver.Super(), header.hashVersion);
  if (header.indirectLevels > kMaxIndirectLevels) {
    throw MakeError(FileError::NotSupported);
  }
  RequireSound(header.infoLength == kInfoLength);
  const IndexSearch search{driver, directory, name,
                           GetDirEntryHash(name, version, driver.Super().hashSeed)};
  return search.InEntries(root.View().From(sizeof(header)), header.indirectLevels);
}

}  // namespace extfs
