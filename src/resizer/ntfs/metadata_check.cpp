// The full read: every record and index is checked, and the clusters that files claim are compared
// with $Bitmap.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

class NTFSProcessor::MetadataCheck {
 public:
  explicit MetadataCheck(NTFSProcessor& processor) : fs_(processor), volume_(processor.volume_) {}

  void ReadQuickly() {
    LoadClusterBitmap();
    fs_.requiredClusters_.fill(fs_.blockCount_ - fs_.freeBlocks_);
    LeaveOutSystemData(/*keepMarked=*/true);
    LeaveOutPagefiles();
  }

  void ReadInFull(const PartitionInformation* stored) {
    LoadClusterBitmap();
    fs_.LoadMFTBitmap();
    fs_.recordsToUpdate_ = fs_.mftBitmap_;

    const bool reuse =
        stored != nullptr && (stored->conditionFlags & kLostClusters) == 0 && !fs_.filter_.active;
    if (reuse) {
      TakeOverCounts(*stored);
    } else {
      // A stored record vouches for the indexes.
      if (stored == nullptr)
        indexChecker_.emplace(volume_, fs_.indexSectors_);
      ScanMft();
    }
    LeaveOutSystemData(/*keepMarked=*/false);

    if (reuse)
      fs_.requiredClusters_ = stored->ntfs.requiredClusters;
    if (stored != nullptr) {
      fs_.indexSectors_ = stored->ntfs.indexSectors;
      fs_.indexSectorsIncludeExcludedFiles_ = fs_.filter_.active;
    }
    Ensure(fs_.usedClusters_.Count() == fs_.requiredClusters_[0], "ReqBlocks miscalculated");
    LeaveOutPagefiles();
  }

 private:
  void LoadClusterBitmap() {
    fs_.MinimalReadControlStructures();
    LoadedFile file(volume_, kBitmapRecord);
    fs_.usedClusters_ = file->LoadBitmap(fs_.blockCount_, /*allowResident=*/false,
                                         AttributeType::Data, {}, ThrowCorruptBlockBitmap);
    CountFreeClusters();
  }

  void CountFreeClusters() { fs_.freeBlocks_ = fs_.blockCount_ - fs_.usedClusters_.Count(); }

  void TakeOverCounts(const PartitionInformation& stored) {
    fs_.directoryCount_ = stored.directoryCount;
    fs_.fileCount_ = stored.fileCount;
    fs_.extraLinks_ = stored.extraHardLinks;
    fs_.fileBytes_ = stored.fileBytes;
    fs_.unusedRecords_ = stored.unusedFileRecords;
    fs_.conditionFlags_ |= stored.conditionFlags & kUnsupportedCompression;
    if (stored.ntfs.backupBootInMiddle) {
      Ensure(fs_.usedClusters_.Test(fs_.MiddleCluster()),
             "backup boot sector is not marked as used");
      fs_.usedClusters_.Clear(fs_.MiddleCluster());
      fs_.backupBootInMiddle_ = true;
    }
  }

  void ScanMft() {
    fs_.directoryCount_ = 0;
    Bitmap referenced(fs_.blockCount_);
    RecordBatch batch(volume_);
    FileRecord record(volume_);
    for (uint64_t number = 0; number < volume_.Mft().recordCount; ++number) {
      const ConstByteSpan image = batch.Fetch(number);
      if (fs_.mftBitmap_.Test(number)) {
        record.Load(number, image);
        CheckRecord(record, referenced);
      } else {
        Require(!IsRecordInUse(image), ThrowCorruptMFTBitmap);
        ++fs_.unusedRecords_;
      }
    }
    CheckExtensionsAreListed();
    CompareWithClusterBitmap(std::move(referenced));
    if (indexChecker_)
      indexChecker_->CheckIndexNodes();
  }

  void CheckRecord(FileRecord& record, Bitmap& referenced) {
    Require(record.BaseNumber() < volume_.Mft().recordCount, ThrowInvalidFileReference);
    if (!fs_.filter_.KeepsRecord(record)) {
      // It stays among the records to update, so that a resize deletes it.
      fs_.mftBitmap_.Clear(record.Number());
      ++fs_.unusedRecords_;
      return;
    }
    const uint64_t base = CheckBaseNumber(record, fs_.mftBitmap_);
    if (record.IsBaseRecord()) {
      CheckFile(record);
    } else {
      extensions_.push_back({.record = record.Number(), .base = base});
    }

    if (!RecordNeedsUpdate(record)) {
      fs_.recordsToUpdate_.Clear(record.Number());
      return;
    }
    for (const Attribute attribute : record) {
      if (attribute.IsResident())
        continue;
      fs_.NoteCompression(attribute);
      ClaimClusters(attribute, referenced, ThrowCorruptRunList).AddTo(fs_.requiredClusters_);
    }
  }

  void CheckFile(FileRecord& base) {
    File file(base);
    NoteListedRecords(file);
    fs_.indexSectors_.back() += file.AttributeListSectors();
    CountFile(file);
    file.EnumAttrs(AttributeType::IndexRoot, [&](const Attribute& root) {
      if (indexChecker_) {
        indexChecker_->CheckIndex(root, file);
      } else {
        CheckIndexRoot(volume_, root);
      }
    });
    if (fs_.filter_.active) {
      // A record that named another base could be deleted with that one.
      for (const ListEntry& entry : file.ListEntries()) {
        base.CheckFileRef(file.HolderOf(file.FindAttr(entry)).BaseReference());
      }
      CalculateDeleteFilesFromIndexes(file, fs_.viewIndexFiles_, fs_.indexDeletionSectors_);
    }
  }

