// The check of a snapshot, which decides the order of reading. The units of work are the file
// records, the clusters of the MFT bitmap and the clusters of $Bitmap. Each is processed once, and
// two units that must agree are compared by whichever comes second.
#include <algorithm>
#include <optional>

#include "resizer/library/number_array.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// A user file is UncountedFile until one of its records brings the first counted name.
// Directories, metafiles and extension records are OtherInUse, and so is, for the time being, a
// record that only the MFT bitmap has shown to be in use.
enum class RecordState : uint64_t {
  Unused,  // Or not known yet.
  UncountedFile,
  CountedFile,
  OtherInUse,
};

// The units of one kind: equal stretches of a stream.
struct Units {
  StoredRunlist runs;  // Sorted.
  uint32_t sectorsPerUnit = 0;
  Bitmap done;
  uint64_t sweepPosition = 0;
};

}  // namespace

class NTFSProcessor::SnapshotCheck {
 public:
  // The buffer holds at least one cluster and one record even when those exceed kReadBatchBytes,
  // so that one unit of each kind fits.
  explicit SnapshotCheck(NTFSProcessor& processor)
      : fs_(processor),
        volume_(processor.volume_),
        bitsPerCluster_(8 * volume_.ClusterBytes()),
        sectorsPerGranule_(std::min(volume_.SectorsPerCluster(), volume_.Mft().sectorsPerRecord)),
        accounted_(processor.usedClusters_),
        buffer_(volume_.AllocateSectors(
            std::max<uint64_t>({kReadBatchBytes / volume_.SectorSize(), volume_.SectorsPerCluster(),
                                volume_.Mft().sectorsPerRecord}))) {}

  void Check() {
    FindUnits();
    AnnounceUnits();
    accounted_.Init(fs_.blockCount_);
    states_.Init(volume_.Mft().recordCount, static_cast<uint64_t>(RecordState::OtherInUse));
    fs_.directoryCount_ = 0;

    // Offered sectors go first, and a sweep handles one batch before the snapshot is asked again.
    // The loop ends when nothing is offered and the units of all three kinds are done.
    for (;;) {
      if (const uint64_t sector = fs_.GetNextSnapshotSector(); sector != kNoSnapshotSector) {
        ProcessOfferedSector(sector);
      } else if (!Sweep(records_) && !Sweep(mftBitmap_) && !Sweep(clusterBitmap_)) {
        break;
      }
    }

    // Needs the complete accounted_, so it follows the loop. A middle cluster that is neither
    // claimed nor free is taken for the backup boot sector and marked, or the search below would
    // report it as lost.
    if (!accounted_.Test(fs_.MiddleCluster())) {
      fs_.backupBootInMiddle_ = true;
      accounted_.Set(fs_.MiddleCluster());
    }
    if (accounted_.FindClear() < fs_.blockCount_)
      fs_.conditionFlags_ |= kLostClusters;
  }

 private:
  void FindUnits() {
    const MftLayout& mft = volume_.Mft();
    records_ = {mft.runs, mft.sectorsPerRecord, Bitmap(mft.recordCount)};
    // Sorts the copy in records_. Sort refuses a list that is sorted already, so mft.runs itself
    // must stay unsorted.
    records_.runs.Sort();
    mftBitmap_ =
        BitmapUnits(kMftRecord, AttributeType::Bitmap, mft.recordCount, ThrowCorruptMFTBitmap);
    clusterBitmap_ =
        BitmapUnits(kBitmapRecord, AttributeType::Data, fs_.blockCount_, ThrowCorruptBlockBitmap);
  }

  Units BitmapUnits(uint64_t number, AttributeType type, uint64_t bits, ErrorCallback onDefect) {
    return {LoadedFile(volume_, number)->LoadBitmapRunlist(type, bits, onDefect),
            volume_.SectorsPerCluster(), Bitmap(volume_.ClustersForBits(bits))};
  }

  void AnnounceUnits() {
    const uint32_t granulesPerCluster = volume_.SectorsPerCluster() / sectorsPerGranule_;
    Bitmap wanted(fs_.blockCount_ * granulesPerCluster);
    // ClaimRun throws on a bit that is set, so streams that share a cluster are refused here. With
    // 8 sectors to a cluster and 2 to a record, a granule is 2 sectors and cluster 10 becomes bits
    // 40 to 43.
    for (const Units* units : {&records_, &mftBitmap_, &clusterBitmap_}) {
      units->runs.CopyToBitmap(wanted, granulesPerCluster);
    }
    fs_.SetSnapshotBitmap(/*reset=*/true, 0, sectorsPerGranule_, wanted.Size(), wanted.Data());
  }

