// ReFS volumes of version 3 with directory trees, for the driver's tests and fuzz target. The
// trees are laid out row by row from the stored layouts, with an upper-case table of their own.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/arithmetic.h"
#include "common/checksum.h"
#include "file/filesys/refs/refs_driver.h"
#include "formats/refs/checksums.h"
#include "support/refs/volume_builder.h"

namespace refs_tree {

using refs::ObjectId;

inline constexpr uint64_t kRootTable = 0x600;
// In units of 100 nanoseconds since 1601, as Windows counts file times.
inline constexpr uint64_t kFileTimeOf1970 = 116444736000000000;
// The kind of an extent entry, which decides what ExtentEntry appends per unit of data: nothing,
// four bytes or eight bytes.
inline constexpr uint16_t kNoChecksum = 0x50;
inline constexpr uint16_t kCrc32c = 0xD0;
inline constexpr uint16_t kCrc64 = 0x150;

// Made once: every name that a tree holds is upper-cased with it.
inline const std::vector<char16_t>& UpcaseTable() {
  static const std::vector<char16_t> made = [] {
    std::vector<char16_t> table(0x10000);
    // Starts as the identity, so a unit without a rule below maps to itself.
    for (size_t unit = 0; unit < table.size(); ++unit) {
      table[unit] = static_cast<char16_t>(unit);
    }
    for (char16_t unit = u'a'; unit <= u'z'; ++unit) {
      table[unit] = unit - u'a' + u'A';
    }
    table[0xE9] = 0xC9;
    // The last entry does not map to itself, so a reader that loses the end of the table gives a
    // different result.
    table[0xFFFF] = 0x1234;
    return table;
  }();
  return made;
}

// Rows 0 and 1 carry nothing; the rest hold the table in pieces of `piece` bytes.
inline RefsRows UpcaseRows(size_t piece) {
  const std::vector<char16_t>& table = UpcaseTable();
  const ConstByteSpan bytes = ElementBytes(table);
  RefsRows rows;
  rows.push_back({StoredBytes<le32>(0), Bytes(8, 0xAA)});
  rows.push_back({StoredBytes<le32>(1), Bytes(8, 0xBB)});
  // Each key is the row's own index. The table has 131072 bytes, so pieces of 2048 make 64 rows
  // with the keys 2 to 65. `piece` must not be 0, or the loop would not end.
  for (size_t offset = 0; offset < bytes.size(); offset += piece) {
    const ConstByteSpan part = bytes.subspan(offset, std::min(piece, bytes.size() - offset));
    rows.push_back(
        {StoredBytes<le32>(static_cast<uint32_t>(rows.size())), Bytes(part.begin(), part.end())});
  }
  return rows;
}

struct RefsVolume {
  std::unique_ptr<TestDisk> disk;
  refs::Geometry geometry;
  std::vector<uint64_t> checkpoints;
};

inline RefsVolume MakeVolume(const RefsOptions& options = {},
                             const std::function<void(RefsVolumeBuilder&)>& prepare = {},
                             size_t upcasePiece = 2048) {
  RefsVolumeBuilder builder(options);
  // Calling an empty std::function would throw. The caller's trees are written ahead of the
  // upper-case table, and Finish follows once everything has been added.
  if (prepare) {
    prepare(builder);
  }
  builder.AddObject(refs::kUpcaseTableId,
                    builder.WriteTree(refs::kUpcaseTableId, UpcaseRows(upcasePiece)));
  std::unique_ptr<TestDisk> disk = builder.Finish();
  return {std::move(disk), builder.Geometry(), builder.CheckpointClusters()};
}

// The driver gets the whole disk, from sector 0 on, through a pointer, so keep the disk alive
// while the handler is in use.
inline Ref<FileSystemMountHandler> Mount(TestDisk& disk) {
  return refs::CreateReFSDriver(
      {.volume = &disk, .startSector = 0, .sectorCount = disk.GetSectorCount()});
}

// The name follows without a length or terminator and in its original case. Type 0x30, kind 1 and
// the name "a" give the bytes 30 00 01 00 61 00.
inline Bytes EntryKey(uint16_t type, uint16_t kind, std::u16string_view name) {
  Bytes key = StoredBytes(le16(type));
  Append(key, AsBytes(le16(kind)));
  for (const char16_t unit : name) {
    Append(key, AsBytes(le16(unit)));
  }
  return key;
}

// Always 14 bytes: the number, the type and two zero bytes.
inline Bytes AttributeKey(uint64_t number, uint32_t type) {
  Bytes key = StoredBytes(le64(number));
  Append(key, AsBytes(le32(type)));
  Append(key, AsBytes(le16(0)));
  return key;
}

inline uint64_t FileTime(uint64_t milliseconds) {
  // A millisecond has 10000 units, so FileTime(1) is 116444736000010000.
  return milliseconds * 10000 + kFileTimeOf1970;
}

// Maps unit by unit, so the length stays the same and surrogates pass through unchanged.
inline std::u16string Upper(std::u16string_view name) {
  const std::vector<char16_t>& table = UpcaseTable();
  std::u16string upper(name);
  for (char16_t& unit : upper) {
    unit = table[unit];
  }
  return upper;
}

// The default tag is that of a symbolic link. With another tag ReparseRow uses the shorter header
// and leaves `relative` out.
struct Link {
  std::u16string substitute;
  bool relative = false;
  uint32_t tag = 0xA000000C;
};

// The attribute row that holds a link's reparse data.
inline RefsRow ReparseRow(const Link& link) {
  const bool symbolic = link.tag == 0xA000000C;
  // Only a symbolic link has the four bytes of flags at offset 16, where bit 0 means a relative
  // target.
  const uint32_t header = symbolic ? 20 : 16;
  Bytes path;
  for (const char16_t unit : link.substitute) {
    Append(path, AsBytes(le16(unit)));
  }
  Bytes data(header, 0);
  const MutableByteView view(data);
  view.Write(0, le32(link.tag));
  // This length leaves out the first 8 bytes. A symbolic link to "ab" has a path of 4 bytes and
  // stores 20 - 8 + 4 = 16.
  view.Write(4, le16(static_cast<uint16_t>(header - 8 + path.size())));
  // The substitute name starts the path buffer. The fields of the print name, at 12 and 14, stay
  // zero.
  view.Write(8, le16(0));
  view.Write(10, le16(static_cast<uint16_t>(path.size())));
  if (symbolic) {
    view.Write(16, le32(link.relative ? 1 : 0));
  }
  Append(data, path);
  // A prefix of 12 bytes states the size of the reparse data and, at 8, where the data begins,
  // which is right behind the prefix.
  Bytes value(12, 0);
  MutableByteView(value).Write(4, le32(static_cast<uint32_t>(data.size())));
  MutableByteView(value).Write(8, le32(12));
  Append(value, data);
  return {AttributeKey(symbolic ? 0x44 : 0xE4, 0xC0), value};
}

struct FileSpec {
  std::u16string name;
  Bytes data;
  uint16_t checksum = kNoChecksum;
  // StreamValue limits it to the data's length, so the default means that all data is valid.
  uint64_t validLength = UINT64_MAX;  // The data's length.
  // Must not be 0, or StreamValue would not advance.
  uint64_t extentClusters = 1000;     // At most per extent.
  // With more extents than this, the stream's root becomes a branch over separate leaf pages. Must
  // not be 0.
  size_t extentsPerLeaf = SIZE_MAX;
  std::optional<Link> link;
  uint64_t time = 1'600'000'000'000;
  uint64_t fileId = 7;
  // Changes only the size field; the clusters still follow the data.
  std::optional<uint64_t> storedSize;  // In place of the data's length.
};

struct DirSpec {
  std::u16string name;
  // The parent's row stores this id; the directory itself needs a WriteDirectory call with the
  // same one.
  uint64_t id;
  std::optional<Link> link;  // A directory link or mount point.
};

// A subdirectory's record, with its times and attributes; each version puts the id in its own
// place.
inline Bytes SubdirectoryRecord(const DirSpec& dir) {
  Bytes record(72, 0);
  const MutableByteView view(record);
  // The four times differ by 8 milliseconds each, so a reader that confuses two of them gives a
  // wrong value. The id is still missing here; WriteDirectoryTable has `placeId` add it.
  for (uint32_t offset = 0x10; offset <= 0x28; offset += 8) {
    view.Write(offset, le64(FileTime(1'500'000'000'000 + offset)));
  }
  // 0x400 is the Windows attribute of a reparse point, and the tag beside it is zero for a plain
  // directory.
  view.Write(0x40, le32(0x10000000 | (dir.link ? 0x400 : 0)));
  view.Write(0x44, le32(dir.link ? dir.link->tag : 0));
  return record;
}

// The root information of a file's attribute tree: its information block, with what both versions
// keep there. Version 1 keeps the sizes there too.
inline Bytes FileInformation(uint64_t time, const std::optional<Link>& link, uint64_t fileId) {
  Bytes information(4 + 116, 0);
  const MutableByteView view(information);
  view.Write(0, le16(8));
  // The block starts after 4 leading bytes, hence the offsets of the form 4 + x. The times are 0,
  // 8, 16 and 24 milliseconds after `time`.
  for (uint32_t offset = 0; offset <= 0x18; offset += 8) {
    view.Write(4 + offset, le64(FileTime(time + offset)));
  }
  // 0x20 is the archive attribute; a link adds 0x400 for the reparse point.
  view.Write(4 + 0x20, le32(link ? 0x420 : 0x20));
  view.Write(4 + 0x28, le64(kRootTable));
  view.Write(4 + 0x30, le64(fileId));
  view.Write(4 + 0x64, le32(link ? link->tag : 0));
  return information;
}

// The root information of a data stream.
inline Bytes StreamInformation(uint64_t allocated, uint64_t size, uint64_t validLength) {
  // All three lengths are in bytes. They are stored as given, without a check that they agree.
  Bytes information(4 + 44, 0);
  const MutableByteView view(information);
  view.Write(0, le16(8));
  view.Write(4 + 0x0C, le64(allocated));
  view.Write(4 + 0x14, le64(size));
  view.Write(4 + 0x1C, le64(validLength));
  return information;
}

// The rows of a file's attribute tree: its data stream and, for a link, the reparse row.
inline RefsRows FileAttributes(Bytes streamValue, const std::optional<Link>& link) {
  RefsRows attributes = {{AttributeKey(0x160, 0x80), std::move(streamValue)}};
  if (link) {
    attributes.push_back(ReparseRow(*link));
  }
  // Keys compare byte by byte in their stored little-endian form. The stream's 0x160 begins with
  // the byte 0x60, so the row of a symbolic link (0x44) comes before it and that of another link
  // (0xE4) after it.
  std::ranges::sort(attributes, {}, &RefsRow::key);
  return attributes;
}

// Writes the table of directory `id` with either version's builder. `fileValue` gives a file's
// row value; `placeId` puts a subdirectory's id in its record.
template <class Builder, class File>
void WriteDirectoryTable(
    Builder& builder, uint64_t id, const std::vector<File>& files, const std::vector<DirSpec>& dirs,
    const std::optional<Link>& selfLink,
    const std::function<Bytes(const ObjectId& table, const File& file)>& fileValue,
    const std::function<void(MutableByteView record, uint64_t id)>& placeId) {
  const ObjectId table{0, id};
  // Pairs each row with its upper-cased name, which serves only for sorting; the key in the row
  // keeps the name's own case.
  std::vector<std::pair<std::u16string, RefsRow>> entries;
  for (const File& file : files) {
    // `fileValue` may write the file's data at once, so clusters are handed out in the order of
    // `files`, not in the sorted order.
    entries.push_back({Upper(file.name), {EntryKey(0x30, 1, file.name), fileValue(table, file)}});
  }
  for (const DirSpec& dir : dirs) {
    Bytes record = SubdirectoryRecord(dir);
    placeId(MutableByteView(record), dir.id);
    entries.push_back({Upper(dir.name), {EntryKey(0x30, 2, dir.name), record}});
  }
  // Files and subdirectories share one order: a directory "b" goes between files "A" and "c".
  std::ranges::sort(entries, {}, [](const auto& entry) { return entry.first; });
  RefsRows selfRows;
  if (selfLink) {
    selfRows.push_back(ReparseRow(*selfLink));
  }
  // The directory's own row leads the table, as its type 0x10 is below the 0x30 of the names. Its
  // value is a tree of the directory's attributes, empty unless the directory is itself a link.
  RefsRows rows = {{EntryKey(0x10, 0, u""), builder.BuildTree(table, selfRows)}};
  for (auto& entry : entries) {
    rows.push_back(std::move(entry.second));
  }
  builder.AddObject(table, builder.WriteTree(table, rows));
}

// Lays out directories one at a time; the parent lists each child by id.
class TreeWriter {
 public:
  explicit TreeWriter(RefsVolumeBuilder& builder) : builder_(builder) {
    // Data goes to the bands from the second on, which translate to data containers.
    builder_.Skip(builder_.Geometry().ClustersPerBand());
  }

