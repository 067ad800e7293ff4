// ReFS images that tests/oracle/refs_image.py writes from the stored layouts, with checksums of its
// own and the upper-case table of a freshly formatted NTFS volume, read through the probe and the
// Windows view and compared with the manifest that the script writes beside them.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "backup/crypt/engines.h"
#include "common/text.h"
#include "file/control.h"
#include "file/filesys/probe/probe.h"
#include "file/filesys/refs/refs_driver.h"
#include "file/filesys/refs/refs_v1_driver.h"
#include "resizer/generic/operations.h"
#include "resizer/refs/refs_processor.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/filesys/tree.h"
#include "support/host.h"

namespace {

// Empty fields between separators are kept, but one after the last separator is lost: "a\t\tb"
// gives three fields and "a\t" gives one. A line that needs all its fields therefore cannot end in
// an empty one.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::istringstream stream(line);
  for (std::string field; std::getline(stream, field, separator);) {
    fields.push_back(field);
  }
  return fields;
}

// The manifest's fields: path, the path in other case, kind, size, allocated size, creation,
// modification, change and access time, attributes, id, SHA-256 and link target.
enum Field { kPath, kOtherCase, kKind, kSize = 3, kDigest = 11, kTarget = 12, kFieldCount };

// One generated volume with what its manifest says about it: label, total size in bytes, and one
// list of fields per entry, indexed by Field.
struct Image {
  std::unique_ptr<TestDisk> disk;
  std::string label;
  uint64_t bytes = 0;
  std::vector<std::vector<std::string>> entries;
};

// One upper-case table for all images: what mkntfs stores.
const std::string& UpcaseTable(const TempDir& folder) {
  // The static runs the tools once. Later calls get the same path whatever folder they pass, so
  // the folder of the first call has to outlive all users of the table. The single quotes keep the
  // shell from expanding $UpCase as a variable.
  static const std::string path = [&] {
    RunChecked("cd " + Quote(folder.Path()) +
               " && truncate -s 16M ntfs.img && mkntfs -q -F -f ntfs.img 2>/dev/null && "
               "ntfscat ntfs.img '$UpCase' > upcase.bin");
    return folder / "upcase.bin";
  }();
  return path;
}

Image MakeImage(const TempDir& folder, const TempDir& tableFolder, const std::string& options,
                uint32_t sectorSize) {
  // The script writes the image and its manifest into the same folder in one run, so the two
  // belong together.
  RunChecked("python3 -B " + Quote(SourcePath("tests/oracle/refs_image.py")) + " " +
             Quote(folder / "image") + " " + Quote(folder / "manifest") + " --upcase " +
             Quote(UpcaseTable(tableFolder)) + " " + options);
  Image image{.disk = std::make_unique<TestDisk>(folder / "image", sectorSize)};
  std::istringstream lines(std::string(AsText(ReadHostFile(folder / "manifest"))));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields = Split(line, '\t');
    // Lines of two fields carry the label and the byte count; a line that is neither of these is
    // taken as an entry and must have 13 fields.
    if (fields.size() == 2 && fields[0] == "label") {
      image.label = fields[1];
    } else if (fields.size() == 2 && fields[0] == "bytes") {
      image.bytes = std::stoull(fields[1]);
    } else {
      EXPECT_EQ(fields.size(), size_t{kFieldCount}) << line;
      image.entries.push_back(std::move(fields));
    }
  }
  return image;
}

std::string KindLetters(EntryKind kind) {
  switch (kind) {
    case EntryKind::File:
      return "F";
    case EntryKind::FileSymLink:
      return "L";
    case EntryKind::Directory:
      return "D";
    case EntryKind::DirectorySymLink:
      return "DL";
    case EntryKind::Junction:
      return "J";
    default:
      // An unexpected kind turns into its number, which matches no letter of the manifest and so
      // appears in the failure text.
      return std::to_string(static_cast<uint32_t>(kind));
  }
}

std::string Sha256Of(ConstByteSpan content) {
  Crypto::Sha256 hash;
  hash.Update(content);
  const Crypto::Digest digest = hash.Finish();
  return ToHex(digest);
}

// Lower-case digits without padding, so 32 becomes "0x20"; the manifest's text is compared as it
// stands and must use the same form.
std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

std::string Joined(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& field : fields) {
    line += (line.empty() ? "" : "\t") + field;
  }
  return line;
}

