/*
 * Rebuilds the record set of one file from converted copies of its attributes and leaves the
 * result as patches in the plan. The attributes of all its records are gathered into one chain in
 * attribute list order, and the non-resident ones are cut anew into pieces that fit an empty
 * record. If the chain outgrows one record, it is spread over several and a new attribute list is
 * built. Each link holds an index into the file's record references, so lists and record images
 * are built only once those references have their final order.
 */
#include "resizer/ntfs/resize/file_split.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "resizer/ntfs/empty_volume.h"

namespace resizer::ntfs {
namespace {

constexpr uint64_t kMaxListClusters = 0x20000000;

// A copy of an attribute record, already converted for the destination.
struct Link {
  explicit Link(ConstByteSpan attribute) : bytes(attribute.begin(), attribute.end()) {
    FinishAttribute(bytes);
  }
  Attribute View() { return Attribute(bytes); }

  Bytes bytes;
  size_t record = 0;  // Its place among the file's records; 0 is the base.
};

using Chain = std::vector<Link>;

// The list is sized from this sum before it exists, and BuildList gives each entry the same
// length, so the reserved room and the written bytes agree.
uint16_t ListEntrySize(const Attribute& attribute) {
  return static_cast<uint16_t>(
      AlignUp(sizeof(AttributeListEntry) + attribute.StoredName().size(), kAttributeAlignment));
}

// Collects the runs of one attribute into pieces that each fit an empty record.
class PieceCutter {
 public:
  // No piece that begins before `limitVcn` reaches beyond it.
  PieceCutter(const Attribute& first, size_t capacity, uint64_t limitVcn)
      : header_(first.Span().begin(),
                first.Span().begin() + first.NonResident().mappingPairsOffset),
        runs_(capacity - std::min(capacity, header_.size())),
        limitVcn_(limitVcn) {}

  // Runs must come in VCN order without gaps. A run across the limit is split first: with a limit
  // of 100, a run at VCN 90, LCN 500, length 30 becomes 90/500/10 and 100/510/20. The inner call
  // ends at the limit, so it does not split again.
  void Add(Run run) {
    if (run.vcn < limitVcn_ && run.EndVcn() > limitVcn_) {
      const uint64_t before = limitVcn_ - run.vcn;
      Add({run.vcn, run.lcn, before});
      run = {limitVcn_, run.IsSparse() ? kHoleLcn : run.lcn + before, run.length - before};
    }
    // The first test keeps a piece from being closed while it is still empty, so a piece takes its
    // first run without asking whether it fits.
    if (run.vcn != firstVcn_ && (run.vcn == limitVcn_ || !runs_.Fits(run.lcn, run.length)))
      Cut();
    runs_.Add(run.lcn, run.length);
    nextVcn_ = run.EndVcn();
  }

  Chain Finish() {
    Cut();
    return std::move(pieces_);
  }

 private:
  // Closes the open piece, and the next one begins at the VCN after it. For an attribute without
  // clusters, Finish still yields one piece, and the subtraction for its last VCN wraps to all
  // ones.
  void Cut() {
    Bytes bytes = header_;
    Append(bytes, runs_.Encode());
    NonResidentHeader& piece = pieces_.emplace_back(bytes).View().NonResident();
    piece.firstVcn = firstVcn_;
    piece.lastVcn = nextVcn_ - 1;
    firstVcn_ = nextVcn_;
    runs_.Reset();
  }

  // The first old piece up to its run list. Every new piece starts as a copy of it, and only the
  // VCN range is set anew.
  const Bytes header_;
  RunlistBuilder runs_;
  const uint64_t limitVcn_;
  uint64_t firstVcn_ = 0;
  uint64_t nextVcn_ = 0;
  Chain pieces_;
};

// One object serves one Split, since the chain and the references are filled once and never reset.
class FileSplitter {
 public:
  FileSplitter(const Volume& source, RecordUpdater& updater, BlockMap& map, RecordPlan& plan)
      : source_(source), updater_(updater), map_(map), plan_(plan), base_(source) {}

