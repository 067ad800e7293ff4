// On the committed sample, which has DOS names, object ids, reparse points and a paging file.
#include <map>
#include <set>

#include "formats/ntfs/boot_sector.h"
#include "resizer/generic/operation.h"
#include "resizer/generic/processor_factory.h"
#include "resizer/ntfs/checks.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "support/disk/test_snapshot.h"

namespace resizer::ntfs {
namespace {

// Two sectors. A file record has the same 1024 bytes, so a record's number is also its VCN in the
// MFT.
constexpr uint64_t kCluster = 1024;

// As `fls -r` lists them.
constexpr uint64_t kDocs = 64;
// These are record numbers, and the tests use them both to reach a record and as bit numbers in
// the MFT and filter bitmaps.
constexpr uint64_t kDeep = 65;
constexpr uint64_t kDeeper = 66;
constexpr uint64_t kMany = 67;
constexpr uint64_t kPagefile = 71;
constexpr uint64_t kLeaf = 73;
constexpr uint64_t kLongName = 74;
constexpr uint64_t kLinked = 165;
constexpr uint64_t kLinkedExtension = 167;
constexpr uint64_t kSparse = 170;
constexpr uint64_t kSparseExtension = 172;
constexpr uint64_t kPacked = 173;

// Holds a private copy of the sample disk and the means to damage it precisely. The edit functions
// read a structure, let a callback change it in place and write it back with valid update
// sequences, so a test sees the refusal of the planted change and not of a torn sector.
class NtfsSample : public testing::Test {
 public:
  NtfsSample() {
    // The layout is found before any damage is done.
    const auto boot = ByteView(disk_->Peek(0, 512)).Read<BootSector>();
    // Has to be set before the first Load, since OffsetOf finds the MFT's own record through it.
    // That record then gives the runs through which the others are found.
    mft_ = boot.mftCluster * kCluster;
    Bytes record = Load(kMftRecord);
    Runlist runs(Find(record, AttributeType::Data), 2048);
    while (const auto run = runs.GetRun())
      mftRuns_.Append(run->lcn, run->length);
  }

