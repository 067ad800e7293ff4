/*
 * Backs up one group of partitions in a single pass. Every partition is analyzed first, since the
 * largest chunk among them sizes the one pipeline they share; then the streams are read in turn,
 * chunks left unresolved by deduplication are stored, and the maps are written last. The build
 * context carries state between these steps: once its inconsistency is set, no more snapshot
 * requests are served and no map is written. Whether the Bloom filter is empty decides when each
 * snapshot is told that its data has been read.
 */
#include "resizer/backup/builder/partition_pass.h"

#include <algorithm>
#include <deque>

#include "resizer/backup/builder/output_stream.h"

namespace resizer {
namespace {

// Anything outside A to Z, a zero or a lower-case letter included, falls back to the volume's
// name; 'C' gives "C:".
std::u16string VolumeDisplayName(const VolumeDescription& volume) {
  const char16_t letter = volume.value60;
  return letter >= u'A' && letter <= u'Z' ? std::u16string{letter, u':'} : volume.name;
}

Common::Error MakeVolumeWarning(BackupWarning code, std::u16string_view message,
                                const PartitionItem& item, Common::ErrorSite site = {}) {
  const std::u16string volume = VolumeDisplayName(item.description);
  return {
      site,
      code,
      message,
      {{"volume", std::u16string_view(volume)}, {"fstype", FSTypeName(item.information.fsType)}}};
}

class PartitionPass {
 public:
  PartitionPass(BuildContext& context, Parents& parents) : context_(context), parents_(parents) {}

  // The group must not be empty. The sizes are added to, so they accumulate over the groups.
  void Run(std::span<PartitionAdditions* const> group, bool isLastGroup, PointSizes& sizes) {
    const PartitionAdditions& first = *group.front();
    context_.Announce(BackupStage::Partition, first.id);
    first.NotifySnapshot(
        snapshot_stage::kBegin |
        (context_.parameters.changeTracking ? snapshot_stage::kWithChangeTracking : 0));
    const uint64_t largestChunk = Analyze(group);
    if (context_.inconsistency) {
      first.NotifySnapshot(snapshot_stage::kAbandon);
    }

    ChunkPipeline pipeline(context_, largestChunk);
    for (OutputStream& stream : streams_) {
      Read(stream, pipeline);
      sizes.partitionDataBytes += stream.TotalSectors() * stream.Geometry().sectorSize;
    }
    // RewriteUnresolved and WriteMap both need a drained pipeline.
    pipeline.Drain();
    if (context_.Deduplicates()) {
      StoreUnresolved(pipeline, isLastGroup);
    }
    // Taken after StoreUnresolved, so that the chunks posted there are counted too.
    sizes.bytesPassed += pipeline.BytesPassed();
    if (context_.hashStorage != nullptr) {
      context_.hashStorage->Flush();
    }
    if (!context_.inconsistency) {
      for (OutputStream& stream : streams_) {
        stream.WriteMap();
      }
    }
  }

 private:
  // With a Bloom filter chunks may have to be read again, so the snapshots must keep everything.
  bool ReadsOnce() { return context_.tables.Filter().Empty(); }

  // Returns the size of the largest chunk.
  uint64_t Analyze(std::span<PartitionAdditions* const> group) {
    // Noted before the streams exist, because the item's flag may be on after analysis without
    // having been asked for; only that case deserves a warning.
    std::vector<bool> askedForSectors;
    for (PartitionAdditions* partition : group) {
      askedForSectors.push_back(partition->item->description.sectorBySector);
      streams_.emplace_back(context_, *partition);
    }
    uint64_t largestChunk = 1;
    for (size_t i = 0; i < streams_.size(); ++i) {
      streams_[i].AnalyzeFileSystem(parents_);
      largestChunk = std::max(largestChunk, streams_[i].Geometry().ChunkBytes());
      if (context_.sink != nullptr && !askedForSectors[i]) {
        WarnIfDegraded(streams_[i]);
      }
    }
    return largestChunk;
  }