  void ProcessOfferedSector(uint64_t sector) {
    const uint32_t sectorsPerCluster = volume_.SectorsPerCluster();
    for (Units* units : {&records_, &mftBitmap_, &clusterBitmap_}) {
      if (const std::optional<uint64_t> vcn = units->runs.FindLCN(sector / sectorsPerCluster)) {
        // With 8 sectors to a cluster and 2 to a record, sector 85 is sector 5 of cluster 10; if
        // that cluster holds VCN 3, the unit is (24 + 5) / 2 = 14.
        const uint64_t unit =
            (*vcn * sectorsPerCluster + sector % sectorsPerCluster) / units->sectorsPerUnit;
        // Process refuses a unit that is done, so this relies on the snapshot not offering a
        // sector that was read.
        if (unit < units->done.Size())
          return Process(*units, unit, 1);
      }
    }
    // The unused tail of a stream. The snapshot goes on offering it until it is read.
    fs_.Read(AlignDown(sector, sectorsPerGranule_), sectorsPerGranule_, buffer_.data());
  }

  // Processes the next units that are not done and lie together. False when none is left.
  bool Sweep(Units& units) {
    const uint64_t first = units.done.FindClear(units.sweepPosition);
    if (first >= units.done.Size())
      return false;
    const uint64_t sectors =
        std::min(volume_.GetContinuousArea(units.runs, first * units.sectorsPerUnit).count,
                 buffer_.size() / volume_.SectorSize());
    // A record split between runs can leave too few continuous sectors for one unit, hence the
    // minimum of 1.
    const uint64_t limit =
        std::min(first + std::max<uint64_t>(1, sectors / units.sectorsPerUnit), units.done.Size());
    // Stops short of the next done unit, since Process accepts only fresh ones. From unit 10 with
    // limit 42 and unit 20 done, the batch is 10 to 19.
    units.sweepPosition = std::min(limit, units.done.FindSet(first, limit));
    Process(units, first, units.sweepPosition - first);
    return true;
  }

  void Process(Units& units, uint64_t first, uint64_t count) {
    const ByteSpan data = buffer_.Span().first(count * units.sectorsPerUnit * volume_.SectorSize());
    volume_.ReadAttributeSectors(units.runs, first * units.sectorsPerUnit, data);
    const bool fresh = units.done.FindSet(first, first + count) == kNoBit;
    if (&units == &records_) {
      Ensure(fresh, "file record already processed");
      return ProcessRecords(first, data);
    }
    units.done.SetRange(first, first + count, true);
    if (&units == &mftBitmap_) {
      Ensure(fresh, "MFT bitmap block already processed");
      ProcessMftBitmap(first * bitsPerCluster_, data);
    } else {
      Ensure(fresh, "block bitmap block already processed");
      ProcessClusterBitmap(first * bitsPerCluster_, data);
    }
  }