  // The callback must keep the record's size, and what it gets refers to this local copy, so
  // nothing may hold on to it afterwards.
  void EditRecord(uint64_t number, const std::function<void(Bytes&)>& edit) {
    Bytes record = Load(number);
    edit(record);
    PatchRecord(record);
    disk_->Poke(OffsetOf(number), record);
  }
  void EditHeader(uint64_t number, const std::function<void(FileRecordHeader&)>& edit) {
    EditRecord(number, [&](Bytes& r) { edit(MutableByteView(r).At<FileRecordHeader>()); });
  }
  // Hands over the first attribute of the type in this one record; attributes in extension records
  // are not followed.
  void EditAttribute(uint64_t number, AttributeType type,
                     const std::function<void(const Attribute&)>& edit) {
    EditRecord(number, [&](Bytes& record) { edit(Find(record, type)); });
  }
  // The lists of the sample are not resident, and each fits in its first cluster.
  void EditListEntry(uint64_t number, size_t index,
                     const std::function<void(AttributeListEntry&)>& edit) {
    const uint64_t offset = LcnOf(number, AttributeType::AttributeList) * kCluster;
    Bytes list = disk_->Peek(offset, kCluster);
    const MutableByteView view(list);
    size_t at = 0;
    // Entries differ in length, so the way to number `index` leads over all those before it.
    for (; index > 0; --index)
      at += view.At<AttributeListEntry>(at).length;
    edit(view.At<AttributeListEntry>(at));
    disk_->Poke(offset, list);
  }
  // Changes the first sector alone; the backup copy of the boot sector stays as it was.
  void EditBoot(const std::function<void(BootSector&)>& edit) {
    auto boot = ByteView(disk_->Peek(0, 512)).Read<BootSector>();
    edit(boot);
    disk_->Poke(0, AsBytes(boot));
  }
  // Gives the first entry of the first index block that has children, or that has none.
  void EditIndexEntry(uint64_t directory, bool inner, const std::function<void(IndexEntry)>& edit) {
    // An index block has 4096 bytes, which are four clusters. If no block matches, the search runs
    // off the end of the index and LcnOf throws.
    for (uint64_t vcn = 0;; vcn += 4) {
      const uint64_t offset = LcnOf(directory, AttributeType::IndexAllocation, vcn) * kCluster;
      Bytes block = disk_->Peek(offset, 4096);
      const IndexNode node = IndexNode::CheckIndexBlock(block, vcn, 4);
      if ((node.Children() != 0) != inner)
        continue;
      // The node refers to `block`, so the edit lands in the bytes that are written back.
      edit(*node.begin());
      PatchRecord(block);
      return disk_->Poke(offset, block);
    }
  }
  // Bit 73, for example, is bit 1 of byte 9. The byte is looked for behind the attribute's first
  // cluster, so it must lie within the first run.
  void FlipBit(uint64_t record, AttributeType type, uint64_t bit) {
    const uint64_t offset = LcnOf(record, type) * kCluster + bit / 8;
    disk_->Poke(offset, Bytes{static_cast<uint8_t>(disk_->Peek(offset, 1)[0] ^ 1 << bit % 8)});
  }
  // The runs come in VCN order, so the first that ends beyond `vcn` contains it. A run from VCN 4
  // at cluster 100 gives 102 for VCN 6. Past the last run, value() throws.
  uint64_t LcnOf(uint64_t number, AttributeType type, uint64_t vcn = 0) {
    Bytes record = Load(number);
    for (Runlist runs(Find(record, type), 2048);;) {
      if (const auto run = runs.GetRun().value(); vcn < run.EndVcn())
        return run.lcn + vcn - run.vcn;
    }
  }
  // The first case needs no runs, which lets the constructor load the MFT's own record before they
  // are known.
  uint64_t OffsetOf(uint64_t number) const {
    return number == kMftRecord ? mft_ : mftRuns_.GetLCN(number)->lcn * kCluster;
  }
  TestDisk& Disk() { return *disk_; }

 protected:
  // Takes a snapshot in place of the sample disk where a test passes one.
  std::unique_ptr<FSProcessor> Open(Fdisk::SimpleDisk* disk = nullptr) {
    return InitSourceFSProcessor(NtfsPartition(disk != nullptr ? *disk : *disk_), FSType::NTFS);
  }

  // Walks the tree with the given answers and returns the kept files as a bitmap of record
  // numbers. The choice about paging files has to be made before the walk. 42 is the enumerator id
  // that the items are expected to carry.
  Bitmap Walk(const Selector::Function& function, bool excludePagefiles = false) {
    Selector selector(function);
    const auto processor = Open();
    processor->SetExcludePagefiles(excludePagefiles);
    processor->TraverseDirectoryTree(selector, 42, false);
    Bitmap kept;
    processor->GetFilterBitmap(kept);
    return kept;
  }

  std::unique_ptr<TestDisk> disk_ = NtfsSampleDisk();

 private:
  // Undoes the update sequence, without which the last two bytes of each sector would not be the
  // real data. EditRecord puts it back.
  Bytes Load(uint64_t number) const {
    Bytes record = disk_->Peek(OffsetOf(number), 1024);
    UnpatchRecord(record, kFileRecordArrayOffset);
    return record;
  }

  // Does not look for the end of the attributes, so the type must be present in the record. The
  // result refers to `record`, which has to outlive it.
  static Attribute Find(Bytes& record, AttributeType type) {
    const MutableByteView view(record);
    for (size_t offset = view.At<FileRecordHeader>().firstAttributeOffset;;) {
      const Attribute attribute(view.Sub(offset, view.At<AttributeHeader>(offset).length));
      if (attribute.Type() == type)
        return attribute;
      offset += attribute.Span().size();
    }
  }