  void Split(uint64_t reference) {
    base_.LoadReference(reference);
    // What is left between the first attribute and the end marker, rounded down. The offset of the
    // base record is taken for every record of the file.
    capacity_ =
        AlignDown(source_.RecordBytes() - base_.Header().firstAttributeOffset - kEndMarkerSize,
                  kAttributeAlignment);
    CollectAttributes();
    // The index leaps over the new pieces, not the old ones: two pieces at index 3 that are recut
    // into three move it to 6.
    for (size_t i = 0; i < chain_.size();) {
      i += chain_[i].View().IsResident() ? 1 : ResplitAttribute(i, kMaxVcn);
    }

    size_t total = 0;
    for (const Link& link : chain_)
      total += link.bytes.size();
    // When everything fits, the file ends up without an attribute list. The links keep record 0,
    // and any extension records become spare in AddFileRecordPatches.
    if (total > capacity_)
      SpreadOverRecords();
    // AllocateList removes the clusters it reuses, so this must come after SpreadOverRecords;
    // otherwise clusters of the new list would be released as well.
    for (const uint64_t cluster : oldListClusters_)
      map_.ReleaseBlockOfAttrlist(cluster);
    AddFileRecordPatches();
  }

 private:
  void CollectAttributes() {
    File file(base_);
    plan_.oldListSectors += file.AttributeListSectors();
    references_ = file.BuildFileRecordList(plan_.mftBitmap);
    // Index 0 must be the base, because links refer to records by their index here and 0 is their
    // default.
    std::erase(references_, base_.Reference());
    references_.insert(references_.begin(), base_.Reference());

    std::map<size_t, Link> byListPosition;
    for (uint64_t& reference : references_) {
      FileRecord record(source_, /*expandable=*/true);
      record.LoadReference(reference);
      base_.CheckFileRef(record.BaseReference());
      // The record gets a complete patch from here, so it is taken off the list of ordinary
      // updates.
      plan_.recordsToUpdate.Clear(record.Number());
      // The list describes the record as the source has it, so the positions are looked up before
      // the conversion changes the attributes.
      const std::map<uint16_t, size_t> positions = ListPositions(file, record);
      updater_.UpdateFileRecord(record, RecordUpdater::EmptyPieces::Remove);
      for (const Attribute attribute : record) {
        if (attribute.Is(AttributeType::AttributeList)) {
          if (record.IsBaseRecord() && !attribute.IsResident())
            NoteOldList(attribute);
        } else if (file.HasAttributeList()) {
          byListPosition.emplace(positions.at(attribute.Header().id), attribute.Span());
        } else {
          chain_.emplace_back(attribute.Span());
        }
      }
      // The base keeps its sequence number, which its directory entries carry.
      if (!record.IsBaseRecord() && record.Number() >= kMetafileRecordCount) {
        // This changes the element of references_ itself, from which the list entries and the
        // record headers later take the number. Records below kMetafileRecordCount keep theirs.
        reference = MakeFileRef(record.Number(), NextSequenceNumber(SequenceNumberOf(reference)));
      }
    }
    for (auto& [position, link] : byListPosition)
      chain_.push_back(std::move(link));
  }

  // By attribute id. The list must name exactly the attributes that the record has.
  static std::map<uint16_t, size_t> ListPositions(const File& file, const FileRecord& record) {
    std::map<uint16_t, size_t> positions;
    if (!file.HasAttributeList())
      return positions;
    for (size_t i = 0; i < file.ListEntries().size(); ++i) {
      const ListEntry& entry = file.ListEntries()[i];
      if (RecordNumberOf(entry.header->reference) != record.Number() || entry.NamesTheList())
        continue;
      Require(record.FindAttr(entry) && positions.emplace(entry.header->id, i).second,
              ThrowCorruptAttributeList);
    }
    size_t attributes = 0;
    for (const Attribute attribute : record) {
      if (!attribute.Is(AttributeType::AttributeList))
        ++attributes;
    }
    // Every entry has found an attribute and no id came twice, so equal counts mean that no
    // attribute is missing from the list.
    Require(attributes == positions.size(), ThrowCorruptAttributeList);
    return positions;
  }

  // The list has already been converted, so these are destination clusters. They are noted one by
  // one so that AllocateList can reuse some and leave the rest to be released.
  void NoteOldList(const Attribute& list) {
    Ensure(list.NonResident().lastVcn + 1 < kMaxListClusters, "huge attribute list found");
    Runlist runs(list, map_.Target().clusterCount);
    while (const std::optional<Run> run = runs.GetRun()) {
      Require(!run->IsSparse(), ThrowCorruptRunList);
      for (uint64_t lcn = run->lcn; lcn < run->EndLcn(); ++lcn)
        oldListClusters_.push_back(lcn);
    }
    Require(runs.CoversPiece(), ThrowCorruptRunList);
  }

