#include "resizer/fat/directory_walk.h"

#include <algorithm>

#include "formats/fat/names.h"
#include "resizer/fat/directory_entries.h"
#include "resizer/fat/file_info.h"
#include "resizer/fat/sector_batch.h"
#include "resizer/generic/file_enumerator.h"
#include "resizer/library/fat_time.h"
#include "resizer/library/name_tables.h"

namespace resizer {
namespace {

using Fdisk::IoOperation;

constexpr uint32_t kDotEntries = 2;
constexpr uint32_t kNotDeferred = UINT32_MAX;

// The only file that may be longer than its chain.
constexpr std::string_view kGrowingSwapFile = "WIN386  SWP";

std::string DottedName(const fat::ShortName& name) {
  const auto trimmed = [](std::string_view part) {
    return std::string(part.substr(0, part.find_last_not_of(' ') + 1));
  };
  const std::string base = trimmed(AsText(name).substr(0, fat::kBaseLength));
  const std::string extension = trimmed(AsText(name).substr(fat::kBaseLength));
  return extension.empty() ? base : base + '.' + extension;
}

class DirectoryWalk {
 public:
  DirectoryWalk(FSProcessor& volume, const FatLayout& layout, const FatReadOptions& options,
                FatContent& content)
      : volume_(volume),
        layout_(layout),
        options_(options),
        content_(content),
        table_(*content.table),
        maxChainLength_(UINT32_MAX / layout.ClusterBytes()),
        visited_(table_.UsedCount()),
        announced_(volume, IoOperation::Read) {}

  void Run() {
    SizeTables();
    NoteSpecialClusters();
    WalkDirectoryTree();
    if (Is(FatReadMode::Shallow)) {
      CountLostChains();
    } else {
      FreeUnreached();
    }
  }

 private:
  struct Node {
    uint32_t cluster = 0;
    uint32_t parentCluster = 0;
    FileSelection kind = FileSelection::IncludeAndAskAboutContent;
    uint32_t deferredParent = kNotDeferred;
    std::u16string path;  // Only for an enumerator.
  };

  // A directory that counts only once something below it has been included.
  struct Deferred {
    uint32_t cluster;
    uint32_t liveBytes;  // 0 once it has been counted.
    uint32_t parent;
  };

  struct Directory {
    Node node;
    bool isRoot = false;
    std::vector<uint32_t> clusters;
    FatEntries entries;
    uint32_t deferred = kNotDeferred;
    uint32_t liveEntries = 0;
    bool included = false;
    bool modified = false;
  };

  bool Is(FatReadMode mode) const { return options_.mode == mode; }
  bool NeedsRepair() const { return (content_.conditions & fat_condition::kNeedsRepair) != 0; }
  void SetNeedsRepair() { content_.conditions |= fat_condition::kNeedsRepair; }

  void SizeTables() {
    const uint32_t count = table_.UsedCount();
    if (Is(FatReadMode::Full)) {
      content_.slackSectors.Init(count, layout_.sectorsPerCluster - 1);
    }
    if (Is(FatReadMode::Full) || Is(FatReadMode::Collect)) {
      content_.directoryClusters.Init(count);
    }
    if (options_.bitmapLevel >= 2) {
      content_.chunkStarts.Init(count);
    }
    if (options_.enumerator != nullptr) {
      content_.selected.Init(count);
    }
  }

  void NoteSpecialClusters() {
    for (uint32_t rank = 0; rank < table_.UsedCount(); ++rank) {
      const uint32_t next = table_.Next(rank);
      if (next == CompactFat::kBad) {
        visited_.Set(rank);
        ++content_.badClusters;
        Announce(rank);
      } else if (next == CompactFat::kInvalid && Is(FatReadMode::Shallow)) {
        // It may belong to a file that this read never sees.
        table_.SetNext(rank, CompactFat::kEnd);
        SetNeedsRepair();
      }
    }
    announced_.Flush();
  }

  void Announce(uint32_t rank) {
    if (Is(FatReadMode::Snapshot)) {
      announced_.Add(layout_.ClusterSector(table_.ClusterOf(rank)), layout_.sectorsPerCluster,
                     nullptr);
    }
  }

