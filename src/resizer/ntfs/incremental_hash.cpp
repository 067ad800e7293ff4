// The read for an incremental backup: one pass over the MFT that rebuilds the used clusters and
// finds the files whose records are as they were. Archives store the digests, so what is hashed,
// and in which order, must not change.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/md5.h"
#include "resizer/library/racily_clean.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kFirstLevelWithAnchors = 2;
// Windows stamps file times from a clock that advances in steps of up to 15.625 ms.
constexpr uint64_t kWriteTimeResolution = 156'250;

// What a reader of the backup needs before it can find any file's data.
bool IsMetadata(uint64_t base, const Attribute& attribute) {
  // `base` is the number of the file's base record, so an attribute in an extension record is
  // judged by the file it belongs to.
  const AttributeType type = attribute.Type();
  if (attribute.Is(AttributeType::AttributeList) ||
      attribute.Is(AttributeType::IndexAllocation, kFileNameIndexName)) {
    return true;
  }
  if (base == kSecureRecord) {
    return type == AttributeType::Data || type == AttributeType::IndexAllocation ||
           type == AttributeType::Bitmap;
  }
  return (base == kMftRecord || base == kAttrDefRecord || base == kUpcaseRecord) &&
         attribute.Is(AttributeType::Data);
}

// The later of the write time and the time the record changed, which the file system stamps
// from its clock even when a writer sets the others back; 0 for a record without the times.
uint64_t WriteTimeOf(const FileRecord& base) {
  const std::optional<Attribute> information = base.FindAttr(AttributeType::StandardInformation);
  if (!information || !information->IsResident() ||
      information->Value().size() < sizeof(StandardInformation)) {
    return 0;
  }
  const FileTimes times = information->Value().Read<StandardInformation>().times;
  return std::max<uint64_t>(times.modification, times.recordChange);
}

// Zeroes, in memory, what changes when a file is only read.
void HashFileRecord(Md5& md5, StoredRunlist& dataRuns, FileRecord& record) {
  // The file system changes the update sequence array whenever it writes the record, so hashing it
  // would make an untouched file look changed.
  const MultiSectorHeader protection = record.Header().protection;
  FillBytes(record.View().Sub(protection.arrayOffset, protection.arrayCount * sizeof(le16)), 0);
  for (const Attribute attribute : record) {
    if (attribute.IsResident()) {
      const MutableByteView value = attribute.Value();
      if (attribute.Is(AttributeType::StandardInformation) &&
          value.size() >= sizeof(StandardInformation)) {
        value.At<StandardInformation>().times.access = 0;
      } else if (attribute.Type() == AttributeType::FileName &&
                 value.size() >= sizeof(FileNameHeader)) {
        value.At<FileNameHeader>().times.access = 0;
      }
    } else if (attribute.Type() == AttributeType::Data) {
      Runlist runs(attribute, record.GetVolume().ClusterCount());
      while (const std::optional<Run> run = runs.GetRun()) {
        if (!run->IsSparse())
          dataRuns.Append(run->lcn, run->length);
      }
    }
  }
  md5.Update(record.View());
}

// The digests of the previous backup, asked for in ascending record order.
class PreviousDigests {
 public:
  PreviousDigests(const Bitmap& hashed, ConstByteSpan digests)
      : hashed_(hashed), digests_(digests) {}

  bool Empty() const { return hashed_.Empty(); }

  // The digests lie packed in the order of the set bits, so the number of set bits before `number`
  // is the index of its digest. With bits 30, 35 and 40 set, asking for 35 gives rank 1 and offset
  // 16; asking for 40 then counts only from 35 and gives rank 2 and offset 32. Going back to a
  // smaller number would break the count. Digests that end too early give no match.
  bool Matches(uint64_t number, const Md5Digest& digest) {
    // Archives store the bitmap without its trailing clear bytes.
    if (number >= hashed_.Size() || !hashed_.Test(number))
      return false;
    rank_ += hashed_.Count(position_, number);
    position_ = number;
    const uint64_t offset = rank_ * digest.size();
    return RangeFits(offset, digest.size(), digests_.size()) &&
           EqualBytes(digests_.subspan(offset, digest.size()), digest);
  }

 private:
  // Both members refer to the caller's objects, which HandOver overwrites, so no call of Matches
  // may follow it.
  const Bitmap& hashed_;
  ConstByteSpan digests_;
  uint64_t position_ = 0;
  uint64_t rank_ = 0;  // The set bits below position_.
};

}  // namespace