  // Replaces the pieces of the attribute that begins at `index` and answers how many it has now.
  size_t ResplitAttribute(size_t index, uint64_t limitVcn) {
    const AttributeType type = chain_[index].View().Type();
    const std::u16string name = chain_[index].View().Name();
    const auto first = chain_.begin() + static_cast<ptrdiff_t>(index);
    const auto end = std::find_if_not(first, chain_.end(),
                                      [&](Link& link) { return link.View().Is(type, name); });
    // The list may name the pieces in another order, but the cutter needs them by VCN. The loop
    // below then demands that each begins exactly where the one before it ended.
    std::sort(first, end,
              [](Link& a, Link& b) { return a.View().FirstVcn() < b.View().FirstVcn(); });
    Ensure(first->View().FirstVcn() == 0 && !first->View().IsResident(), "nothing to split");

    PieceCutter cutter(first->View(), capacity_, limitVcn);
    uint64_t nextVcn = 0;
    for (auto old = first; old != end; ++old) {
      Require(!old->View().IsResident() && old->View().FirstVcn() == nextVcn, ThrowCorruptRunList);
      Runlist runs(old->View(), map_.Target().clusterCount);
      while (const std::optional<Run> run = runs.GetRun())
        cutter.Add(*run);
      Require(runs.CoversPiece(), ThrowCorruptRunList);
      nextVcn = runs.NextVcn();
    }
    const Chain pieces = cutter.Finish();
    chain_.insert(chain_.erase(first, end), pieces.begin(), pieces.end());
    return pieces.size();
  }

  void SpreadOverRecords() {
    const bool isMft = base_.Number() == kMftRecord;
    if (isMft)
      CutMftData();

    // Taken after the MFT data is cut, which can add pieces, and before the list joins the chain,
    // since it has no entry for itself.
    size_t listSize = 0;
    for (Link& link : chain_)
      listSize += ListEntrySize(link.View());
    const auto list = chain_.emplace(
        std::ranges::find_if(
            chain_, [](Link& link) { return link.View().Type() >= AttributeType::AttributeList; }),
        MakeResidentAttribute(AttributeType::AttributeList, {}, Bytes(listSize)));
    // The zero-filled resident list only holds the room. If the base cannot take it, a
    // non-resident one replaces it and the distribution starts over. The iterator stays valid
    // because Distribute leaves the chain's length alone.
    std::optional<StoredRunlist> listRuns;
    if (!Distribute()) {
      listRuns = AllocateList(listSize);
      *list = NonResidentList(*listRuns, listSize);
      Ensure(Distribute(), "attribute list runlist overflowed");
    }

    while (references_.size() < recordCount_)
      references_.push_back(AllocateRecord());
    // Distribute hands out record indexes in rising order, so sorting makes a higher index mean a
    // higher record number. Surplus records end up last. BuildList must wait for this, as it reads
    // the references by index.
    std::ranges::sort(references_.begin() + 1, references_.end(), {}, RecordNumberOf);
    if (isMft)
      CheckMftIsReachable();

    Bytes entries = BuildList();
    if (listRuns) {
      MakeAttrlistPatch(std::move(*listRuns), std::move(entries));
    } else {
      list->View().Value().WriteBytes(0, entries);
    }
  }

  bool IsMftData(Link& link) const {
    return base_.Number() == kMftRecord && link.View().Is(AttributeType::Data);
  }

  // The clusters from the start of the MFT through the end of this record. With records of 1024
  // bytes and clusters of 4096, record 15 needs 4 and record 16 needs 5.
  uint64_t VcnsUpToRecord(uint64_t number) const {
    return DivideRoundingUp((number + 1) * source_.RecordBytes(), map_.Target().clusterBytes);
  }