  // Writes the file data, then the table, and registers the table under `id`. The lambdas supply
  // what is particular to version 3: the extent-based file value, and the subdirectory's id at
  // 0x08 of its record.
  void WriteDirectory(uint64_t id, const std::vector<FileSpec>& files,
                      const std::vector<DirSpec>& dirs, const std::optional<Link>& selfLink = {}) {
    WriteDirectoryTable<RefsVolumeBuilder, FileSpec>(
        builder_, id, files, dirs, selfLink,
        [this](const ObjectId& table, const FileSpec& file) { return FileValue(table, file); },
        [](MutableByteView record, uint64_t dirId) { record.Write(0x08, le64(dirId)); });
  }

  // Where each file's clusters went, by name: physical first sector of each cluster.
  std::map<std::u16string, std::vector<uint64_t>> clusters;

 private:
  Bytes ExtentEntry(uint64_t first, uint16_t kind, uint64_t fileCluster, uint64_t count,
                    ConstByteSpan data) const {
    // One checksum covers a cluster or 16 KiB, whichever is smaller: a full cluster of 64 KiB gets
    // four, one of 4 KiB a single one.
    const uint32_t unitBytes = std::min<uint32_t>(builder_.Geometry().clusterSize, 16 * kKiB);
    Bytes entry(24, 0);
    for (size_t offset = 0; kind != kNoChecksum && offset < data.size(); offset += unitBytes) {
      // A short last unit is checksummed with zeros behind it, matching the padded cluster on the
      // disk.
      Bytes unit(unitBytes, 0);
      std::ranges::copy(data.subspan(offset, std::min<size_t>(unitBytes, data.size() - offset)),
                        unit.begin());
      if (kind == kCrc32c) {
        Append(entry, AsBytes(le32(Crc32c(unit))));
      } else {
        Append(entry, AsBytes(le64(resizer::TableChecksum64(unit))));
      }
    }
    // Made only after the checksums are appended: they can move the buffer, and the size at 0x0A
    // includes them. Three full clusters of 4 KiB with CRC-32C give 24 + 3 * 4 = 36 bytes.
    const MutableByteView view(entry);
    view.Write(0x00, le64(first));
    view.Write(0x08, le16(kind));
    view.Write(0x0A, le16(static_cast<uint16_t>(entry.size())));
    view.Write(0x0C, le64(fileCluster));
    view.Write(0x14, le32(static_cast<uint32_t>(count)));
    return entry;
  }

