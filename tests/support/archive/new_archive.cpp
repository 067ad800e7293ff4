/*
 * Builds empty archives byte by byte or through the library's writers, and opens existing ones for
 * reading or appending. A new container is first written as a complete empty file and then
 * reopened through the append path, while a volume set gets its writer directly. Library calls
 * that report through an error argument are checked before their result is used, and stream errors
 * are checked after the calls that may cause them.
 */
#include "support/archive/new_archive.h"

#include "backup/archive_append.h"
#include "backup/archive_control.h"
#include "backup/archive_reader.h"
#include "backup/archive_support.h"
#include "backup/archive_writer.h"
#include "backup/container_api.h"
#include "backup/container_format.h"
#include "common/byte_view.h"
#include "common/checksum.h"

using namespace backupmedia;

Bytes EmptyContainer(const ContainerShape& shape) {
  LongVolumeHeader header{{.magic = kTapeVolumeMagic,
                           .headerSize = sizeof header,
                           .flags = VolumeHeader::kContainerFlag,
                           .archiveId = 0x1122334455667788,
                           .volumeId = 0xAABBCCDD,
                           .volumeNumber = 1,
                           .dataOffset = shape.blockSize},
                          shape.volumeBlocks};
  // Has to come last, when the other fields have their values.
  header.base.checksum = header.ComputeChecksum();
  // With the default shape the root area gets (4096 - 56) / 3 = 1346. The whole struct is copied
  // into the block whatever headerSize says, so a header declared shorter than the struct gets a
  // mark of 0.
  const MetadataHeader metadata{
      .generation = shape.generation,
      .headerSize = shape.headerSize,
      .rootAreaSize =
          shape.rootAreaSize != 0 ? shape.rootAreaSize : (shape.blockSize - shape.headerSize) / 3,
      .cursor = ContainerGeometry::kFirstDataBlock,
      .highWaterMark = shape.headerSize < sizeof metadata ? 0 : ContainerGeometry::kFirstDataBlock};

  Bytes file(ContainerGeometry::kFirstDataBlock * shape.blockSize);
  CopyBytes(file, AsBytes(header));
  // Block 0 holds the volume header. Blocks 1 and 2 get identical metadata with the same
  // generation, so neither is newer than the other.
  for (const size_t number : {1, 2}) {
    const ByteSpan block = ByteSpan(file).subspan(number * shape.blockSize, shape.blockSize);
    CopyBytes(block, AsBytes(metadata));
    SealMetadataBlock(block);
  }
  return file;
}

void SealMetadataBlock(ByteSpan block) {
  // The sum skips the first four bytes and covers the rest of the block, not just the header, so a
  // change anywhere behind them calls for a new seal.
  MutableByteView(block).At<MetadataHeader>().checksum = Adler32(block.subspan(sizeof(le32)));
}

void CreateContainer(rio_dir& dir, std::u16string_view name, const ContainerShape& shape) {
  WriteAndFlush(*Opened(dir.Create(name, /*share=*/false), dir), EmptyContainer(shape));
}

std::unique_ptr<rio_file> CreateArchive(ArchiveKind kind, rio_dir& dir, std::u16string_view name,
                                        const FileSpaceParams& params) {
  if (kind == ArchiveKind::Container) {
    // Uses the default shape. The parameters apply only to the append that follows.
    CreateContainer(dir, name);
    return AppendToArchive(kind, dir, name, params);
  }
  auto space = CreateFileSpace(Opened(dir.OpenRioDir(), dir), params);
  space->ChangeDirectory(name);
  space->ThrowIfError();
  return std::make_unique<MultiFileArchiveWriter>(std::move(space), name, nullptr,
                                                  params.sizeSplit);
}

std::unique_ptr<rio_file> AppendToArchive(ArchiveKind kind, rio_dir& dir, std::u16string_view name,
                                          const FileSpaceParams& params) {
  Common::Error error;
  auto archive = kind == ArchiveKind::Container
                     ? AppendContainerArchive(&dir, name, nullptr, params, error, false)
                     : AppendMultiFileArchive(dir, name, nullptr, params, error, /*search=*/true);
  // Must come before the seek, which needs an archive that was opened.
  ThrowIfFailed(error);
  archive->SeekEnd(0);
  return archive;
}

std::unique_ptr<ri_file> OpenArchive(ArchiveKind kind, rio_dir& dir, std::u16string_view name) {
  Common::Error error;
  std::unique_ptr<ri_file> archive;
  if (kind == ArchiveKind::Container) {
    archive = OpenContainerArchive(&dir, name, nullptr, error, /*exclusive=*/false);
  } else {
    archive = OpenMultiFileArchive(dir, name, nullptr, error, /*search=*/true, /*speed=*/0);
  }
  ThrowIfFailed(error);
  return archive;
}

Common::Error AskWhatStopsAnAppend(ri_file& archive) {
  backupmedia::NextVolumeNameRequest next;
  archive.IOCTL(next);
  // Takes the error of the first request off the archive, so that it cannot be mistaken for one of
  // the second. The same is done after the second for the caller's sake.
  archive.TakeError();
  backupmedia::AppendBlockerRequest append;
  archive.IOCTL(append);
  archive.TakeError();
  return append.blocker;
}

Bytes ReadWholeFile(ri_file& file) {
  Bytes content(file.Size());
  // The file may be positioned anywhere, for example at its end after an append. Reading leaves it
  // at the end.
  file.Rewind();
  file.Read(content);
  file.ThrowIfError();
  return content;
}

void WriteAndFlush(o_file& file, ConstByteSpan data) {
  file.Write(data);
  file.Flush();
  file.ThrowIfError();
}
