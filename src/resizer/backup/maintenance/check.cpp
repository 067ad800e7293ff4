// The archive check: every stored chunk of the chosen items is read once, decompressed and compared
// with what its map says of it. Maps are visited from the end of the archive to its start, and the
// chunks of each run of volumes are read in ascending order, so that a volume set is read once.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "backup/archive_control.h"
#include "resizer/backup/archive_access.h"
#include "resizer/backup/chunk_maps.h"
#include "resizer/backup/image_reader_imp.h"
#include "resizer/backup/maintenance/read_sorted_chunks.h"
#include "resizer/backup/random_access_stream.h"
#include "resizer/backup/stated_sizes.h"
#include "resizer/backup/undedup.h"
#include "resizer/library/bit_range.h"
#include "resizer/library/job_queue.h"

namespace resizer {
namespace {

constexpr uint32_t kPendingJobs = 8;
constexpr size_t kVerifyBatch = 1024;

// What a chunk must decompress to. For a disk, `perChunk` counts sectors; for a partition, blocks;
// for an extra file, bytes.
struct ChunkCheckInfo {
  ImageItemType type = ImageItemType::None;
  uint32_t perChunk = 0;
  uint32_t sectorsPerBlock = 0;
  uint32_t sectorSize = 0;
  uint32_t compression = 0;
  bool blockDeduplication = false;
  uint64_t fileBytes =
      0;  // What a chunk of an extra file holds: a whole chunk, or the file's rest.

  // MergeChunks uses this to decide whether two maps that list the same stored chunk agree on what
  // it holds.
  bool SameGeometry(const ChunkCheckInfo& other) const {
    return type == other.type && perChunk == other.perChunk &&
           sectorsPerBlock == other.sectorsPerBlock && sectorSize == other.sectorSize &&
           blockDeduplication == other.blockDeduplication && fileBytes == other.fileBytes;
  }
  ChunkGeometry Geometry() const {
    ChunkGeometry geometry;
    geometry.sectorSize = sectorSize;
    geometry.sectorsPerBlock = sectorsPerBlock;
    geometry.blocksPerChunk = perChunk;
    geometry.compression = compression;
    return geometry;
  }
};

// The job owns a copy of the stored bytes but only points to the info, which must outlive it;
// ArchiveCheck keeps all infos until it is destroyed.
struct CheckJob : JobQueue::Job {
  const ChunkCheckInfo* info = nullptr;
  Bytes stored;
};

// Checks one chunk per job and reports damage by throwing. Each clone has its own decompressor and
// output buffer, so workers share nothing but the deduplication store.
class DecompressThread final : public JobQueue::Thread {
 public:
  explicit DecompressThread(DedupSource* store) : store_(store) {}

  void Process(JobQueue::Job& job) override {
    const auto& check = static_cast<CheckJob&>(job);
    const ChunkCheckInfo& info = *check.info;
    // The decompressor is kept for as long as the algorithm stays the same. The null test is
    // needed as well, because algorithm_ starts at 0 and could match the first chunk.
    if (!decompressor_ || algorithm_ != info.compression) {
      decompressor_ = CreateDecompressor(info.compression);
      algorithm_ = info.compression;
    }
    switch (info.type) {
      case ImageItemType::HardDisk:
        CheckDiskChunk(info, check.stored);
        return;
      case ImageItemType::Partition:
        CheckPartitionChunk(info, check.stored);
        return;
      case ImageItemType::ExtraFile:
        // The room is that of a whole chunk even for the last one of a file, so one that unpacks
        // to more than the file's rest is seen as a wrong size.
        if (Decompress(check.stored, info.perChunk) != info.fileBytes) {
          throw CorruptImage();
        }
        return;
      default:
        throw InternalError("unexpected image type");
    }
  }

  std::unique_ptr<Thread> Clone() override { return std::make_unique<DecompressThread>(store_); }

 private:
  size_t Decompress(ConstByteSpan stored, uint64_t room) {
    // The room is computed from values in the image, so it is bounded before the buffer is resized
    // to it.
    if (room > kMaxChunkBytes + kDedupBlockSize) {
      throw CorruptImage();
    }
    output_.resize(room);
    return decompressor_->Process(stored, output_);
  }

  // The output is a row of records, each a header and one sector. A chunk may hold fewer than
  // perChunk records, but it must not end inside one.
  void CheckDiskChunk(const ChunkCheckInfo& info, ConstByteSpan stored) {
    const uint64_t record = uint64_t{info.sectorSize} + sizeof(SectorRecordHeader);
    if (Decompress(stored, info.perChunk * record) % record != 0) {
      throw CorruptImage();
    }
  }