  uint64_t mft_ = 0;
  StoredRunlist mftRuns_;
};

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
// The plant is a plain function pointer, so its lambda can't capture anything.
struct Damage {
  const char* name;
  ResizerError code;
  void (*plant)(NtfsSample&);
};

using enum AttributeType;
using Code = ResizerError;

const Damage kDamages[] = {
    {"ThreeSectorsPerCluster", Code::InvalidFileSystem,
     [](NtfsSample& v) { v.EditBoot([](BootSector& b) { b.sectorsPerCluster = 3; }); }},
    {"HugeRecords", Code::InvalidFileSystem,
     [](NtfsSample& v) { v.EditBoot([](BootSector& b) { b.clustersPerFileRecord = -32; }); }},
    {"LargerThanItsPartition", Code::InvalidPartitionSize,
     [](NtfsSample& v) { v.EditBoot([](BootSector& b) { b.totalSectors = 4098; }); }},
    {"MirrorElsewhere", Code::CorruptFileRecord,
     [](NtfsSample& v) { v.EditBoot([](BootSector& b) { b.mftMirrorCluster += 1; }); }},
    {"TornRecord", Code::CorruptFileRecord,
     [](NtfsSample& v) { v.Disk().Poke(v.OffsetOf(kLeaf) + 1022, FromHex("EEEE")); }},
    {"NameLongerThanItsValue", Code::CorruptFileRecord,
     [](NtfsSample& v) {
       // 99 characters take 198 bytes, more than the value of this short name has.
       v.EditAttribute(kLeaf, AttributeType::FileName,
                       [](const Attribute& a) { a.Value().At<FileNameHeader>().nameLength = 99; });
     }},
    {"UsedRecordMarkedFree", Code::CorruptMFTBitmap,
     [](NtfsSample& v) { v.FlipBit(kMftRecord, AttributeType::Bitmap, kLeaf); }},
    {"UsedClusterMarkedFree", Code::CorruptBlockBitmap,
     [](NtfsSample& v) { v.FlipBit(kBitmapRecord, Data, v.LcnOf(kLongName, Data)); }},
    {"BaseBeyondTheMft", Code::InvalidFileReference,
     [](NtfsSample& v) {
       // A reference to record 1048576, far more than this volume of 2 MiB can hold.
       v.EditHeader(kSparseExtension, [](FileRecordHeader& h) { h.baseReference = 1 << 20; });
     }},
    // Each as an extension record of a file whose list does not name it: one whose stream a
    // resize rebuilds, and an ordinary one.
    {"UnlistedExtensionOfTheClusterBitmap", Code::InvalidFileReference,
     [](NtfsSample& v) {
       v.EditHeader(kLongName, [](FileRecordHeader& h) { h.baseReference = kBitmapRecord; });
     }},
    {"UnlistedExtensionOfAListedFile", Code::InvalidFileReference,
     [](NtfsSample& v) {
       v.EditHeader(kLeaf, [](FileRecordHeader& h) { h.baseReference = MakeFileRef(kSparse, 1); });
     }},
    // A record named by two lists, its own base's coming first: the other base takes one of its
    // file names for that base's security descriptor.
    {"ExtensionListedByTwoBases", Code::InvalidFileReference,
     [](NtfsSample& v) {
       v.EditListEntry(kSparse, 2, [](AttributeListEntry& e) {
         e.type = FileName;
         e.reference = MakeFileRef(kLinkedExtension, 1);
         e.id = 0;
       });
     }},
    // Listed by one base while its header names another, which has a list of its own.
    {"ExtensionListedByAnotherBase", Code::InvalidFileReference,
     [](NtfsSample& v) {
       v.EditHeader(kSparseExtension,
                    [](FileRecordHeader& h) { h.baseReference = MakeFileRef(kLinked, 1); });
     }},
    {"ListNamesNoAttribute", Code::CorruptAttributeList,
     [](NtfsSample& v) {
       // The list still gives the old id, so its entry no longer matches an attribute.
       v.EditAttribute(kSparseExtension, Data, [](const Attribute& a) { a.Header().id += 1; });
     }},
    {"CrossLinkedFiles", Code::CorruptRunList,
     [](NtfsSample& v) {
       // The file has 3000 bytes and needs three clusters. Taking exactly three of the paging file
       // keeps its length right, so the double use is the one thing wrong.
       RunlistBuilder runs;
       runs.Add(v.LcnOf(kPagefile, Data), 3);
       v.EditAttribute(kLongName, Data,
                       [&](const Attribute& a) { CopyBytes(a.MappingPairs(), runs.Encode()); });
     }},
    {"RunsShortOfTheLastVcn", Code::CorruptRunList,
     [](NtfsSample& v) {
       // The runs cover VCNs 0 to 2, while the header now claims 3 as well.
       v.EditAttribute(kLongName, Data, [](const Attribute& a) { a.NonResident().lastVcn += 1; });
     }},
    {"InnerChildBeyondTheIndex", Code::CorruptIndex,
     [](NtfsSample& v) {
       // The volume has about 2000 clusters, so no index in it can reach VCN 4000.
       v.EditIndexEntry(kMany, true, [](IndexEntry e) { e.ChildVcn() = 4000; });
     }},
    {"LeafEntryOfNoLength", Code::CorruptIndex,
     [](NtfsSample& v) {
       // A walk that trusted this length would stay at the same entry for good.
       v.EditIndexEntry(kMany, false, [](IndexEntry e) { e.Header().length = 0; });
     }},
};

// NtfsSample is already a test, so just the parameter interface is added; TestWithParam would
// bring in a second base of the same kind.
class NtfsDamage : public NtfsSample, public testing::WithParamInterface<Damage> {};

TEST_P(NtfsDamage, IsRefusedWithItsCodeAndNeverWrittenTo) {
  GetParam().plant(*this);
  EXPECT_THROWS_CODE(CheckedNtfs(*disk_), GetParam().code);
  // Source and destination are the same disk, so any write would hit the damaged volume.
  PartitionInformation destination = NtfsPartition(*disk_);
  EXPECT_THROWS_CODE(CopyPartition(destination, NtfsPartition(*disk_), {.fsType = FSType::NTFS}),
                     GetParam().code);
  // What the plants poke is not counted as a request, so the number starts at zero.
  EXPECT_EQ(disk_->CountRequests(Fdisk::IoOperation::Write), 0U);
}

INSTANTIATE_TEST_SUITE_P(, NtfsDamage, testing::ValuesIn(kDamages),
                         [](const auto& info) { return info.param.name; });

TEST_F(NtfsSample, TheSnapshotReadFindsAWrongMftBitmapInEitherOrder) {
  FlipBit(kMftRecord, AttributeType::Bitmap, kLeaf);
  for (uint64_t seed = 0; seed < 8; ++seed) {
    TestSnapshot snapshot(*disk_, 100, seed);
    EXPECT_THROWS_CODE(Open(&snapshot)->ReadControlStructuresSnapshot(), Code::CorruptMFTBitmap);
  }
}

TEST_F(NtfsSample, LoopsInTheTreeAndInAnIndexAreRefused) {
  // Made before the damage, because the walk behind it would itself be refused afterwards.
  const resizer::Bitmap filter =
      FilterKeeping(*disk_, [](const std::string& path) { return !path.ends_with("7"); });
  // The first entry of an index root's value comes after two headers of 16 bytes. Sending the one
  // in /docs/deep back to /docs closes a circle of directories.
  EditAttribute(kDeep, AttributeType::IndexRoot, [](const Attribute& root) {
    root.Value().At<IndexEntryHeader>(32).fileReference = MakeFileRef(kDocs, 1);
  });
  EXPECT_THROWS_CODE(Walk([](auto&, auto&) { return FileSelection::IncludeWithContent; }),
                     Code::CorruptIndex);

  uint64_t innerVcn = 0;
  // The root's first entry is expected to have no key, so the VCN of its child follows the 16-byte
  // entry header: 32 + 16 = 48. With that VCN as its child, the inner block below points to
  // itself.
  EditAttribute(kMany, AttributeType::IndexRoot,
                [&](const Attribute& root) { innerVcn = root.Value().Read<le64>(48); });
  EditIndexEntry(kMany, true, [&](IndexEntry entry) { entry.ChildVcn() = innerVcn; });
  EXPECT_THROWS_CODE(FixPartition(NtfsPartition(*disk_), {}, filter), Code::CorruptIndex);
}

TEST_F(NtfsSample, ItemsDescribeTheirEntries) {
  std::map<std::string, EntryKind> kinds;
  Walk([&](const std::string& path, BackupFileInfo& item) {
    // A path that came up twice would fail here, as emplace refuses a key that is present.
    EXPECT_TRUE(kinds.emplace(path, item.FileType()).second) << path;
    EXPECT_EQ(item.EnumeratorId(), 42U);
    EXPECT_EQ(Utf16ToUtf8(item.FileName()), path.substr(path.rfind('/') + 1));
    // Both load the file's record while its directory is being walked.
    const uint32_t links = item.HardLinkCount();
    const std::string shortName = Utf16ToUtf8(item.ShortName());
    if (path.starts_with("/many/")) {
      // The last two digits go into the short name: "file number 07" has F07~1.
      EXPECT_EQ(shortName, "F" + path.substr(path.size() - 2) + "~1");
    } else if (path.starts_with("/links/")) {
      EXPECT_EQ(links, 7U);
      EXPECT_EQ(RecordNumberOf(item.InodeId()), kLinked);
    } else if (path == "/docs/A long name.txt") {
      EXPECT_EQ(shortName, "ALONGN~1.TXT");
      EXPECT_EQ(item.Size(), 3000U);
      // 3000 bytes round up to three clusters of 1024.
      EXPECT_EQ(item.SizeOnDisk(), 3072U);
      EXPECT_EQ(item.ModificationTime(), 1600000000U);
      EXPECT_EQ(item.AccessTime(), 1500000000U);
      EXPECT_TRUE(item.IsHidden());
    } else if (path == "/docs") {
      // The archive bit is masked out, so the test holds whether or not it is set.
      EXPECT_EQ(item.DOSAttributes() & ~kFileArchive, kFileDosDirectory);
    }
    // Keeps each entry and goes on into directories, so that the callback sees the whole tree.
    return FileSelection::IncludeAndAskAboutContent;
  });
  EXPECT_EQ(kinds.size(), 111U);
  EXPECT_EQ(kinds["/symlink"], EntryKind::FileSymLink);
  EXPECT_EQ(kinds["/junction"], EntryKind::Junction);
  EXPECT_EQ(kinds["/docs/deep/er"], EntryKind::Directory);
}

TEST_F(NtfsSample, AnswersDecideWhatIsKeptAndWhatIsAsked) {
  std::set<std::string> asked;
  // Include keeps /many without its files and does not ask about them. IncludeWithContent keeps
  // what is in /packed, also without asking. AskAboutContent keeps nothing by itself, but a
  // directory is kept when something below it is: /docs, deep and er come in through the leaf.
  const resizer::Bitmap kept = Walk([&](const std::string& path, BackupFileInfo&) {
    asked.insert(path);
    if (path == "/docs/deep/er/leaf" || path == "/many" || path == "/links/data") {
      return FileSelection::Include;
    }
    return path == "/packed" ? FileSelection::IncludeWithContent : FileSelection::AskAboutContent;
  });
  std::set<uint64_t> records;
  // Starts behind the first 16 records, the volume's own, which are checked separately below.
  for (uint64_t i = kept.FindSet(16); i != kNoBit; i = kept.FindSet(i + 1))
    records.insert(i);
  // 24 to 26 are the files of $Extend, 68 is /links and 69 /packed.
  EXPECT_EQ(records, (std::set<uint64_t>{24, 25, 26, kDocs, kDeep, kDeeper, kMany, 68, 69, kLeaf,
                                         kLinked, kPacked}));
  EXPECT_EQ(kept.Count(0, 16), 16U);
  EXPECT_FALSE(asked.contains("/packed/text") || asked.contains("/many/file number 00"));

  // Neither number is a valid answer, and both must end the walk.
  for (const int answer : {-1, 5}) {
    EXPECT_THROWS_CODE(Walk([&](auto&, auto&) { return static_cast<FileSelection>(answer); }),
                       Code::Canceled);
  }
}

TEST_F(NtfsSample, OnlyThePagingFileOfTheRootIsLeftOut) {
  const auto all = [](auto&, auto&) { return FileSelection::IncludeWithContent; };
  resizer::Bitmap kept = Walk(all);
  // Clearing this one bit has to be the whole difference between the two walks.
  kept.Clear(kPagefile);
  EXPECT_TRUE(Walk(all, /*excludePagefiles=*/true) == kept);

  PartitionInformation record = NtfsPartition(*disk_);
  UsedBlocks with;
  UsedBlocks without;
  GetUsedBlocks(disk_.get(), record, with, false);
  // Saved now, because the second call writes to the same record.
  const uint64_t required = record.ntfs.requiredClusters[0];
  GetUsedBlocks(disk_.get(), record, without, true);
  // The paging file has five clusters. Without them both bitmaps must be equal, so nothing else
  // was left out.
  with.blocks.SetRange(LcnOf(kPagefile, Data), LcnOf(kPagefile, Data) + 5, false);
  EXPECT_TRUE(without.blocks == with.blocks);
  // Leaving out the contents does not make the volume need less room, since the file itself stays.
  EXPECT_EQ(record.ntfs.requiredClusters[0], required);
}

TEST_F(NtfsSample, TheDigestIsThatOfTheRecordsWithoutAccessTimes) {
  // Takes a new snapshot and a new record each time, while the bitmaps belong to the caller and
  // carry the hashes from one call to the next.
  const auto hash = [&](FileSystemBitmaps& bitmaps, std::vector<uint64_t> openFiles = {}) {
    TestSnapshot snapshot(*disk_);
    snapshot.openFiles = std::move(openFiles);
    PartitionInformation record = NtfsPartition(*disk_);
    UsedBlocks used;
    GetFileSystemBitmaps(&snapshot, record, used, /*excludePagefiles=*/true, bitmaps, 4);
  };
  FileSystemBitmaps bitmaps;
  hash(bitmaps);
  // There were no earlier hashes, so nothing can count as unchanged yet.
  EXPECT_TRUE(bitmaps.unchangedBlocks.Empty());
  EXPECT_FALSE(bitmaps.hashed.Test(kLeaf) || bitmaps.hashed.Test(kPagefile));
  // Archives store digests. This one, of three records, was worked out by a separate script.
  const uint64_t rank = bitmaps.hashed.Count(0, kSparse);
  // The digests stand in record order, 16 bytes for each set bit of `hashed`. The number of bits
  // set before this record is therefore its place in the array.
  EXPECT_EQ(ToHex(ConstByteSpan(bitmaps.hashes).subspan(16 * rank, 16)),
            ToHex(FromHex("adbdd2f91f42cca81b5b6440d9567450")));

  EXPECT_TRUE(bitmaps.first.Test(0) &&
              bitmaps.first.Test(LcnOf(kMany, AttributeType::IndexAllocation)));
  EXPECT_FALSE(bitmaps.first.Test(LcnOf(kLongName, Data)));
  // The paging file is excluded, and still one of its five clusters is in this bitmap.
  EXPECT_EQ(bitmaps.second.Count(LcnOf(kPagefile, Data), LcnOf(kPagefile, Data) + 5), 1U);

  // A new access time must leave the digest alone, while a new modification time must change it.
  EditAttribute(kLongName, AttributeType::StandardInformation,
                [](const Attribute& a) { a.Value().At<FileTimes>().access += 1; });
  EditAttribute(kLinked, AttributeType::StandardInformation,
                [](const Attribute& a) { a.Value().At<FileTimes>().modification += 1; });
  // A file reported as open gets no hash and does not count as unchanged, though nothing in it was
  // edited.
  hash(bitmaps, {MakeFileRef(kPacked, 1)});
  EXPECT_TRUE(bitmaps.unchangedBlocks.Test(LcnOf(kLongName, Data)));
  EXPECT_FALSE(bitmaps.unchangedBlocks.Test(LcnOf(kLinked, Data)));
  EXPECT_FALSE(bitmaps.unchangedBlocks.Test(LcnOf(kPacked, Data)) || bitmaps.hashed.Test(kPacked));
}

TEST_F(NtfsSample, AStoredRecordSparesTheScanAndKeepsItsFlags) {
  // A compression unit that the resizer does not support, which the check flags and does not
  // refuse.
  EditAttribute(kPacked, Data, [](const Attribute& a) { a.NonResident().compressionUnit = 1; });
  const PartitionInformation first = CheckedNtfs(*disk_);
  ASSERT_EQ(first.conditionFlags, NTFSProcessor::kUnsupportedCompression);

  disk_->ClearRequests();
  // The copy takes over the findings of the first check, so checking it needs to read little more
  // than a few structures.
  PartitionInformation second = first;
  CheckFileSystem(second);
  EXPECT_LT(disk_->CountSectors(Fdisk::IoOperation::Read), 50U);
  EXPECT_EQ(second.conditionFlags, first.conditionFlags);
  EXPECT_EQ(second.fileBytes, first.fileBytes);
  EXPECT_EQ(second.ntfs.requiredClusters, first.ntfs.requiredClusters);

  // The flag has a consequence: a copy to another cluster size is refused, here from 1024 to 4096
  // bytes.
  TestDisk other(16384);
  PartitionInformation destination = NtfsPartition(other);
  EXPECT_THROWS_CODE(
      CopyPartition(destination, first, {.fsType = FSType::NTFS, .sectorsPerBlock = 8}),
      Code::ResizeImpossible);

  // Such values come from a wrong stored record and not from the disk, hence the internal error.
  // Neither 0 nor 3 is a power of two.
  for (const uint32_t sectorsPerBlock : {0U, 3U, 256U}) {
    second.sectorsPerBlock = sectorsPerBlock;
    EXPECT_CODE(CalculatePartitionParameters(destination, second, {.fsType = FSType::NTFS}),
                Code::Internal)
        << sectorsPerBlock;
  }
}

TEST_F(NtfsSample, ALostClusterIsFlaggedUnlessItIsTheMiddleOne) {
  // The mirror is in the middle until the volume grows.
  TestDisk large(16384);
  PartitionInformation record = NtfsPartition(large);
  CopyPartition(record, NtfsPartition(*disk_), {.fsType = FSType::NTFS});
  // Record 6 is the cluster bitmap. istat ends with its cluster numbers, and stoull takes the
  // first on the last line.
  const uint64_t bitmap =
      std::stoull(RunChecked("istat " + Quote(ImageOf(large, record)->Path()) + " 6 | tail -n 1"));
  // With 8191 clusters the middle one is 4095, which is bit 7 of byte 511, hence 80. The poke
  // replaces the whole byte, so its other clusters have to be free.
  large.Poke(bitmap * kCluster + record.blockCount / 2 / 8, FromHex("80"));
  record = CheckedNtfs(large);
  EXPECT_TRUE(record.ntfs.backupBootInMiddle);
  EXPECT_EQ(record.conditionFlags, 0U);
  EXPECT_EQ(record.fsSectors, record.blockCount * 2);

  // Bit 0 of byte 1000 marks cluster 8000, which no file owns.
  large.Poke(bitmap * kCluster + 1000, FromHex("01"));
  EXPECT_EQ(CheckedNtfs(large).conditionFlags, NTFSProcessor::kLostClusters);
}

TEST_F(NtfsSample, TheBootFixFollowsThePartitionAndSparesTheLastCluster) {
  TestDisk moved(100 + 5000);
  moved.SetGeometry({.sectorsPerTrack = 32, .highestHead = 63});
  moved.Poke(100 * 512, disk_->Content());
  // The partition begins at sector 100, and a base of 37 leaves the 63 hidden sectors expected
  // below. The highest head is 63, which makes 64 heads.
  FixPartition(NtfsPartition(moved, 100), {.hiddenSectorsBase = 37});
  auto expected = ByteView(disk_->Peek(0, 512)).Read<BootSector>();
  // 2047 clusters of two sectors. The larger partition does not make the file system grow; the
  // backup goes to the partition's last sector, 100 + 5000 - 1.
  expected.totalSectors = 4094;
  expected.sectorsPerTrack = 32;
  expected.heads = 64;
  expected.hiddenSectors = 63;
  EXPECT_TRUE(EqualBytes(moved.Peek(100 * 512, 512), AsBytes(expected)));
  EXPECT_TRUE(EqualBytes(moved.Peek(5099 * 512, 512), AsBytes(expected)));

  // The clusters now fill the partition to its last sector. A backup written there would destroy
  // data, so the boot sector is the one sector written, and its 255 heads are kept.
  FixPartition(NtfsPartition(*disk_, 0, 4094), {.keepGeometry = true});
  EXPECT_EQ(disk_->CountSectors(Fdisk::IoOperation::Write), 1U);
  EXPECT_EQ(ByteView(disk_->Peek(0, 512)).Read<BootSector>().heads, 255);
}

TEST_F(NtfsSample, TheLabelIsCutToItsLimitAndTheVolumeCanBeMarkedDirty) {
  Open()->SetVolumeLabel({.label = std::u16string(40, u'L'), .markDirty = true});
  const NtfsImage image(disk_->Content());
  // Without -f the tool would turn away a volume that is marked dirty.
  const std::string information = RunChecked("ntfsinfo -f -m " + Quote(image.Path()));
  EXPECT_NE(information.find("Name: " + std::string(32, 'L') + "\n"), std::string::npos);
  EXPECT_NE(information.find("Flags: 0x0001"), std::string::npos);
  EXPECT_EQ(CheckedNtfs(*disk_).volumeLabel, std::u16string(32, u'L'));
}

TEST_F(NtfsSample, AFilteredCopyHandsItsSelectionOn) {
  const resizer::Bitmap kept = FilterKeeping(*disk_, [](const std::string& path) {
    return path != "/symlink" && !path.starts_with("/many/");
  });
  // Takes the steps of a copy one by one to get at the destination's processor. The filter has to
  // be set before the source is read, and the placement before the parameters are calculated.
  const auto source = DetectSourceFSProcessor(NtfsPartition(*disk_));
  source->SetFileFilterBitmap(kept);
  source->ReadControlStructures(Operation::kReadMode2, nullptr);
  TestDisk other(4 * disk_->GetSectorCount());
  NTFSProcessor destination;
  destination.SetPlacement({.drive = &other, .sectors = other.GetSectorCount()});
  destination.CalculateParameters({.fsType = FSType::NTFS}, source.get());
  destination.Resize(*source);

  resizer::Bitmap handedOn;
  destination.GetFilterBitmap(handedOn);
  // The bitmaps can be equal because kept files retain their record numbers in the copy.
  EXPECT_EQ(handedOn, kept);
}

TEST_F(NtfsSample, ExcludedFilesLeaveTheObjectIdAndReparseIndexes) {
  const auto accept = [](const std::string& path) {
    return path != "/symlink" && path != "/sparse" &&
           !(path.starts_with("/many/") && path.back() != '3');
  };
  FixPartition(NtfsPartition(*disk_), {}, FilterKeeping(*disk_, accept));
  const NtfsImage image(disk_->Content());
  ExpectSound(image);
  const auto entriesIn = [&](const char* file) {
    // The last entry of an index has a key length of 0, and the pattern asks for a digit other
    // than zero, so real entries alone are counted.
    return std::stoi(RunChecked("ntfsinfo -v -F '/$Extend/" + std::string(file) + "' " +
                                Quote(image.Path()) + " | grep -c 'Key length:.*[1-9]'"));
  };
  EXPECT_EQ(entriesIn("$ObjId"), 9);
  // The junction is left; the entry of the symbolic link went with its file.
  EXPECT_EQ(entriesIn("$Reparse"), 1);
}

}  // namespace
}  // namespace resizer::ntfs