// Walks to the entry by the names in other case and describes it in the manifest's form, with
// the names that the volume reports.
std::string Describe(rio_dir& root, const std::vector<std::string>& entry, TestDisk& disk) {
  const std::vector<std::string> path = Split(entry[kOtherCase], '/');
  // Holds the subdirectory being walked, while directory points either to it or to the caller's
  // root, which is not owned here.
  std::unique_ptr<i_dir> owned;
  i_dir* directory = &root;
  std::string found;
  // Stops before the last name: for a/b/c it opens a and b, and c is looked up after the loop. The
  // names are collected as the volume spells them, not as they were asked for.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    found += Utf16ToUtf8(directory->GetIterator(Utf8ToUtf16(path[i]))->FileName()) + "/";
    directory->ThrowIfError();
    std::unique_ptr<i_dir> next = directory->OpenDir(Utf8ToUtf16(path[i]));
    directory->ThrowIfError();
    // The new directory is opened and checked first, because this assignment destroys the one it
    // was opened from.
    owned = std::move(next);
    directory = owned.get();
  }
  const std::u16string name = Utf8ToUtf16(path.back());
  const auto it = directory->GetIterator(name);
  directory->ThrowIfError();
  found += Utf16ToUtf8(it->FileName());
  const EntryKind kind = it->FileType();
  // Directories and links keep the dash; only plain files are opened and hashed.
  std::string digest = "-";
  if (kind == EntryKind::File) {
    const auto file = directory->OpenI(name, /*share=*/true);
    directory->ThrowIfError();
    Bytes content(file->Size());
    file->Read(content);
    file->ThrowIfError();
    digest = Sha256Of(content);
    // Reads from anywhere give the same bytes as the whole read.
    std::mt19937_64 random(content.size());
    // The generator is seeded with the file size, so a failure repeats on the next run. The test
    // for empty content also guards the remainder below against a division by zero.
    for (int i = 0; i < 8 && !content.empty(); ++i) {
      const uint64_t offset = random() % content.size();
      // Between 1 and 70,000 bytes, cut at the end of the file: in a file of 100 bytes, offset 90
      // leaves at most 10. The whole part must therefore be filled.
      Bytes part(std::min<uint64_t>(1 + random() % 70'000, content.size() - offset));
      uint64_t done = 0;
      file->Seek(static_cast<int64_t>(offset));
      file->Read(part, done);
      file->ThrowIfError();
      EXPECT_EQ(done, part.size()) << entry[kPath] << " at " << offset;
      EXPECT_TRUE(
          std::equal(part.begin(), part.end(), content.begin() + static_cast<ptrdiff_t>(offset)))
          << entry[kPath] << " at " << offset;
    }
    // The first sector that the driver names for the file holds the start of its content.
    if (!content.empty()) {
      PhysicalLocationRequest location;
      // The request refers to the iterator, so the iterator must stay alive during the call. The
      // answer counts in sectors of the disk's block size.
      location.entry = it.get();
      directory->IOCTL(location);
      directory->ThrowIfError();
      // A file shorter than a sector is compared over its own length only, which leaves the rest
      // of the sector out.
      const size_t head = std::min<size_t>(content.size(), disk.GetBlockSize());
      EXPECT_EQ(disk.Peek(location.sector * disk.GetBlockSize(), head),
                Bytes(content.begin(), content.begin() + static_cast<ptrdiff_t>(head)))
          << entry[kPath];
    }
  }
  const std::u16string_view target = it->SymbolicLinkTarget();
  // The order must follow Field, because the row is compared with the manifest as one line of
  // text. The second field is copied from the entry itself and cannot differ.
  const std::vector<std::string> fields = {found,
                                           entry[kOtherCase],
                                           KindLetters(kind),
                                           std::to_string(it->Size()),
                                           std::to_string(it->SizeOnDisk()),
                                           std::to_string(it->CreationTime()),
                                           std::to_string(it->ModificationTime()),
                                           std::to_string(it->StatusChangeTime()),
                                           std::to_string(it->AccessTime()),
                                           Hex(it->DOSAttributes()),
                                           Hex(it->InodeId()),
                                           digest,
                                           target.empty() ? "-" : Utf16ToUtf8(target)};
  // The getters above are checked together here, before the row is handed out.
  it->ThrowIfError();
  return Joined(fields);
}

// The script's options and what the test expects of the result. The sector size is also part of
// the options where it is not 512, and the two have to agree.
struct Layout {
  const char* name;
  const char* options;
  uint32_t sectorSize;
  int version = 3;
};

class IndependentImages : public testing::TestWithParam<Layout> {
 protected:
  // One folder for all cases, kept until the program ends, since UpcaseTable remembers the path of
  // the file that it put there.
  static TempDir& Tables() {
    static TempDir folder;
    return folder;
  }
};

TEST_P(IndependentImages, ReadAsTheirManifestSays) {
  const TempDir folder;
  Image image = MakeImage(folder, Tables(), GetParam().options, GetParam().sectorSize);
  // Guards against a short or empty manifest, with which the loops below would check little or
  // nothing.
  ASSERT_GT(image.entries.size(), 70u);

  const MountParameters parameters{.volume = image.disk.get(),
                                   .sectorCount = image.disk->GetSectorCount()};
  // Mounted apart from root, just to see which driver class the probe picked: version 1 has a
  // class of its own.
  const Ref<FileSystemMountHandler> probed = ProbeAnyFileSystem(parameters);
  if (GetParam().version == 1) {
    EXPECT_NE(dynamic_cast<refs::ReFSv1Driver*>(probed.get()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<refs::ReFSDriver*>(probed.get()), nullptr);
  }
  const std::unique_ptr<rio_dir> root = MountVolume(ProbeAnyFileSystem, *image.disk);
  EXPECT_EQ(Utf16ToUtf8(root->GetVolumeLabel()), image.label);
  const DriveSize size = root->GetDriveSize();
  EXPECT_EQ(size.total, image.bytes);
  EXPECT_EQ(size.free, 0u);

  // Every entry, looked up in another case, answers what the manifest holds, and a file's first
  // sector is where the driver says.
  for (const auto& entry : image.entries) {
    EXPECT_EQ(Describe(*root, entry, *image.disk), Joined(entry));
  }

  // A listing of the whole tree holds those entries and no others, with the same contents.
  const Tree tree = ReadTree(*root);
  // Two maps from path to content, so that a missing entry, an extra one and a wrong one all show
  // in a single comparison. Files stand by their digest, links by their target and directories by
  // an empty string.
  std::map<std::string, std::string> listed;
  for (const auto& [path, entry] : tree) {
    listed[path] = entry.kind == EntryKind::File ? Sha256Of(entry.content) : AsText(entry.content);
  }
  std::map<std::string, std::string> expected;
  for (const auto& entry : image.entries) {
    expected[entry[kPath]] = entry[kKind] == "F"   ? entry[kDigest]
                             : entry[kKind] == "D" ? ""
                                                   : entry[kTarget];
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(image.disk->CountRequests(Fdisk::IoOperation::Write), 0u);
  if (GetParam().version != 3) {
    return;  // The processor reads version 3 only.
  }

  // The processor reads the same label, and the clusters that it finds in use carry the tree.
  resizer::RegisterReFSProcessor();
  PartitionInformation record{.drive = image.disk.get(),
                              .sectorSize = image.disk->GetBlockSize(),
                              .partitionSectors = image.disk->GetSectorCount(),
                              .fsType = resizer::FSType::ReFS,
                              .fsSectors = image.disk->GetSectorCount(),
                              .sectorsPerBlock = 1};
  resizer::UsedBlocks used;
  // Works on the record as well as on the map: the label, which was not set above, is read from
  // the record afterwards.
  resizer::GetUsedBlocks(image.disk.get(), record, used, false);
  EXPECT_EQ(Utf16ToUtf8(record.volumeLabel), image.label);
  // Computed after the call, from the record as it then stands. Eight sectors of 512 bytes make
  // clusters of 4096; the cast makes the product 64 bits wide.
  const uint64_t clusterBytes = uint64_t{record.sectorsPerBlock} * record.sectorSize;
  // The copy has the same geometry, so cluster offsets carry over unchanged. Only clusters marked
  // as used are written to it; if the map missed one that the tree needs, mounting or comparing
  // the copy would fail.
  TestDisk copy(image.disk->GetSectorCount(), image.disk->GetBlockSize());
  for (uint64_t cluster = 0; cluster < used.blocks.Size(); ++cluster) {
    if (used.blocks.Test(cluster)) {
      copy.Poke(cluster * clusterBytes, image.disk->Peek(cluster * clusterBytes, clusterBytes));
    }
  }
  EXPECT_EQ(Differences(ReadTree(*MountVolume(ProbeAnyFileSystem, copy)), tree), "");
  // Checked again because the processor and the copying have used the source disk since the first
  // check.
  EXPECT_EQ(image.disk->CountRequests(Fdisk::IoOperation::Write), 0u);
}

// Each case gives the script a seed of its own. The last field is left out for version 3, the
// default; the two version 1 cases set it and end the test before the processor part.
INSTANTIATE_TEST_SUITE_P(
    Refs, IndependentImages,
    testing::Values(
        Layout{"Clusters4k", "--cluster 4096 --seed 11", 512},
        Layout{"Clusters64k", "--cluster 65536 --mib 1024 --seed 12", 512},
        Layout{"Sectors4k", "--cluster 4096 --sector 4096 --mib 576 --seed 13", 4096},
        Layout{"Windows11Form", "--windows11 --cluster 4096 --mib 640 --seed 14", 512},
        Layout{"Windows11FormClusters64k", "--windows11 --cluster 65536 --mib 1024 --seed 15", 512},
        Layout{"Version1", "--version 1 --seed 21", 512, 1},
        Layout{"Version1Sectors4k", "--version 1 --sector 4096 --mib 1088 --seed 22", 4096, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