  // Record 0 gets a short first piece, which maps no more than the way to the second.
  void CutMftData() {
    // The MFT needs a second record for the rest of its data. It must be one that is neither due
    // for an update nor an extension of another file.
    if (references_.size() == 1) {
      FileRecord spare(source_);
      spare.Load(kFirstMftExtensionRecord);
      if (RecordNeedsUpdate(spare) || !spare.IsBaseRecord())
        throw FullCopyingRequired();
      plan_.recordsToUpdate.Clear(spare.Number());
      references_.push_back(spare.Reference());
    }
    const auto data = std::ranges::find_if(chain_, [this](Link& link) { return IsMftData(link); });
    Ensure(data != chain_.end() && !data->View().IsResident(), "strange MFT data attribute");
    // The first piece has to map the record that holds the second. If that is record 24, with
    // 1024-byte records and 4096-byte clusters, the cut falls at VCN 7.
    const uint64_t last = std::max(kFirstMftExtensionRecord, RecordNumberOf(references_[1]));
    ResplitAttribute(static_cast<size_t>(data - chain_.begin()), VcnsUpToRecord(last));
  }

  // Each piece must be in a record that the pieces before it map.
  void CheckMftIsReachable() {
    for (Link& link : chain_) {
      // The pieces before this one map only the VCNs below its first. With the same sizes, a piece
      // in record 30 must begin at VCN 8 or later.
      if (IsMftData(link) && link.record != 0 &&
          VcnsUpToRecord(RecordNumberOf(references_[link.record])) > link.View().FirstVcn()) {
        throw FullCopyingRequired();
      }
    }
  }

  // False when the base record cannot hold what it must.
  bool Distribute() {
    std::vector<size_t> room{capacity_};
    // An index equal to the number of records opens a new, empty one.
    const auto put = [&](Link& link, size_t record) {
      if (record == room.size())
        room.push_back(capacity_);
      if (link.bytes.size() > room[record])
        return false;
      room[record] -= link.bytes.size();
      link.record = record;
      return true;
    };
    const auto isPinned = [this](Link& link) {
      return link.View().Type() <= AttributeType::AttributeList || IsMftData(link);
    };
    // Pinned links go first, so that movable ones cannot use up the room they need in the base.
    // Each later piece of MFT data opens a record of its own, whose remaining room the second pass
    // may fill.
    for (Link& link : chain_) {
      if (!isPinned(link))
        continue;
      if (!IsMftData(link) || link.View().FirstVcn() == 0) {
        if (!put(link, 0))
          return false;
      } else {
        Ensure(put(link, room.size()), "failed to split mft data");
      }
    }
    size_t record = 0;
    for (Link& link : chain_) {
      if (isPinned(link))
        continue;
      if (link.bytes.size() > capacity_)
        throw FullCopyingRequired();
      // Some readers take the pieces of an attribute in the order of their records.
      if (link.View().FirstVcn() == 0)
        record = 0;
      // Ends at the latest with a new record, as the size was checked against an empty one. With
      // capacity 900 and 200 left in the base, pieces of 300 and 800 go to records 1 and 2; a next
      // attribute of 150 starts again at the base and fits there.
      while (!put(link, record))
        ++record;
    }
    recordCount_ = room.size();
    return true;
  }

  // In the old list's clusters as far as they go.
  StoredRunlist AllocateList(size_t size) {
    const uint64_t count = DivideRoundingUp(size, map_.Target().clusterBytes);
    std::vector<uint64_t>& clusters = oldListClusters_;
    while (clusters.size() < count)
      clusters.push_back(map_.AllocateBlockForAttrlist());
    // The lowest clusters are taken, in ascending order. A list of 5000 bytes with clusters of
    // 4096 takes two, and what remains in the vector is released by Split.
    std::ranges::sort(clusters);
    StoredRunlist runs;
    for (uint64_t i = 0; i < count; ++i)
      runs.Append(clusters[i], 1);
    clusters.erase(clusters.begin(), clusters.begin() + static_cast<ptrdiff_t>(count));
    return runs;
  }

  Link NonResidentList(const StoredRunlist& runs, size_t size) const {
    RunlistBuilder pairs;
    pairs.Add(runs);
    return Link(MakeNonResidentAttribute(AttributeType::AttributeList, {}, pairs.Encode(),
                                         runs.Clusters(), map_.Target().clusterBytes, size));
  }

  void MakeAttrlistPatch(StoredRunlist runs, Bytes entries) {
    // The sectors are counted only if some attribute has more than one piece; the patch is added
    // in either case.
    if (std::ranges::any_of(chain_, [](Link& link) { return link.View().FirstVcn() != 0; })) {
      plan_.newListSectors += DivideRoundingUp(entries.size(), source_.SectorSize());
    }
    plan_.clusterPatches.push_back({std::move(runs), std::move(entries)});
  }

