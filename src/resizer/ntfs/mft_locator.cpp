#include "resizer/ntfs/mft_locator.h"

#include <algorithm>

#include "resizer/ntfs/file.h"

namespace resizer::ntfs {
namespace {

uint64_t RecordsIn(const Volume& volume, uint64_t dataSize) {
  Require(dataSize % volume.RecordBytes() == 0, ThrowCorruptFileRecord);
  return dataSize / volume.RecordBytes();
}

// Later pieces are in records that only the runs added so far make readable.
void LoadMftRuns(Volume& volume, File& file) {
  MftLayout& mft = volume.Mft();
  file.EnumPieces(AttributeType::Data, {}, [&](const Attribute& piece) {
    Require(!piece.IsResident(), ThrowCorruptFileRecord);
    Runlist runs(piece, volume.ClusterCount());
    while (const std::optional<Run> run = runs.GetRun()) {
      Require(!run->IsSparse() && run->EndVcn() <= volume.ClusterCount(), ThrowCorruptRunList);
      if (run->vcn == 0) {
        Require(run->lcn == mft.cluster && run->length >= mft.runs.Clusters(),
                ThrowCorruptFileRecord);
        mft.firstExtentRecords = static_cast<uint32_t>(std::min(
            kMetafileRecordCount, run->length * volume.SectorsPerCluster() / mft.sectorsPerRecord));
        mft.runs = {};
      }
      mft.runs.Add(run->vcn, run->lcn, run->length);
    }
    return runs.NextVcn();
  });
  Require(mft.runs.Clusters() >= volume.ClustersForRecords(mft.recordCount),
          ThrowCorruptFileRecord);
}

void LocateMirror(Volume& volume) {
  MftLayout& mft = volume.Mft();
  const ContiguousStart mirror = FindContiguousStart(volume, kMftMirrorRecord, mft.mirrorCluster);
  const uint64_t records = RecordsIn(volume, mirror.dataSize);
  Require(records != 0 && records <= mft.recordCount &&
              mirror.clusters >= volume.ClustersForRecords(records),
          ThrowCorruptFileRecord);
  mft.mirroredRecords = records;
}

}  // namespace

void LocateMft(Volume& volume) {
  MftLayout& mft = volume.Mft();
  mft.runs = {};
  mft.runs.Append(mft.cluster, volume.ClustersForRecords(1));
  mft.recordCount = 1;

  FileRecord record(volume);
  record.Load(kMftRecord);
  const std::optional<Attribute> data = record.FindAttr(AttributeType::Data);
  Require(record.IsBaseRecord() && data && data->IsPlainNonResident(), ThrowCorruptFileRecord);
  mft.recordCount = RecordsIn(volume, data->NonResident().dataSize);
  Require(mft.recordCount >= kMetafileRecordCount, ThrowCorruptFileRecord);

  File file(record);
  const std::optional<Attribute> listed = file.FindAttr(AttributeType::Data);
  Require(listed && listed->Span().data() == data->Span().data(), ThrowCorruptAttributeList);
  LoadMftRuns(volume, file);
  LocateMirror(volume);
}

Bitmap LoadMftBitmap(const Volume& volume) {
  LoadedFile file(volume, kMftRecord);
  Bitmap bitmap = file->LoadBitmap(volume.Mft().recordCount, /*allowResident=*/false,
                                   AttributeType::Bitmap, {}, ThrowCorruptMFTBitmap);
  Require(bitmap.Count(0, kMetafileRecordCount) == kMetafileRecordCount, ThrowCorruptMFTBitmap);
  return bitmap;
}

ContiguousStart FindContiguousStart(const Volume& volume, uint64_t recordNumber, uint64_t cluster) {
  LoadedFile file(volume, recordNumber);
  const std::optional<Attribute> data = file->FindAttr(AttributeType::Data);
  Require(data && data->IsPlainNonResident(), ThrowCorruptFileRecord);
  const std::optional<Run> run = Runlist(*data, volume.ClusterCount()).GetRun();
  Require(run && run->lcn == cluster, ThrowCorruptFileRecord);
  return {run->length, data->NonResident().dataSize};
}

}  // namespace resizer::ntfs