  // Sweeps the disk in one direction, again and again.
  void WalkDirectoryTree() {
    if (layout_.isFat32) {
      EnqueueDir({.cluster = layout_.rootCluster});
    } else {
      ReadDirectory({.cluster = FatLayout::kFixedRoot});
    }
    while (!waiting_.empty()) {
      const auto ahead = waiting_.lower_bound(lastClusterRead_);
      ReadDirectory(
          std::move(waiting_.extract(ahead != waiting_.end() ? ahead : waiting_.begin()).mapped()));
    }
  }

  // Calls visit(rank) along a directory's chain, which must end properly, and answers its length.
  template <class Visit>
  uint32_t FollowDirectoryChain(uint32_t cluster, Visit visit) {
    CheckFilterBitmap(layout_, table_, nullptr, cluster);
    const uint32_t limit = std::min(maxChainLength_, table_.UsedCount());
    uint32_t length = 0;
    for (uint32_t rank = table_.RankOf(cluster); rank != CompactFat::kEnd;
         rank = table_.Next(rank)) {
      if (!CompactFat::IsRank(rank) || ++length > limit) {
        throw CorruptFAT();
      }
      visit(rank);
    }
    return length;
  }

  void Claim(uint32_t rank) {
    if (visited_.Test(rank)) {
      throw CorruptFAT();
    }
    visited_.Set(rank);
  }

  void ClaimDirectory(uint32_t cluster) {
    FollowDirectoryChain(cluster, [&](uint32_t rank) { Claim(rank); });
  }

  void EnqueueDir(Node node) {
    const uint32_t cluster = node.cluster;
    ClaimDirectory(cluster);
    waiting_.emplace(cluster, std::move(node));
  }

  void ReadDirectory(Node node) {
    const uint32_t first = node.cluster;
    Directory directory{.node = std::move(node), .isRoot = first == layout_.rootCluster};
    size_t bytes = size_t{layout_.rootSectors} * layout_.sectorSize;
    if (first != FatLayout::kFixedRoot) {
      table_.ForEachInChain(table_.RankOf(first), [&](uint32_t rank) {
        directory.clusters.push_back(table_.ClusterOf(rank));
        if (!content_.directoryClusters.Empty()) {
          content_.directoryClusters.Set(rank);
        }
      });
      lastClusterRead_ = directory.clusters.back();
      bytes = directory.clusters.size() * layout_.ClusterBytes();
    }
    AlignedBuffer& buffer = directory.isRoot ? content_.root : buffer_;
    if (buffer.size() < bytes) {
      buffer = AlignedBuffer(bytes);
    }
    TransferDirectory(volume_, layout_, IoOperation::Read, directory.clusters, buffer.data());
    directory.entries = AsFatEntries(buffer.Span().first(bytes));

    if (directory.isRoot) {
      content_.rootClusters = directory.clusters;
    }
    if (Is(FatReadMode::Collect) && !directory.clusters.empty()) {
      Md5 hash;
      hash.Update(ElementBytes(directory.entries)).Update(ElementBytes(directory.clusters));
      content_.hashes.push_back({first, hash.Finish(), std::nullopt});
    }
    ParseDirectory(directory);
    announced_.Flush();
    if (directory.modified) {
      TransferDirectory(volume_, layout_, IoOperation::Write, directory.clusters, buffer.data());
    }
  }

  void ParseDirectory(Directory& directory) {
    const Node& node = directory.node;
    FatEntries entries = directory.entries;
    if (directory.isRoot) {
      directory.liveEntries = 1;  // A rewritten root has room for a label.
    } else if (HasDotEntries(entries) && layout_.GetEntryCluster(entries[0]) == node.cluster &&
               layout_.GetEntryCluster(entries[1]) == node.parentCluster) {
      directory.liveEntries = kDotEntries;
      entries = entries.subspan(kDotEntries);
    } else {
      throw CorruptDirectory();
    }
    if (node.kind == FileSelection::AskAboutContent) {
      directory.deferred = static_cast<uint32_t>(deferred_.size());
      deferred_.push_back({node.cluster, 0, node.deferredParent});
    }

    if (!ForEachLiveEntry(entries, [&](FatEntries run) { ParseEntry(directory, run); })) {
      content_.conditions |= fat_condition::kOrphanLongNames;
    }

    const uint32_t liveBytes = directory.liveEntries * FatLayout::kEntryBytes;
    if (directory.deferred != kNotDeferred && !directory.included) {
      deferred_[directory.deferred].liveBytes = liveBytes;
      return;
    }
    StoreDirectorySize(node.cluster, liveBytes);
    for (uint32_t i = node.deferredParent; i != kNotDeferred && deferred_[i].liveBytes != 0;
         i = deferred_[i].parent) {
      StoreDirectorySize(deferred_[i].cluster, std::exchange(deferred_[i].liveBytes, 0));
    }
  }

