/*
 * Lets the NTFS driver and outside tools work on one image in turn, and compares what they see.
 * The driver's root is made on first use and kept until the next unmount, which flushes it first
 * so that the tools find the changes in the image. A reference to the root therefore ends with
 * each unmount, and so with each check by the tools. The full check of a tree starts with the
 * check of the metadata. Most of the free helpers turn an error left on a directory into an
 * exception, so that a test can use their result at once.
 */
#include "test_volume.h"

#include <algorithm>
#include <stdexcept>

#include "file/filesys/ntfs/ntfs_driver.h"
#include "formats/ntfs/file_record.h"
#include "resizer/library/bit_range.h"
#include "support/host.h"

namespace ntfs {

const Bytes& FeaturesImage() {
  // The image is unpacked on the first call only; later callers share the same bytes.
  static const Bytes image =
      ToBytes(RunChecked("xz -dc " + Quote(SourcePath("tests/data/ntfs/features.img.xz"))));
  return image;
}

std::unique_ptr<rio_dir> Mount(TestDisk& disk) {
  return MountVolume(CreateNTFSDriver, disk);
}

rio_dir& TestVolume::Root() {
  if (!root_)
    root_ = Mount(disk);
  return *root_;
}

void TestVolume::Unmount() {
  if (root_)
    FlushVolume(*root_);
  root_.reset();
  // The log is emptied even if nothing was mounted, so it starts afresh with the next mount.
  disk.ClearRequests();
}

void TestVolume::ExpectSound() {
  Unmount();
  EXPECT_EQ(image.FindDamage(), "");

  // No tool compares the MFT with its bitmap.
  const Bytes table = ToBytes(RunChecked("icat " + Quote(image.Path()) + " 0"));
  const Bytes bitmap = ToBytes(RunChecked("ntfscat -i 0 -a BITMAP " + Quote(image.Path())));
  const uint32_t recordSize = ByteView(table).At<FileRecordHeader>().bytesAllocated;
  // The bitmap may reach past the table. With 64 records and 16 bytes of bitmap, bits 64 to 127
  // have no record and must be clear; the size test also keeps the header read inside the table.
  for (uint64_t number = 0; number < bitmap.size() * 8; ++number) {
    const bool inUse = number < table.size() / recordSize &&
                       (ByteView(table).At<FileRecordHeader>(number * recordSize).flags & 1) != 0;
    ASSERT_EQ(resizer::TestBit(bitmap, number), inUse) << "record " << number;
  }
}

void TestVolume::ExpectHolds(const Tree& tree) {
  ExpectSound();
  const TempDir folder;
  const std::string archive = Quote(folder / "wim");
  // The empty configuration replaces the tool's default list of files to leave out, so every file
  // reaches the comparison.
  RunChecked("wimcapture --compress=none --config=/dev/null " + Quote(image.Path()) + " " +
             archive + " && wimapply " + archive + " " + Quote(folder / "tree"));
  EXPECT_EQ(Differences(ReadHostTree(folder / "tree"), tree), "");

  // A lookup goes through the order of the index, which a listing does not depend on. Each takes a
  // process, so a large tree is sampled.
  const size_t stride = tree.size() <= 150 ? 1 : tree.size() / 50;
  std::string paths;
  size_t count = 0;
  for (const auto& [path, entry] : tree) {
    if (entry.kind == EntryKind::File && count++ % stride == 0)
      paths += "/" + path + '\0';
  }
  WriteHostFile(folder / "paths", ToBytes(paths));
  // The zero bytes between paths keep spaces and quotes intact, and -r starts no process when
  // there are no files. One failed lookup makes xargs fail as a whole.
  RunChecked("LC_ALL=C.UTF-8 xargs -0 -r -n 1 ntfscat " + Quote(image.Path()) + " <" +
             Quote(folder / "paths") + " >/dev/null");
}

std::unique_ptr<i_dir::iterator> Stat(rio_dir& directory, std::u16string_view name) {
  // An error is asked of the directory that the call was made on, first the starting one, then the
  // parent.
  const auto parent = directory.OpenDirByPath(name);
  directory.ThrowIfError();
  auto entry = parent->GetIterator(name);
  parent->ThrowIfError();
  return entry;
}

std::unique_ptr<rio_dir> Subdirectory(rio_dir& directory, std::u16string_view name) {
  auto subdirectory = directory.OpenDir(name);
  directory.ThrowIfError();
  return subdirectory;
}

std::unique_ptr<rio_file> OpenFile(rio_dir& directory, std::u16string_view name) {
  auto file = directory.OpenIO(name, /*share=*/true);
  directory.ThrowIfError();
  return file;
}

Bytes SecurityOf(rio_dir& directory, std::u16string_view name) {
  GetRawSecurityRequest request;
  Stat(directory, name)->IOCTL(request);
  return request.security;
}

void ExpectReadsInPieces(rio_dir& directory, std::u16string_view name, const Bytes& content) {
  const auto file = directory.OpenI(name, /*share=*/true);
  directory.ThrowIfError();
  ASSERT_EQ(file->Size(), content.size());
  // The seed is the file size, so a failure comes back with the same pieces on the next run.
  TestRandom random(content.size());
  AlignedBuffer buffer(160 * kKiB);
  for (int i = 0; i < 40; ++i) {
    const auto sometimesAligned = [&](uint64_t limit) {
      return AlignDown(random.Below(limit + 1), random.Below(2) == 0 ? 4096 : 1);
    };
    const uint64_t offset = sometimesAligned(content.size());
    // The length limit falls from 153600 to 600 bytes as i % 9 goes from 0 to 8. A start at 1
    // gives an odd address, and 160 KiB still leave room for it.
    const ByteSpan piece =
        buffer.Span().subspan(random.Below(2), sometimesAligned(150 * kKiB >> i % 9));
    uint64_t done = 0;
    file->Seek(static_cast<int64_t>(offset));
    file->Read(piece, done);
    ASSERT_OK(file->GetError());
    // A piece may cross the end of the file or start right at it, and then the read must come back
    // short or empty without an error.
    ASSERT_EQ(done, std::min(piece.size(), content.size() - offset));
    ASSERT_TRUE(EqualBytes(piece.first(done), ConstByteSpan(content).subspan(offset, done)))
        << Utf16ToUtf8(name) << ": " << done << " bytes at " << offset;
  }
}

Common::Error SetShortName(rio_dir& directory, std::u16string_view name,
                           std::u16string_view shortName) {
  SetShortNameRequest request;
  request.name = name;
  request.shortName = shortName;
  directory.IOCTL(request);
  return directory.GetError();
}

Bytes NtStream(uint32_t id, uint32_t attributes, std::u16string_view name, ConstByteSpan data) {
  // The name is counted in bytes: ":s:$DATA" has 8 characters and gives 16. With 100 bytes of data
  // the whole is 20 + 16 + 100 = 136 bytes.
  return Joined({AsBytes(le32(id)), AsBytes(le32(attributes)), AsBytes(le64(data.size())),
                 AsBytes(le32(static_cast<uint32_t>(2 * name.size()))), ElementBytes(name), data});
}

size_t OffsetOf(ConstByteSpan bytes, ConstByteSpan pattern) {
  const size_t offset = AsText(bytes).find(AsText(pattern));
  if (offset == std::string_view::npos)
    throw std::runtime_error("no " + ToHex(pattern));
  return offset;
}

}  // namespace ntfs
