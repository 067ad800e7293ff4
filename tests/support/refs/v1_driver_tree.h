// ReFS volumes of version 1 with directory trees, for the driver's tests and fuzz target. Rows
// are those of version 3 where the two agree; files list their pages in region rows.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file/filesys/refs/refs_driver.h"
#include "formats/refs/checksums.h"
#include "support/refs/driver_tree.h"
#include "support/refs/v1_volume_builder.h"

namespace refs_v1_tree {

using refs::ObjectId;
using refs_tree::DirSpec;
using refs_tree::kRootTable;
using refs_tree::Link;
using refs_tree::Mount;
using refs_tree::Upper;
namespace v1 = refs::v1;

struct FileSpec {
  std::u16string name;
  Bytes data;
  bool checked = false;               // A CRC-64 for each page.
  uint64_t validLength = UINT64_MAX;  // The data's length.
  uint64_t pagesPerRegion = 1000;
  size_t regionsPerNode = SIZE_MAX;
  bool scatterRegions = false;  // A free page after each region.
  std::optional<Link> link;
  uint64_t time = 1'600'000'000'000;
  uint64_t fileId = 7;
  std::optional<uint64_t> storedSize;  // In place of the data's length, in the data stream.
};

struct Volume {
  std::unique_ptr<TestDisk> disk;
  uint64_t pageCount = 0;
  std::vector<uint64_t> checkpoints;
  uint64_t upcasePage = 0;
  // Where each file's pages went, by name: volume page of each stream page.
  std::map<std::u16string, std::vector<uint64_t>> pages;
};

// Lays out directories one at a time; the parent lists each child by id.
class TreeWriter {
 public:
  explicit TreeWriter(RefsV1VolumeBuilder& builder) : builder_(builder) {}

  void WriteDirectory(uint64_t id, const std::vector<FileSpec>& files,
                      const std::vector<DirSpec>& dirs, const std::optional<Link>& selfLink = {}) {
    refs_tree::WriteDirectoryTable<RefsV1VolumeBuilder, FileSpec>(
        builder_, id, files, dirs, selfLink,
        [this](const ObjectId& table, const FileSpec& file) { return FileValue(table, file); },
        [](MutableByteView record, uint64_t dirId) {
          record.Write(0x00, le64(dirId));
          record.Write(0x08, le64(0x5555));  // Where version 3 keeps the id.
        });
  }

  std::map<std::u16string, std::vector<uint64_t>> pages;

 private:
  Bytes StreamValue(const ObjectId& table, const FileSpec& file) {
    const uint64_t validLength = std::min<uint64_t>(file.validLength, file.data.size());
    const uint64_t stored = DivideRoundingUp(validLength, v1::kPageSize);
    RefsRows regions;
    for (uint64_t page = 0; page < stored; page += file.pagesPerRegion) {
      const uint64_t count = std::min(file.pagesPerRegion, stored - page);
      const ConstByteSpan part = ConstByteSpan(file.data).subspan(
          page * v1::kPageSize,
          std::min(count * v1::kPageSize, validLength - page * v1::kPageSize));
      Bytes padded(count * v1::kPageSize, 0);
      std::ranges::copy(part, padded.begin());
      const uint64_t first = builder_.WriteData(padded);
      builder_.Skip(file.scatterRegions ? 1 : 0);
      Bytes record = StoredBytes(v1::RegionRecord{
          page, count, first,
          file.checked ? v1::RegionRecord::kPageCrc64 : v1::RegionRecord::kUnchecked,
          static_cast<uint32_t>(file.checked ? count * sizeof(le64) : 0)});
      for (uint64_t i = 0; i < count; ++i) {
        pages[file.name].push_back(first + i);
        if (file.checked) {
          Append(record, AsBytes(le64(resizer::TableChecksum64(
                             ConstByteSpan(padded).subspan(i * v1::kPageSize, v1::kPageSize)))));
        }
      }
      Append(record, Bytes(8, 0xDD));  // Bytes past the list are not read.
      regions.push_back({StoredBytes(v1::RegionKey{page, count}), record});
    }
    return builder_.BuildTree(
        table, regions,
        refs_tree::StreamInformation(stored * v1::kPageSize,
                                     file.storedSize.value_or(file.data.size()), validLength),
        file.regionsPerNode);
  }

  Bytes FileValue(const ObjectId& table, const FileSpec& file) {
    Bytes information = refs_tree::FileInformation(file.time, file.link, file.fileId);
    const MutableByteView view(information);
    view.Write(4 + 0x40, le64(file.data.size()));
    view.Write(4 + 0x48, le64(AlignUp(file.data.size(), v1::kPageSize)));
    return builder_.BuildTree(table, refs_tree::FileAttributes(StreamValue(table, file), file.link),
                              information);
  }

  RefsV1VolumeBuilder& builder_;
};

inline Volume MakeVolume(const RefsV1Options& options,
                         const std::function<void(RefsV1VolumeBuilder&, TreeWriter&)>& prepare) {
  RefsV1Options withUpcase = options;
  if (withUpcase.upcase.empty()) {
    withUpcase.upcase = refs_tree::UpcaseTable();
  }
  RefsV1VolumeBuilder builder(withUpcase);
  TreeWriter writer(builder);
  if (prepare) {
    prepare(builder, writer);
  }
  Volume volume;
  volume.disk = builder.Finish();
  volume.pageCount = builder.PageCount();
  volume.checkpoints = builder.CheckpointPages();
  volume.upcasePage = builder.UpcasePage();
  volume.pages = writer.pages;
  return volume;
}

}  // namespace refs_v1_tree