  void ParseEntry(Directory& directory, FatEntries run) {
    const fat::DirectoryEntry& entry = run.back();
    if (entry.HasLabelBit()) {
      if (directory.isRoot) {
        content_.label = fat::Unescaped(entry.name);
        std::ranges::replace(*content_.label, uint8_t{0}, uint8_t{' '});
      } else {
        ++directory.liveEntries;
      }
      return;
    }
    if (!PassesFilter(directory, run)) {
      return;
    }
    if (options_.enumerator == nullptr) {
      TakeEntry(directory, entry);
    } else if (!OfferEntry(directory, run)) {
      return;
    }
    directory.liveEntries += static_cast<uint32_t>(run.size());
  }

  bool PassesFilter(Directory& directory, FatEntries run) {
    const fat::DirectoryEntry& entry = run.back();
    const uint32_t cluster = layout_.GetEntryCluster(entry);
    if (!entry.IsDirectory() && entry.size == 0) {
      if (cluster != FatLayout::kNoCluster) {
        SetNeedsRepair();
      }
      return true;
    }
    if (entry.IsDirectory() && entry.size != 0) {
      throw CorruptDirectory();
    }
    if (CheckFilterBitmap(layout_, table_, options_.filter, cluster)) {
      return true;
    }
    if (Is(FatReadMode::Prune)) {
      for (fat::DirectoryEntry& dropped : run) {
        dropped.name[0] = fat::kDeletedEntry;
      }
      directory.modified = true;
    }
    return false;
  }

  void TakeEntry(const Directory& directory, const fat::DirectoryEntry& entry) {
    if (!entry.IsDirectory()) {
      TakeFile(
          directory, entry,
          options_.excludeSwapFiles && FindSwapFileName(DottedName(entry.name), directory.isRoot));
      return;
    }
    // An entry that leads back to the root is queued only to be refused.
    const uint32_t cluster = layout_.GetEntryCluster(entry);
    if (!Is(FatReadMode::Shallow) || cluster == layout_.rootCluster ||
        (options_.excludeSwapFiles && directory.isRoot)) {
      EnqueueDir({cluster, directory.node.cluster, FileSelection::IncludeWithContent});
    }
  }

  // Answers false for an entry that is left out.
  bool OfferEntry(Directory& directory, FatEntries run) {
    using enum FileSelection;
    const fat::DirectoryEntry& entry = run.back();
    const uint32_t cluster = layout_.GetEntryCluster(entry);
    const uint64_t clusters = entry.IsDirectory()
                                  ? FollowDirectoryChain(cluster, [](uint32_t) {})
                                  : DivideRoundingUp(entry.size, layout_.ClusterBytes());
    FatFileInfo item(options_.enumeratorId, directory.node.path, run, PositionOf(directory, entry),
                     clusters * layout_.ClusterBytes());
    if (options_.excludeSwapFiles && IsSwapFileName(item.FileName(), directory.isRoot)) {
      return false;
    }
    const FileSelection answer = directory.node.kind == IncludeWithContent
                                     ? IncludeWithContent
                                     : options_.enumerator->Select(item);
    if (answer < Include || answer > AskAboutContent) {
      throw Canceled();
    }
    if (answer == Exclude || (answer == AskAboutContent && !entry.IsDirectory())) {
      return false;
    }

    directory.included |= answer != AskAboutContent;
    if (!entry.IsDirectory()) {
      TakeFile(directory, entry, /*isSwapFile=*/false);
    } else if (answer == Include) {
      ClaimDirectory(cluster);
      StoreDirectorySize(cluster, kDotEntries * FatLayout::kEntryBytes);
    } else {
      EnqueueDir({cluster, directory.node.cluster, answer, directory.deferred,
                  std::u16string(item.FullPath())});
    }
    return true;
  }