  uint64_t AllocateRecord() {
    const uint64_t number = plan_.mftBitmap.FindClear(kFirstUserRecord);
    if (number >= plan_.mftBitmap.Size())
      throw FullCopyingRequired();
    // Marked at once, so that the next call finds a different record.
    plan_.mftBitmap.Set(number);
    // It may be that of an excluded file, which then needs no deleting.
    plan_.recordsToUpdate.Clear(number);

    AlignedBuffer image = source_.AllocateSectors(source_.Mft().sectorsPerRecord);
    source_.ReadFileRecords(number, image.Span());
    const auto old = ByteView(image.Span()).Read<FileRecordHeader>();
    // A record that was in use before goes on from its old sequence number. Otherwise the low 16
    // bits of the record number serve, but never 0: record 70000 gets 4464, and record 65536 gets
    // 1.
    const uint16_t sequenceNumber = old.protection.magic == kFileRecordMagic
                                        ? NextSequenceNumber(old.sequenceNumber)
                                        : std::max<uint16_t>(static_cast<uint16_t>(number), 1);
    return MakeFileRef(number, sequenceNumber);
  }

  // Within each record the attribute ids count up from 0 in the order of the chain.
  Bytes BuildList() {
    Bytes list;
    std::vector<uint16_t> nextIds(recordCount_);
    for (Link& link : chain_) {
      const Attribute attribute = link.View();
      // The list attribute uses up an id in its record although it gets no entry. The ids must
      // match those that BuildRecord brings about by appending the same chain in the same order.
      const uint16_t id = nextIds[link.record]++;
      if (attribute.Is(AttributeType::AttributeList))
        continue;
      const AttributeListEntry entry{.type = attribute.Type(),
                                     .length = ListEntrySize(attribute),
                                     .nameLength = attribute.Header().nameLength,
                                     .nameOffset = sizeof(AttributeListEntry),
                                     .firstVcn = attribute.FirstVcn(),
                                     .reference = references_[link.record],
                                     .id = id};
      const size_t end = list.size() + entry.length;
      Append(list, AsBytes(entry));
      Append(list, attribute.StoredName());
      // Pads the entry with zeros up to its aligned length.
      list.resize(end);
    }
    return list;
  }

  void AddFileRecordPatches() {
    FileRecord record(source_);
    for (size_t index = 0; index < references_.size(); ++index) {
      const uint64_t number = RecordNumberOf(references_[index]);
      // References beyond the new layout belong to records the file no longer needs. They are
      // rewritten as spare, and those from kMetafileRecordCount on are also marked free in the MFT
      // bitmap.
      if (index < recordCount_) {
        BuildRecord(record, index);
      } else {
        Ensure(number > kUpcaseRecord, "standard record is extension record");
        record.Create(number);
        InitSpareRecord(record, FormatTime());
        if (number >= kMetafileRecordCount)
          plan_.mftBitmap.Clear(number);
      }
      plan_.recordPatches[number] = record.SaveImage();
    }
  }

  void BuildRecord(FileRecord& record, size_t index) {
    record.Create(RecordNumberOf(references_[index]), &base_);
    FileRecordHeader& header = record.Header();
    header.sequenceNumber = SequenceNumberOf(references_[index]);
    // Numbering restarts at 0, as the entries of BuildList assume.
    header.nextAttributeId = 0;
    // Extension records point back to the base, which alone carries the link count.
    if (index != 0) {
      header.baseReference = references_[0];
      header.linkCount = 0;
    }
    for (const Link& link : chain_) {
      if (link.record == index)
        record.AppendAttribute(link.bytes);
    }
  }

  const Volume& source_;
  RecordUpdater& updater_;
  BlockMap& map_;
  RecordPlan& plan_;

  FileRecord base_;                        // As it is on the source.
  size_t capacity_ = 0;                    // Of an empty record.
  Chain chain_;                            // In the order of an attribute list.
  std::vector<uint64_t> references_;       // The base first, then by record number.
  size_t recordCount_ = 1;                 // How many of them the new layout takes.
  std::vector<uint64_t> oldListClusters_;  // On the destination; those not taken over.
};

}  // namespace

void SplitFile(const Volume& source, uint64_t reference, RecordUpdater& updater, BlockMap& map,
               RecordPlan& plan) {
  FileSplitter(source, updater, map, plan).Split(reference);
}

}  // namespace resizer::ntfs