// Scan has to run before HandOver. The results for the caller collect in the members here, while
// the counts and cluster bitmaps go straight into the processor.
class NTFSProcessor::IncrementalHash {
 public:
  IncrementalHash(NTFSProcessor& processor, PreviousDigests previous,
                  std::vector<uint64_t> openFiles)
      : fs_(processor),
        volume_(processor.volume_),
        previous_(previous),
        openFiles_(std::move(openFiles)),
        batch_(volume_),
        racy_(kWriteTimeResolution, MsToNtTime(GetCurrentTimeMs() + kMsAheadOfOtherClocks)) {
    std::ranges::sort(openFiles_);
  }

  void Scan() {
    Start();
    FileRecord record(volume_);
    for (uint64_t number = 0; number < volume_.Mft().recordCount; ++number) {
      // Free records are fetched too, because one that claims to be in use while its bit is clear
      // is a defect as well; Load finds the opposite case.
      const ConstByteSpan image = batch_.Fetch(number);
      if (fs_.mftBitmap_.Test(number)) {
        record.Load(number, image);
        ProcessRecord(record);
      } else {
        Require(!IsRecordInUse(image), ThrowCorruptMFTBitmap);
      }
    }
    // Equal records do not prove equal data when a file was written so recently that another write
    // could carry the same time. The clusters of such files lose their unchanged mark once the
    // whole scan is over.
    for (const StoredRunlist& runs : racy_.Take()) {
      for (const Run& run : runs.Runs()) {
        unchanged_.SetRange(run.lcn, run.EndLcn(), false);
      }
    }
  }

  void HandOver(Bitmap& hashed, Buffer& hashes, Bitmap& unchanged) {
    hashed = std::move(hashed_);
    hashes = std::move(hashes_);
    unchanged = std::move(unchanged_);
  }

 private:
  void Start() {
    const uint64_t clusters = fs_.blockCount_;
    fs_.fileCount_ = 0;
    fs_.directoryCount_ = 0;
    // This and unusedRecords_ start at the full amount, and AccountRun and ProcessRecord subtract
    // what they find in use.
    fs_.freeBlocks_ = clusters;
    fs_.unusedRecords_ = volume_.Mft().recordCount;
    fs_.LoadMFTBitmap();
    if (fs_.filter_.active) {
      CheckKeptRecordsAreInUse();
    } else {
      pagefiles_ = fs_.FindPagefiles();
    }

    hashed_.Init(volume_.Mft().recordCount);
    // Without earlier digests Matches fails for every file, so nothing gets set in the bitmap of
    // size 0.
    unchanged_.Init(previous_.Empty() ? 0 : clusters);
    fs_.usedClusters_.Init(clusters);
    fs_.metadataClusters_.Init(clusters);
    // Set in this bitmap alone: in usedClusters_ it would make AccountRun reject a run that starts
    // at cluster 0 as an overlap.
    fs_.metadataClusters_.Set(0);
    fs_.runAnchors_.Init(fs_.bitmapLevel_ >= kFirstLevelWithAnchors ? clusters : 0);
  }

  void CheckKeptRecordsAreInUse() const {
    // Scan passes over records whose bit is clear, so a selected file that is missing from the
    // bitmap would otherwise be dropped without an error.
    const Bitmap& kept = fs_.filter_.kept;
    for (uint64_t number = kept.FindSet(kMetafileRecordCount); number != kNoBit;
         number = kept.FindSet(number + 1)) {
      Require(number < fs_.mftBitmap_.Size() && fs_.mftBitmap_.Test(number), ThrowCorruptMFTBitmap);
    }
  }

  void ProcessRecord(FileRecord& record) {
    const uint64_t number = record.Number();
    const uint64_t base = CheckBaseNumber(record, fs_.mftBitmap_);
    if (!record.IsBaseRecord() && fs_.filter_.active && number >= kMetafileRecordCount) {
      // Only a directory entry can have selected it, and those name base records.
      Require(!fs_.filter_.Keeps(number), ThrowInvalidFileReference);
    }
    if (!fs_.filter_.Keeps(base))
      return;
    --fs_.unusedRecords_;
    // Comes before HashFile, which alters the record. It runs for extension records too, so each
    // accounts for its own clusters when its number comes up, while the digest is made once, at
    // the base record.
    UpdateBitmap(record);

    if (!record.IsBaseRecord())
      return;
    if (record.IsDirectory()) {
      fs_.CountDirectory(number);
    } else if (number >= kMetafileRecordCount) {
      ++fs_.fileCount_;
      // The data of these change without a trace in their records.
      const uint64_t reference = record.Reference();
      // References include the sequence number, so an old entry does not exclude a new file that
      // reuses the record.
      if (!pagefiles_.Find(reference) && !std::ranges::binary_search(openFiles_, reference)) {
        HashFile(record);
      }
    }
  }