  Bytes StreamValue(const ObjectId& table, const FileSpec& file) {
    const uint64_t clusterSize = builder_.Geometry().clusterSize;
    const uint64_t validLength = std::min<uint64_t>(file.validLength, file.data.size());
    // Only the valid part gets clusters. With 10000 bytes of data, 5000 of them valid, and
    // clusters of 4096 bytes, two clusters are written: 8192 bytes allocated for a size of 10000.
    const uint64_t stored = DivideRoundingUp(validLength, clusterSize);
    std::vector<Bytes> extents;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // File cluster and count, per extent.
    // Five clusters with at most two per extent become extents of 2, 2 and 1.
    for (uint64_t cluster = 0; cluster < stored; cluster += file.extentClusters) {
      const uint64_t count = std::min(file.extentClusters, stored - cluster);
      const ConstByteSpan part = ConstByteSpan(file.data).subspan(
          cluster * clusterSize,
          std::min(count * clusterSize, validLength - cluster * clusterSize));
      Bytes padded(count * clusterSize, 0);
      std::ranges::copy(part, padded.begin());
      const uint64_t first = builder_.WriteData(padded);
      // The gap keeps neighbouring extents from being contiguous on the disk.
      builder_.Skip(1);
      for (uint64_t i = 0; i < count; ++i) {
        // Keyed by the bare name, so files of the same name in different directories add to one
        // list.
        clusters[file.name].push_back(builder_.ToPhysical(first + i));
      }
      extents.push_back(ExtentEntry(first, file.checksum, cluster, count, part));
      spans.push_back({cluster, count});
    }
    const Bytes information = StreamInformation(
        stored * clusterSize, file.storedSize.value_or(file.data.size()), validLength);
    // An empty stream ends here too, as a node without entries.
    if (extents.size() <= file.extentsPerLeaf) {
      return RefsVolumeBuilder::MakeNode(extents, information);
    }
    RefsRows branch;
    for (size_t start = 0; start < extents.size(); start += file.extentsPerLeaf) {
      const size_t end = std::min(extents.size(), start + file.extentsPerLeaf);
      const std::vector<Bytes> leaf(extents.begin() + start, extents.begin() + end);
      const refs::PageReference page = builder_.WritePage(table, RefsVolumeBuilder::MakeNode(leaf));
      Bytes key = StoredBytes(le64(spans[start].first));
      // Runs from the leaf's first file cluster to the end of its last extent. Extents of 2, 2 and
      // 1 with two per leaf give the keys (0, 4) and (4, 1).
      const uint64_t covered = spans[end - 1].first + spans[end - 1].second - spans[start].first;
      Append(key, AsBytes(le64(covered)));
      branch.push_back({key, StoredBytes(page)});
    }
    // The stream's information sits in the root alone; the leaves are made without it.
    return RefsVolumeBuilder::MakeBranch(branch, information);
  }

  Bytes FileValue(const ObjectId& table, const FileSpec& file) {
    // The data and any leaf pages are written while the arguments are built, before the directory
    // row that leads to them exists.
    return builder_.BuildTree(table, FileAttributes(StreamValue(table, file), file.link),
                              FileInformation(file.time, file.link, file.fileId));
  }

  // Not owned: the builder must outlive the writer.
  RefsVolumeBuilder& builder_;
};

}  // namespace refs_tree