  uint64_t PositionOf(const Directory& directory, const fat::DirectoryEntry& entry) const {
    const uint64_t offset = (&entry - directory.entries.data()) * sizeof(entry);
    if (directory.clusters.empty()) {
      return layout_.RootStart() * layout_.sectorSize + offset;
    }
    const uint32_t cluster = directory.clusters[offset / layout_.ClusterBytes()];
    return layout_.ClusterSector(cluster) * layout_.sectorSize + offset % layout_.ClusterBytes();
  }

  void TakeFile(const Directory& directory, const fat::DirectoryEntry& entry, bool isSwapFile) {
    if (entry.size == 0) {
      ++content_.fileCount;
      return;
    }
    const uint32_t cluster = layout_.GetEntryCluster(entry);
    const uint32_t first = table_.RankOf(cluster);
    StoreFileSize(ClaimFile(entry, first));
    MarkChain(first);
    if (isSwapFile) {
      content_.swapFiles.push_back(first);
    } else if (Is(FatReadMode::Collect) &&
               !std::ranges::binary_search(options_.openFiles, PositionOf(directory, entry))) {
      content_.hashes.push_back(
          {cluster, HashFile(entry, first), CountFATSeconds(entry.writeDate, entry.writeTime)});
    }
  }

  // Answers the size to count.
  uint32_t ClaimFile(const fat::DirectoryEntry& entry, uint32_t rank) {
    for (uint64_t bytes = layout_.ClusterBytes();; bytes += layout_.ClusterBytes()) {
      Claim(rank);
      Announce(rank);
      const uint32_t next = table_.Next(rank);
      if (bytes >= entry.size) {
        EndFile(rank, bytes - entry.size);
        return entry.size;
      }
      if (next == CompactFat::kEnd && AsText(entry.name) == kGrowingSwapFile) {
        SetNeedsRepair();
        return static_cast<uint32_t>(bytes);
      }
      if (next == CompactFat::kEnd && !NeedsRepair()) {
        throw InvalidFileSize();
      }
      if (!CompactFat::IsRank(next)) {
        throw CorruptFAT();
      }
      rank = next;
    }
  }

  void EndFile(uint32_t rank, uint64_t slackBytes) {
    if (table_.Next(rank) != CompactFat::kEnd) {
      table_.SetNext(rank, CompactFat::kEnd);
      SetNeedsRepair();
    }
    if (Is(FatReadMode::Full)) {
      content_.slackSectors.Set(rank, slackBytes / layout_.sectorSize);
    }
  }

  // Archives store these digests, so what goes into them is fixed.
  Md5Digest HashFile(fat::DirectoryEntry entry, uint32_t first) const {
    entry.accessDate = 0;
    Md5 hash;
    hash.Update(AsBytes(entry));
    table_.ForEachInChain(table_.Next(first), [&](uint32_t rank) {
      hash.Update(AsBytes(le32(table_.ClusterOf(rank))));
    });
    return hash.Finish();
  }

  void AddDemand(uint32_t bytes) {
    uint64_t clusters = DivideRoundingUp(bytes, layout_.sectorSize);
    for (uint32_t& total : content_.demand.clusters) {
      total += static_cast<uint32_t>(clusters);
      clusters = DivideRoundingUp(clusters, 2);
    }
  }

  void StoreFileSize(uint32_t bytes) {
    ++content_.fileCount;
    content_.fileBytes += bytes;
    AddDemand(bytes);
  }

  void StoreDirectorySize(uint32_t cluster, uint32_t liveBytes) {
    ++content_.directoryCount;
    AddDemand(liveBytes);
    const uint32_t entries = liveBytes / FatLayout::kEntryBytes;
    if (cluster == layout_.rootCluster) {
      content_.demand.rootEntries = entries;
    } else if (Is(FatReadMode::Full)) {
      content_.liveSectors[table_.RankOf(cluster)] = layout_.SectorsForEntries(entries);
    }
    if (cluster != FatLayout::kFixedRoot) {
      MarkChain(table_.RankOf(cluster));
    }
  }

  void MarkChain(uint32_t first) {
    if (!content_.selected.Empty()) {
      table_.ForEachInChain(first, [&](uint32_t rank) { content_.selected.Set(rank); });
    }
    if (content_.chunkStarts.Empty()) {
      return;
    }
    uint32_t position = 0;
    uint32_t previous = 0;
    table_.ForEachInChain(first, [&](uint32_t rank) {
      const uint32_t cluster = table_.ClusterOf(rank);
      if (position++ % options_.bitmapLevel == 0 || cluster != previous + 1) {
        content_.chunkStarts.Set(rank);
      }
      previous = cluster;
    });
  }