  void NoteListedRecords(const File& file) {
    const uint64_t base = file.Base().Number();
    for (const ListEntry& entry : file.ListEntries()) {
      const uint64_t holder = RecordNumberOf(entry.header->reference);
      if (holder == base)
        continue;
      // A record holds attributes of one file only.
      const auto [listed, added] = listedBy_.emplace(holder, base);
      Require(added || listed->second == base, ThrowInvalidFileReference);
    }
  }

  // An extension record that its base does not list belongs to no file: the resize would take its
  // attributes for those of the base, such as a second copy of a stream that it rebuilds.
  void CheckExtensionsAreListed() const {
    for (const Extension& extension : extensions_) {
      const auto listed = listedBy_.find(extension.record);
      Require(listed != listedBy_.end() && listed->second == extension.base,
              ThrowInvalidFileReference);
    }
  }

  void CountFile(File& file) {
    const uint64_t number = file.Base().Number();
    const uint64_t linksBefore = fs_.extraLinks_;
    file.EnumAttrs(AttributeType::FileName,
                   [&](const Attribute& name) { fs_.DoUpdateLinkCount(name, number); });
    if (file.Base().IsDirectory()) {
      fs_.CountDirectory(number);
    } else if (number >= kMetafileRecordCount && fs_.extraLinks_ != linksBefore) {
      ++fs_.fileCount_;
      --fs_.extraLinks_;
      file.EnumAttrs(AttributeType::Data,
                     [&](const Attribute& data) { fs_.DoUpdateUsefulInformation(data); });
      return;
    }
    fs_.extraLinks_ = linksBefore;
  }

  // From here on only the referenced clusters count as used.
  void CompareWithClusterBitmap(Bitmap referenced) {
    const Bitmap& marked = fs_.usedClusters_;
    for (uint64_t first = referenced.FindSet(); first != kNoBit;) {
      const uint64_t end = referenced.FindClear(first);
      Require(marked.FindClear(first, end) == end, ThrowCorruptBlockBitmap);
      first = referenced.FindSet(end);
    }
    if (!fs_.filter_.active) {
      const uint64_t middle = fs_.MiddleCluster();
      fs_.backupBootInMiddle_ = marked.Test(middle) && !referenced.Test(middle);
      const uint64_t unreferenced = marked.Count() - referenced.Count();
      if (unreferenced > (fs_.backupBootInMiddle_ ? 1 : 0))
        fs_.conditionFlags_ |= kLostClusters;
    }
    fs_.usedClusters_ = std::move(referenced);
    if (fs_.filter_.active)
      CountFreeClusters();
  }

  void LeaveOutSystemData(bool keepMarked) {
    const auto leaveOut = [this](uint64_t number, bool keep, AttributeType type,
                                 std::u16string_view name = {}) {
      return MarkDataAsUnused(*LoadedFile(volume_, number), keep, type, name);
    };
    leaveOut(kMftRecord, keepMarked, AttributeType::Bitmap);
    fs_.logFileClusters_ =
        leaveOut(kLogFileRecord, keepMarked && !fs_.filter_.active, AttributeType::Data);
    leaveOut(kBitmapRecord, keepMarked, AttributeType::Data);
    fs_.badBlocks_ =
        leaveOut(kBadClustersRecord, false, AttributeType::Data, kBadClustersStreamName);
  }

  // Their content is not wanted, but their space still is.
  void LeaveOutPagefiles() {
    const ClustersBySize required = fs_.requiredClusters_;
    const FileList pagefiles = fs_.FindPagefiles();
    FileRecord record(volume_);
    for (const uint64_t reference : pagefiles.References()) {
      record.LoadReference(reference);
      File file(record);
      if (const auto data = file.FindAttr(AttributeType::Data);
          data && data->IsPlainNonResident()) {
        MarkDataAsUnused(file, /*keepMarked=*/false, AttributeType::Data, {});
      }
    }
    fs_.requiredClusters_ = required;
  }

  // Takes a stream out of the required clusters and answers how many it has.
  uint64_t MarkDataAsUnused(File& file, bool keepMarked, AttributeType type,
                            std::u16string_view name) {
    uint64_t clusters = 0;
    file.EnumPieces(type, name, [&](const Attribute& piece) {
      Require(!piece.IsResident(), ThrowCorruptFileRecord);
      CountingRunlist runs(piece, fs_.blockCount_);
      while (const std::optional<Run> run = runs.GetRun()) {
        if (!keepMarked && !run->IsSparse()) {
          fs_.usedClusters_.SetRange(run->lcn, run->EndLcn(), false);
        }
      }
      runs.SubtractFrom(fs_.requiredClusters_);
      clusters += runs.ReqBlocks(0);
      return runs.NextVcn();
    });
    return clusters;
  }

  NTFSProcessor& fs_;
  const Volume& volume_;
  std::optional<IndexChecker> indexChecker_;
  // An extension record in use, with the base that its header names.
  struct Extension {
    uint64_t record;
    uint64_t base;
  };
  std::vector<Extension> extensions_;
  std::unordered_map<uint64_t, uint64_t> listedBy_;  // Record and the base that lists it.
};

void NTFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* stored) {
  MetadataCheck check(*this);
  if ((mode & kQuickMode) != 0) {
    check.ReadQuickly();
  } else {
    check.ReadInFull(stored);
  }
}

}  // namespace resizer