  void HashFile(FileRecord& base) {
    const uint64_t writeTime = WriteTimeOf(base);
    Md5 md5;
    StoredRunlist dataRuns;
    HashFileRecord(md5, dataRuns, base);
    for (const uint64_t reference : File(base).BuildFileRecordList(fs_.mftBitmap_)) {
      if (RecordNumberOf(reference) == base.Number())
        continue;
      FileRecord extension(volume_);
      // Find does not move the window, so the image that Scan is working from stays in place. For
      // a record outside the window it is empty, and LoadReference reads the disk.
      extension.LoadReference(reference, batch_.Find(RecordNumberOf(reference)));
      base.CheckFileRef(extension.Header().baseReference);
      HashFileRecord(md5, dataRuns, extension);
    }
    // Resident data is part of the record itself, so a file without clusters has none to mark as
    // unchanged and gets no digest.
    if (dataRuns.Clusters() == 0)
      return;

    const Md5Digest digest = md5.Finish();
    // Scan goes upward, so digests are appended in the order of their bits, which is what Matches
    // relies on when they come back as the previous ones.
    hashed_.Set(base.Number());
    Append(hashes_, digest);
    if (previous_.Matches(base.Number(), digest)) {
      dataRuns.CopyToBitmap(unchanged_);
      racy_.Add(writeTime, std::move(dataRuns));
    }
  }

  void UpdateBitmap(const FileRecord& record) {
    const uint64_t base = record.BaseNumber();
    for (const Attribute attribute : record) {
      if (attribute.Type() == AttributeType::Data && base >= kMetafileRecordCount) {
        fs_.DoUpdateUsefulInformation(attribute);
      }
      if (attribute.IsResident())
        continue;

      const StreamRole role = RoleOf(base, attribute);
      const bool metadata = IsMetadata(base, attribute);
      CountingRunlist runs(attribute, fs_.blockCount_);
      while (const std::optional<Run> run = runs.GetRun()) {
        if (!run->IsSparse())
          AccountRun(*run, role, metadata);
      }
      Require(runs.CoversPiece(), ThrowCorruptFileRecord);
      if (role == StreamRole::Ordinary)
        runs.AddTo(fs_.requiredClusters_);
    }
  }

  void AccountRun(const Run& run, StreamRole role, bool metadata) {
    // A cluster that is already marked means that two runs overlap.
    Require(fs_.usedClusters_.FindSet(run.lcn, run.EndLcn()) == kNoBit, ThrowCorruptRunList);
    fs_.freeBlocks_ -= run.length;
    // Bad clusters, and the log under a filter, leave before SetRange: they are gone from the free
    // count but are not marked as used.
    if (role == StreamRole::BadClusters) {
      fs_.badBlocks_ += run.length;
      return;
    }
    if (role == StreamRole::LogFile) {
      fs_.logFileClusters_ += run.length;
      // Restoring a selection resets the log anyway.
      if (fs_.filter_.active)
        return;
    }
    fs_.usedClusters_.SetRange(run.lcn, run.EndLcn(), true);
    if (metadata)
      fs_.metadataClusters_.SetRange(run.lcn, run.EndLcn(), true);
    if (!fs_.runAnchors_.Empty()) {
      fs_.runAnchors_.Set(run.lcn);
      // Finds the first VCN in the run that is a multiple of the level. At level 16, a run of 20
      // clusters from VCN 10 at LCN 100 sets 100 and 106; a run of 5 ends before VCN 16 and sets
      // only 100.
      const uint64_t toBoundary = AlignUp(run.vcn, fs_.bitmapLevel_) - run.vcn;
      if (toBoundary < run.length)
        fs_.runAnchors_.Set(run.lcn + toBoundary);
    }
  }

  NTFSProcessor& fs_;
  const Volume& volume_;
  PreviousDigests previous_;
  std::vector<uint64_t> openFiles_;
  FileList pagefiles_;
  RecordBatch batch_;
  Bitmap hashed_;
  Buffer hashes_;
  Bitmap unchanged_;
  RacilyCleanFiles<StoredRunlist> racy_;
};

void NTFSProcessor::GetIncrementalHash(Bitmap& hashed, Buffer& hashes, Bitmap& unchanged) {
  const std::span<const uint64_t> snapshotFiles = GetOpenFiles();
  std::vector<uint64_t> openFiles(snapshotFiles.begin(), snapshotFiles.end());
  MinimalReadControlStructures();
  // `hashed` and `hashes` go in with the digests of the previous backup and come out with the new
  // ones, so the old ones are lost to the caller.
  IncrementalHash hash(*this, {hashed, hashes}, std::move(openFiles));
  hash.Scan();
  hash.HandOver(hashed, hashes, unchanged);
}

}  // namespace resizer