  void CheckPartitionChunk(const ChunkCheckInfo& info, ConstByteSpan stored) {
    const ChunkGeometry geometry = info.Geometry();
    // The bitmap precedes the compressed data and is not compressed itself. It must be complete,
    // with at least one byte after it, before the expected size is worked out and the data split
    // off.
    if (stored.size() <= geometry.BitmapBytes()) {
      throw CorruptImage();
    }
    const uint64_t dataBytes = geometry.DataBytes(stored);
    if (dataBytes == 0 || dataBytes > kMaxChunkBytes) {
      throw CorruptImage();
    }
    const ConstByteSpan compressed = stored.subspan(geometry.BitmapBytes());
    if (!info.blockDeduplication) {
      if (Decompress(compressed, dataBytes) != dataBytes) {
        throw CorruptImage();
      }
      return;
    }
    if (dataBytes % kDedupBlockSize != 0) {
      throw CorruptImage();
    }
    output_.resize(dataBytes);
    // Only some blocks of such a chunk are stored in it. The rest come back as references, which
    // are verified against the deduplication store. The store is not null here, as
    // AddPartitionChunks refuses a deduplicated map without one.
    const std::vector<BlockReference> references =
        PlaceStoredBlocks(output_, compressed, *decompressor_);
    if (!references.empty()) {
      store_->VerifyBlocks(references);
    }
  }

  DedupSource* const store_;
  std::unique_ptr<Compressor> decompressor_;
  uint32_t algorithm_ = 0;
  Bytes output_;
};

// One item whose map is to be checked.
struct MapRecord {
  uint32_t index = 0;
  ImageItemType type = ImageItemType::None;
  Region map;
};

// Run picks the maps and visits them from the last to the first. Each visit adds the map's chunks
// to chunks_, merges duplicates, and reads those that no map still to come is expected to list.
// The bytes read come back through Take and go to the workers as jobs.
class ArchiveCheck final : private SortedChunkSink {
 public:
  ArchiveCheck(BackupImageReaderImp& reader, const CancelFlag* cancel, ProgressSink* sink)
      : reader_(reader), archive_(reader.Archive()), cancel_(cancel), sink_(sink) {}

  void Run(const std::vector<bool>& skip) {
    std::vector<MapRecord> records = SelectMaps(skip);
    if (records.empty()) {
      return;
    }
    // Items that share a map become neighbours, so comparing with the last one kept is enough to
    // drop repeats. The item with the lowest index stands for them all.
    std::ranges::sort(records, {}, [](const MapRecord& record) {
      return std::tuple(record.map.position, record.map.size, record.index);
    });
    std::vector<MapRecord> unique;
    for (const MapRecord& record : records) {
      if (!unique.empty() && unique.back().map == record.map) {
        if (unique.back().type != record.type) {
          throw CorruptImage();
        }
        continue;
      }
      unique.push_back(record);
    }

    archiveSize_ = archive_.SeekEnd(0);
    ThrowIfFailed(archive_, ResizerError::ReadError);
    progress_.Attach(sink_, nullptr);
    progress_.Start(archiveSize_, 1);
    queue_.emplace(std::make_unique<DecompressThread>(reader_.GetDedupSource()), kPendingJobs);

    for (size_t left = unique.size(); left-- > 0;) {
      ThrowIfCanceled(cancel_);
      AddChunks(unique[left]);
      MergeChunks();
      // Chunks that end beyond the start of the next map to visit are read now. With maps at 1000
      // and 5000, the first bound is 1000: a chunk from 900 to 1100 is read, while one from 200 to
      // 400 waits in case the map at 1000 lists it too. The last bound is 0, which leaves nothing
      // waiting.
      const uint64_t bound = left == 0 ? 0 : unique[left - 1].map.position;
      ReadRuns(bound);
    }
    // The jobs still in the queue must finish before progress is set to the whole archive.
    queue_->WaitForAll();
    queue_.reset();
    progress_.SetPosition(archiveSize_);
  }