  void ProcessMftBitmap(uint64_t firstRecord, ConstByteSpan bits) {
    const uint64_t count = std::min<uint64_t>(8 * bits.size(), states_.Size() - firstRecord);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t number = firstRecord + i;
      // A processed record is compared with its bit. For one still to come, a set bit is kept as
      // OtherInUse, and a clear bit leaves Unused, which NoteInUse rejects if the record turns out
      // to be in use.
      if (records_.done.Test(number)) {
        Require((State(number) != RecordState::Unused) == TestBit(bits, i), ThrowCorruptMFTBitmap);
      } else if (TestBit(bits, i)) {
        SetState(number, RecordState::OtherInUse);
      }
    }
  }

  void ProcessClusterBitmap(uint64_t firstCluster, ConstByteSpan bits) {
    const uint64_t count = std::min<uint64_t>(8 * bits.size(), fs_.blockCount_ - firstCluster);
    // Walks the stretches of clear bits, which are free clusters: 1 1 0 0 0 1 gives begin 2 and
    // end 5, and adds 3 to freeBlocks_. A free cluster that is accounted for already is claimed by
    // a file.
    for (uint64_t begin = FindNthClearBit(bits, 0, count); begin < count;) {
      const uint64_t end = std::min(count, FindNthSetBit(bits, begin, count));
      Require(accounted_.FindSet(firstCluster + begin, firstCluster + end) == kNoBit,
              ThrowCorruptBlockBitmap);
      accounted_.SetRange(firstCluster + begin, firstCluster + end, true);
      fs_.freeBlocks_ += end - begin;
      begin = FindNthClearBit(bits, end, count);
    }
  }

  void ProcessRecords(uint64_t first, ConstByteSpan images) {
    const uint32_t size = volume_.RecordBytes();
    const uint64_t end = first + images.size() / size;
    const auto imageOf = [&](uint64_t number) {
      return number >= first && number < end ? images.subspan((number - first) * size, size)
                                             : ConstByteSpan();
    };
    FileRecord record(volume_);
    for (uint64_t number = first; number < end; ++number) {
      // ProcessBaseFirst may have taken a later record of this batch out of turn.
      if (records_.done.Test(number))
        continue;
      records_.done.Set(number);
      if (State(number) == RecordState::Unused && !IsRecordInUse(imageOf(number))) {
        ++fs_.unusedRecords_;
        continue;
      }
      record.Load(number, imageOf(number));
      NoteInUse(record);
      if (!record.IsBaseRecord()) {
        const uint64_t base = record.BaseNumber();
        Require(base < states_.Size(), ThrowInvalidFileReference);
        if (!records_.done.Test(base))
          ProcessBaseFirst(record.BaseReference(), imageOf(base));
        Require(State(base) != RecordState::Unused, ThrowInvalidFileReference);
      }
      ProcessFileRecordSnapshot(record);
    }
  }

  // What an extension record counts for depends on the kind of its base.
  void ProcessBaseFirst(uint64_t reference, ConstByteSpan image) {
    // Keeps ProcessRecords from taking the base again. The separate FileRecord leaves the caller's
    // extension record intact, and since the base must be a base record itself, this never nests.
    records_.done.Set(RecordNumberOf(reference));
    FileRecord base(volume_);
    base.LoadReference(reference, image);
    Require(base.IsBaseRecord(), ThrowInvalidFileReference);
    NoteInUse(base);
    ProcessFileRecordSnapshot(base);
  }

  void NoteInUse(const FileRecord& record) {
    const uint64_t number = record.Number();
    // Must precede SetState, which overwrites what the bitmap left. If the bitmap cluster with
    // this record's bit is done and the state is still Unused, the bit was clear. With 4096-byte
    // clusters, record 40000 belongs to bitmap cluster 40000 / 32768 = 1.
    Require(!mftBitmap_.done.Test(number / bitsPerCluster_) || State(number) != RecordState::Unused,
            ThrowCorruptMFTBitmap);
    const bool userFile =
        record.IsBaseRecord() && !record.IsDirectory() && number >= kMetafileRecordCount;
    SetState(number, userFile ? RecordState::UncountedFile : RecordState::OtherInUse);
    if (record.IsBaseRecord() && record.IsDirectory())
      fs_.CountDirectory(number);
  }

  void ProcessFileRecordSnapshot(const FileRecord& record) {
    const uint64_t base = record.BaseNumber();
    const RecordState state = State(base);
    const uint64_t linksBefore = fs_.extraLinks_;
    for (const Attribute attribute : record) {
      if (attribute.Type() == AttributeType::FileName) {
        fs_.DoUpdateLinkCount(attribute, base);
      } else if (attribute.Type() == AttributeType::Data && state != RecordState::OtherInUse) {
        fs_.DoUpdateUsefulInformation(attribute);
      } else if (attribute.Type() == AttributeType::IndexRoot) {
        CheckIndexRoot(volume_, attribute);
      }
      if (!attribute.IsResident())
        AccountClusters(base, attribute);
    }
    // The first counted name stands for the file itself: three of them leave 2 extra links and 1
    // file. The state is kept under the base's number, so names in a later extension record all
    // count as extra.
    if (state == RecordState::OtherInUse) {
      fs_.extraLinks_ = linksBefore;
    } else if (state == RecordState::UncountedFile && fs_.extraLinks_ != linksBefore) {
      SetState(base, RecordState::CountedFile);
      --fs_.extraLinks_;
      ++fs_.fileCount_;
    }
  }

  void AccountClusters(uint64_t base, const Attribute& attribute) {
    fs_.NoteCompression(attribute);
    const CountingRunlist runs = ClaimClusters(attribute, accounted_, ThrowCorruptFileRecord);
    const StreamRole role = RoleOf(base, attribute);
    // Ordinary streams count in every cluster size, the other two roles only in size class 0, the
    // volume's own clusters.
    if (role == StreamRole::Ordinary)
      runs.AddTo(fs_.requiredClusters_);
    if (role == StreamRole::LogFile)
      fs_.logFileClusters_ += runs.ReqBlocks(0);
    if (role == StreamRole::BadClusters)
      fs_.badBlocks_ += runs.ReqBlocks(0);
  }

  RecordState State(uint64_t number) const { return static_cast<RecordState>(states_.Get(number)); }
  void SetState(uint64_t number, RecordState state) {
    states_.Set(number, static_cast<uint64_t>(state));
  }

  NTFSProcessor& fs_;
  const Volume& volume_;
  const uint64_t bitsPerCluster_;
  const uint32_t sectorsPerGranule_;  // What one bit of the snapshot's request bitmap covers.
  Bitmap& accounted_;                 // The clusters that a file claims or $Bitmap calls free.
  AlignedBuffer buffer_;
  Units records_;
  Units mftBitmap_;
  Units clusterBitmap_;
  NumberArray states_;
};

void NTFSProcessor::ReadControlStructuresSnapshot() {
  MinimalReadControlStructures();
  // The results stay in the processor, while the record states and the buffer go with this
  // temporary.
  SnapshotCheck(*this).Check();
}

}  // namespace resizer
