#include "file/nt/directory_batch.h"

#include "common/byte_view.h"

DirectoryEntry TakeDirectoryEntry(ConstByteSpan& batch, DirectoryInformation layout) {
  const ByteView view(batch, ThrowFileError<FileError::Read>);
  DirectoryEntry entry;
  entry.header = view.Read<DirectoryEntryHeader>(0);
  const DirectoryEntryHeader& header = entry.header;
  size_t nameOffset = sizeof(header);
  if (layout == DirectoryInformation::NamesAndIds) {
    entry.fileId = view.Read<DirectoryEntryId>(nameOffset).fileId;
    nameOffset += sizeof(DirectoryEntryId);
  }
  entry.name = view.ReadUtf16(nameOffset, header.nameSize / sizeof(le16));

  const size_t next = header.nextOffset;
  if (header.shortNameSize > sizeof(header.shortName) ||
      (next != 0 && (next < nameOffset + header.nameSize || next >= batch.size()))) {
    throw MakeError(FileError::Read);
  }
  entry.shortName = ByteView(header.shortName).ReadUtf16(0, header.shortNameSize / sizeof(le16));
  batch = next != 0 ? batch.subspan(next) : ConstByteSpan();
  return entry;
}