 private:
  std::vector<MapRecord> SelectMaps(const std::vector<bool>& skip) {
    std::vector<MapRecord> records;
    for (uint32_t index = 0; index < reader_.ItemCount(); ++index) {
      // Items past the end of skip are checked, so an empty skip selects everything.
      if (index < skip.size() && skip[index]) {
        continue;
      }
      const ImageItem& item = *reader_.GetItem(index);
      switch (item.Type()) {
        case ImageItemType::PointInTime:
        case ImageItemType::VolumeGroup:
          break;
        case ImageItemType::HardDisk:
          // A disk may do without a map. A partition may not, and an extra file only if its size
          // is 0.
          if (!item.As<HardDiskItem>()->map.Empty()) {
            records.push_back({index, item.Type(), item.As<HardDiskItem>()->map});
          }
          break;
        case ImageItemType::Partition: {
          const Region map = item.As<PartitionItem>()->regions.map;
          if (map.Empty()) {
            throw CorruptImage();
          }
          records.push_back({index, item.Type(), map});
          break;
        }
        case ImageItemType::ExtraFile: {
          const ExtraFileItem& file = *item.As<ExtraFileItem>();
          if (file.description.size == 0 && file.map.Empty()) {
            break;
          }
          if (file.map.Empty()) {
            throw CorruptImage();
          }
          records.push_back({index, item.Type(), file.map});
          break;
        }
        default:
          throw InternalError("unknown image type");
      }
    }
    return records;
  }

  // Each info is allocated separately so that its address holds while infos_ grows; chunks and
  // jobs keep pointers to it.
  ChunkCheckInfo& NewInfo(ImageItemType type, uint32_t perChunk, uint32_t sectorsPerBlock,
                          uint32_t sectorSize, uint32_t compression, bool blockDeduplication) {
    return *infos_.emplace_back(std::make_unique<ChunkCheckInfo>(ChunkCheckInfo{
        type, perChunk, sectorsPerBlock, sectorSize, compression, blockDeduplication}));
  }

  void AddEntries(std::span<const ChunkEntry> entries, const ChunkCheckInfo& info) {
    for (const ChunkEntry& entry : entries) {
      // A deduplicated entry has its data in the deduplication store, not in the archive, so the
      // sweep leaves it out.
      if (!entry.IsDeduplicated()) {
        chunks_.push_back({entry.offset, entry.size, &info});
      }
    }
  }

  void AddChunks(const MapRecord& record) {
    switch (record.type) {
      case ImageItemType::HardDisk: {
        const DiskChunkMap map = DiskChunkMap::Load(archive_, record.map);
        CheckStatedSizes(*reader_.Find<HardDiskItem>(record.index), map);
        AddEntries(map.entries, NewInfo(record.type, map.sectorsPerChunk, 0, map.sectorSize,
                                        map.compression, false));
        return;
      }
      case ImageItemType::ExtraFile: {
        const ExtraFileChunkMap map = ExtraFileChunkMap::Load(archive_, record.map);
        const ExtraFileItem& file = *reader_.Find<ExtraFileItem>(record.index);
        CheckStatedSizes(file, map);
        // Leaving here keeps the entry count minus one, used below, from wrapping.
        if (map.entries.empty()) {
          return;
        }
        ChunkCheckInfo& whole = NewInfo(record.type, map.chunkSize, 1, 1, map.compression, false);
        whole.fileBytes = map.chunkSize;
        ChunkCheckInfo& last = NewInfo(record.type, map.chunkSize, 1, 1, map.compression, false);
        // The last chunk holds what the whole ones leave over: a file of 2500 bytes in chunks of
        // 1000 has three entries, and the last must unpack to 2500 - 2 * 1000 = 500.
        last.fileBytes = file.description.size - (map.entries.size() - 1) * uint64_t{map.chunkSize};
        AddEntries(std::span(map.entries).first(map.entries.size() - 1), whole);
        AddEntries(std::span(map.entries).last(1), last);
        return;
      }
      case ImageItemType::Partition:
        // The kind of map is found by trying: loading a tree map as a sequential one throws
        // IsRandomAccessStream, and the tree is then walked instead.
        try {
          AddPartitionChunks(record, SequentialChunkMap::Load(archive_, record.map));
        } catch (const IsRandomAccessStream&) {
          AddTreeChunks(record);
        }
        return;
      default:
        throw InternalError("unexpected image type");
    }
  }