  // Needs a sink, which the caller checks. Gives at most one warning: a forced sector-by-sector
  // copy hides the one about exclusion.
  void WarnIfDegraded(const OutputStream& stream) const {
    const PartitionItem& item = *stream.Partition().item;
    const Common::Error& status = item.information.status;
    if (item.information.fsType == FSType::None || status.Is(ResizerError::UnsupportedFileSystem)) {
      return;
    }
    if (item.description.sectorBySector) {
      context_.sink->OnWarning(MakeVolumeWarning(BackupWarning::ForcedSectorBySector,
                                                 u"Forced sector-by-sector mode.", item)
                                   .Add(status));
    } else if (context_.parameters.exclusionFilter != nullptr && !stream.HasExclusionBitmap()) {
      context_.sink->OnWarning(MakeVolumeWarning(BackupWarning::ExclusionNotSupported,
                                                 u"File exclusion is not supported.", item));
    }
  }

  void Read(OutputStream& stream, ChunkPipeline& pipeline) {
    const bool isFirst = &stream == &streams_.front();
    if (!isFirst) {
      context_.Announce(BackupStage::Partition, stream.Partition().id);
    }
    StreamProgress progress(context_.stream, context_.sink, &context_.progressCounter);
    progress.Start(stream.SectorsToBackUp(), stream.Geometry().sectorSize);
    // Requests for the whole group are served while the first stream is read, and one volume that
    // delivers them is enough.
    const bool servesRequests =
        isFirst && ReadsOnce() && std::ranges::any_of(streams_, [](const OutputStream& other) {
          return other.Partition().volume->DeliversRequests();
        });
    // A pending request goes before the next chunks in sequence: ReadNext runs only when no
    // request was served, and the loop ends when it too has nothing left.
    while ((servesRequests && ServeRequest(pipeline)) || stream.ReadNext(pipeline)) {
      progress.SetPosition(stream.SectorsHandedOn());
    }
    if (stream.SectorsHandedOn() != stream.SectorsToBackUp()) {
      throw InternalError("number of backed up sectors differs from counted");
    }
    // With a filter in use, StoreUnresolved sends this notice instead, after its own reads.
    if (ReadsOnce()) {
      stream.Partition().NotifySnapshot(snapshot_stage::kDataRead);
    }
  }

  // Reads the chunk that a snapshot of the group wants out of the way, if there is one.
  bool ServeRequest(ChunkPipeline& pipeline) {
    if (context_.inconsistency) {
      return false;
    }
    Fdisk::SnapshotVolume& volume = *streams_.front().Partition().volume;
    Fdisk::SnapshotVolume::PendingRequest request;
    if (const Common::Error error = volume.GetPendingRequest(request)) {
      // The error is fatal unless the snapshot may be abandoned and abandoning it succeeds.
      // Otherwise reading goes on without requests, and Run leaves out the maps.
      if (!context_.MayAbandonSnapshot() || volume.ControlRequests(snapshot_stage::kAbandon)) {
        throw SnapshotError(error);
      }
      context_.inconsistency = error;
      return false;
    }
    if (request.volume == nullptr) {
      return false;
    }
    // The first volume answers for the group, so the request may belong to any of its streams.
    const auto owner = std::ranges::find(streams_, request.volume, [](const OutputStream& stream) {
      return stream.Partition().volume.get();
    });
    if (owner == streams_.end()) {
      throw InternalError("volume of next sector not found");
    }
    owner->BackupOutOfOrder(pipeline, request.position);
    return true;
  }

  void StoreUnresolved(ChunkPipeline& pipeline, bool isLastGroup) {
    // Kept from before ResolveFuzzyItems, which may create the filter anew; the notices below must
    // match what Read did.
    const bool readsOnce = ReadsOnce();
    if (!readsOnce) {
      parents_.ResolveFuzzyItems(isLastGroup && !context_.IsFullBackup());
      context_.ReturnToEnd();
    }
    for (OutputStream& stream : streams_) {
      stream.RewriteUnresolved(pipeline);
      // Drained for each stream, as the next RewriteUnresolved requires it and the notice must
      // follow the reads.
      pipeline.Drain();
      if (!readsOnce) {
        stream.Partition().NotifySnapshot(snapshot_stage::kDataRead);
      }
    }
  }

  BuildContext& context_;
  Parents& parents_;
  // A deque builds its elements in place and never moves them as it grows at the end.
  std::deque<OutputStream> streams_;
};

}  // namespace

// Each group gets a new pass, so streams and pipeline end with it; only the context and the
// parents carry over.
void BackupPartitions(BuildContext& context, Parents& parents,
                      std::span<PartitionAdditions* const> group, bool isLastGroup,
                      PointSizes& sizes) {
  PartitionPass(context, parents).Run(group, isLastGroup, sizes);
}

}  // namespace resizer