  void CountLostChains() {
    Bitmap successors(table_.UsedCount());
    for (uint32_t rank = 0; rank < table_.UsedCount(); ++rank) {
      if (const uint32_t next = table_.Next(rank); CompactFat::IsRank(next)) {
        successors.Set(next);
      }
    }
    const auto isLost = [&](uint32_t rank) {
      return CompactFat::IsRank(rank) && !visited_.Test(rank);
    };
    for (uint64_t head = successors.FindClear(); head < successors.Size();
         head = successors.FindClear(head + 1)) {
      for (auto rank = static_cast<uint32_t>(head); isLost(rank);) {
        uint32_t length = 0;
        for (; isLost(rank) && length < maxChainLength_; rank = table_.Next(rank), ++length) {
          visited_.Set(rank);
        }
        StoreFileSize(length * layout_.ClusterBytes());
      }
    }
  }

  void FreeUnreached() {
    for (uint64_t rank = visited_.FindClear(); rank < visited_.Size();
         rank = visited_.FindClear(rank + 1)) {
      table_.SetNext(static_cast<uint32_t>(rank), CompactFat::kInvalid);
      if (options_.filter == nullptr && options_.enumerator == nullptr) {
        SetNeedsRepair();
      }
    }
  }

  FSProcessor& volume_;
  const FatLayout& layout_;
  const FatReadOptions& options_;
  FatContent& content_;
  CompactFat& table_;
  const uint32_t maxChainLength_;  // Sizes have 32 bits.
  Bitmap visited_;
  SectorBatch announced_;
  std::map<uint32_t, Node> waiting_;  // By first cluster.
  uint32_t lastClusterRead_ = 0;
  std::vector<Deferred> deferred_;
  AlignedBuffer buffer_;
};

}  // namespace

FatContent ReadFatContent(FSProcessor& volume, const FatLayout& layout,
                          const FatReadOptions& options) {
  FatContent content;
  content.table = CompactFat::ReadFAT(volume, layout, options.compareFats, content.conditions);
  DirectoryWalk(volume, layout, options, content).Run();
  return content;
}

bool CheckFilterBitmap(const FatLayout& layout, const CompactFat& table, const Bitmap* filter,
                       uint32_t cluster) {
  if (cluster >= layout.clusterCount) {
    throw CorruptDirectory();
  }
  if (!table.IsUsed(cluster)) {
    throw CorruptFAT();
  }
  return filter == nullptr || BitmapWindow{filter}.Test(cluster);
}

bool ConvertEntry(fat::DirectoryEntry& entry, const FatLayout& layout, const CompactFat& table,
                  const Bitmap* filter, bool toFat32,
                  const std::function<uint32_t(uint32_t)>& relocate) {
  const uint32_t cluster = layout.GetEntryCluster(entry);
  uint32_t number = fat::kFreeCluster;
  if ((entry.IsDirectory() || entry.size != 0) && cluster != layout.rootCluster) {
    if (cluster >= layout.clusterCount || !table.IsUsed(cluster)) {
      throw InternalError("FAT directory became corrupted");
    }
    if (!CheckFilterBitmap(layout, table, filter, cluster)) {
      return false;
    }
    number = relocate(cluster) + fat::kFirstCluster;
  }
  if (layout.isFat32 || toFat32) {
    entry.SetFirstCluster(number);
  } else {
    entry.firstClusterLow = static_cast<uint16_t>(number);  // The other half has other uses here.
  }
  return true;
}

void TransferDirectory(FSProcessor& volume, const FatLayout& layout, IoOperation operation,
                       std::span<const uint32_t> clusters, uint8_t* data) {
  SectorBatch batch(volume, operation);
  if (clusters.empty()) {
    batch.Add(layout.RootStart(), layout.rootSectors, data);
  }
  for (const uint32_t cluster : clusters) {
    batch.Add(layout.ClusterSector(cluster), layout.sectorsPerCluster, data);
    data += layout.ClusterBytes();
  }
  batch.Flush();
}

}  // namespace resizer