  void AddPartitionChunks(const MapRecord& record, const SequentialChunkMap& map) {
    CheckStatedSizes(reader_, *reader_.Find<PartitionItem>(record.index), map);
    DedupSource* const store = reader_.GetDedupSource();
    if (map.dedupMode != DedupMode::None && store == nullptr) {
      throw DedupInvalid();
    }
    // Only the mode that deduplicates blocks changes how a stored chunk is unpacked. In the mode
    // that deduplicates chunks, those that are stored are ordinary ones.
    AddEntries(map.entries,
               NewInfo(record.type, map.blocksPerChunk, map.sectorsPerBlock, map.sectorSize,
                       map.compression, map.dedupMode == DedupMode::Blocks));
    if (map.dedupMode == DedupMode::Chunks) {
      VerifyDeduplicatedChunks(record, map, *store);
    }
  }

  // Chunks that the deduplication store holds for the archive must be there, each with one size.
  void VerifyDeduplicatedChunks(const MapRecord& record, const SequentialChunkMap& map,
                                DedupSource& store) {
    const Region region = reader_.Find<PartitionItem>(record.index)->regions.digests;
    const std::vector<BlockDigest> digests = ReadChunkDigests(archive_, region, map);
    std::vector<BlockReference> batch;
    for (size_t index = 0; index < map.entries.size(); ++index) {
      const ChunkEntry& entry = map.entries[index];
      if (!entry.IsDeduplicated()) {
        continue;
      }
      if (entry.size == 0) {
        throw CorruptImage();
      }
      // The digests seen are remembered across all maps of this check, so a chunk that many maps
      // share is looked up once. The same digest with another size is damage.
      const auto [known, added] = seenDigests_.try_emplace(digests[index], entry.size);
      if (!added) {
        if (known->second != entry.size) {
          throw CorruptImage();
        }
        continue;
      }
      batch.push_back({digests[index], nullptr, entry.size});
      // Asks the store in groups: 2500 new digests go out as 1024, 1024 and 452.
      if (batch.size() == kVerifyBatch) {
        store.VerifyBlocks(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) {
      store.VerifyBlocks(batch);
    }
  }

  // Contiguous chunks join the sweep; chunks kept in map blocks are read through the stream now.
  void AddTreeChunks(const MapRecord& record) {
    const std::unique_ptr<RandomAccessStream> stream =
        reader_.OpenRandomAccessStream(*reader_.Find<PartitionItem>(record.index));
    const ChunkGeometry& geometry = stream->Map();
    const ChunkCheckInfo& info =
        NewInfo(record.type, geometry.blocksPerChunk, geometry.sectorsPerBlock, geometry.sectorSize,
                geometry.compression, false);
    for (uint64_t chunk = 0; chunk < stream->GetChunkCount(); ++chunk) {
      ThrowIfCanceled(cancel_);
      if (!stream->HasChunk(chunk)) {
        continue;
      }
      if (const std::optional<Region> location = stream->GetContiguousChunk(chunk)) {
        // The size is narrowed to 32 bits below, so a larger one must be refused first.
        if (location->size > UINT32_MAX) {
          throw CorruptImage();
        }
        chunks_.push_back({location->position, static_cast<uint32_t>(location->size), &info});
      } else {
        Post(info, stream->GetChunk(chunk));
      }
    }
  }

  // Sorts the chunks and keeps one of each that several maps share.
  void MergeChunks() {
    std::ranges::sort(chunks_, {},
                      [](const SortedChunk& chunk) { return std::pair(chunk.offset, chunk.size); });
    std::vector<SortedChunk> merged;
    merged.reserve(chunks_.size());
    for (const SortedChunk& chunk : chunks_) {
      // The chunks are sorted, so an overlap shows against the last one kept. After 100 to 150, a
      // chunk at 150 is a neighbour and is kept, one from 120 to 130 is damage, and an exact
      // repeat with the same geometry is dropped. The result is free of overlaps, so ends ascend
      // with offsets, as ReadRuns requires.
      if (!merged.empty() && chunk.offset < merged.back().End()) {
        const SortedChunk& previous = merged.back();
        if (chunk.offset != previous.offset || chunk.size != previous.size ||
            !InfoOf(chunk).SameGeometry(InfoOf(previous))) {
          throw CorruptImage();
        }
        continue;
      }
      merged.push_back(chunk);
    }
    chunks_ = std::move(merged);
  }

  // Reads, run of volumes by run, the chunks that end after the bound; the others wait for the
  // maps before it.
  void ReadRuns(uint64_t bound) {
    while (!chunks_.empty() && chunks_.back().End() > bound) {
      const SortedChunk& last = chunks_.back();
      // The seek to the last byte of the last chunk comes before the request, which asks for the
      // bounds of the run of volumes at that place.
      archive_.Seek(static_cast<int64_t>(last.End() - 1));
      ThrowIfFailed(archive_, ResizerError::ReadError);
      backupmedia::VolumeBoundsRequest run;
      // If the archive does not support the request, everything beyond the bound is read as one
      // run.
      uint64_t runStart = bound;
      if (SendIfSupported(archive_, run, ResizerError::ReadError)) {
        runStart = std::max(bound, static_cast<uint64_t>(std::max<int64_t>(run.start, 0)));
      }
      // A run said to start at or past the chunk's end would select nothing, so the chunk's own
      // offset is used instead.
      if (runStart >= last.End()) {
        runStart = last.offset;
      }
      // A chunk that begins before the run and ends inside it is read with the run.
      const auto first = std::ranges::upper_bound(chunks_, runStart, {}, &SortedChunk::End);
      const std::span<const SortedChunk> selected(first, chunks_.end());
      const uint64_t runEnd = selected.back().End();
      // Chosen so that base plus a position in the run gives the bytes after the run plus the
      // distance into it. In an archive of 1000 with a run from 800 to 900, base is 100 - 800,
      // which wraps, and base + 850 is 150 again.
      const uint64_t base = archiveSize_ - std::min(archiveSize_, runEnd) - selected.front().offset;
      ReadSortedChunks(*this, selected, archive_, cancel_, progress_, base);
      chunks_.erase(first, chunks_.end());
    }
  }

  void Take(const SortedChunk& chunk, ConstByteSpan bytes) override { Post(InfoOf(chunk), bytes); }

  void Post(const ChunkCheckInfo& info, ConstByteSpan bytes) {
    auto job = std::make_unique<CheckJob>();
    job->info = &info;
    // Copied because the bytes belong to the caller, while a worker uses them later.
    job->stored.assign(bytes.begin(), bytes.end());
    queue_->Wait(1);
    queue_->NewJob(std::move(job));
  }

  static const ChunkCheckInfo& InfoOf(const SortedChunk& chunk) {
    // The cast holds because each chunk put into chunks_ has a ChunkCheckInfo as its owner.
    return *static_cast<const ChunkCheckInfo*>(chunk.owner);
  }

  BackupImageReaderImp& reader_;
  ri_file& archive_;
  const CancelFlag* const cancel_;
  ProgressSink* const sink_;
  Progress progress_;
  uint64_t archiveSize_ = 0;
  std::vector<std::unique_ptr<ChunkCheckInfo>> infos_;
  std::vector<SortedChunk> chunks_;
  std::map<BlockDigest, uint32_t> seenDigests_;
  // Last, so that its workers stop before the state above goes.
  std::optional<StandaloneJobQueue> queue_;
};

}  // namespace

Common::Error BackupImageReaderImp::CheckArchive(std::span<const uint32_t> indices,
                                                 const CancelFlag* cancel, ProgressSink* sink) {
  return CatchErrors([&] {
    std::vector<bool> skip(ItemCount(), true);
    for (const uint32_t index : indices) {
      if (index >= ItemCount()) {
        throw InternalError("index is out of range");
      }
      // The index of a point in time stands for the point and all items up to the next one: with
      // points at 0 and 4, index 0 selects items 0 to 3. Any other index selects just that item.
      const uint32_t end = Find<PointInTime>(index) != nullptr ? NextPoint(index) : index + 1;
      std::fill(skip.begin() + index, skip.begin() + end, false);
    }
    RunCheck(skip, cancel, sink);
  });
}

Common::Error BackupImageReaderImp::CheckArchive(const CancelFlag* cancel, ProgressSink* sink) {
  return CatchErrors([&] { RunCheck({}, cancel, sink); });
}

// Holds the image lock for the whole check. Damage found in the chunks is thrown by Run and
// therefore takes precedence over the report of passed-over data.
void BackupImageReaderImp::RunCheck(const std::vector<bool>& skip, const CancelFlag* cancel,
                                    ProgressSink* sink) {
  const ImageLock::Guard guard = Lock();
  // A locked image shows no items, and an empty check would pass it.
  if (IsEncrypted()) {
    throw InternalError("password required");
  }
  ArchiveCheck(*this, cancel, sink).Run(skip);
  // What the archive opened without is damage too, even when all that it holds is sound.
  backupmedia::PassedOverRequest passed;
  if (SendIfSupported(RawArchive(), passed, ResizerError::ReadError) && passed.passedOver) {
    throw MakeError(ResizerError::CommitPassedOver, passed.passedOver);
  }
}

}  // namespace resizer
