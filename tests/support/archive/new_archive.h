// Makes the new archives that the library itself never does, and opens archives of either kind.
// Failures are thrown.
#pragma once

#include <memory>
#include <string_view>

#include "backup/filespace.h"
#include "file/dir.h"

enum class ArchiveKind { VolumeSet, Container };

struct ContainerShape {
  uint32_t blockSize = 4096;
  uint32_t volumeBlocks = 0;  // With 3 or more, the file's name must end in 1, as in "arch1.ext".
  uint32_t headerSize = 56;
  uint32_t rootAreaSize = 0;  // 0 for as much as fits.
  uint32_t generation = 1;
};

// The first volume of a container that holds nothing.
Bytes EmptyContainer(const ContainerShape& shape = {});

// Gives a metadata block that was edited its checksum back.
void SealMetadataBlock(ByteSpan block);

void CreateContainer(rio_dir& dir, std::u16string_view name, const ContainerShape& shape = {});

// A new, empty archive to write to. A volume set exists only after Flush; flush it once, and add
// more through AppendToArchive. The volume size limit does not split a container.
std::unique_ptr<rio_file> CreateArchive(ArchiveKind kind, rio_dir& dir, std::u16string_view name,
                                        const backupmedia::FileSpaceParams& params = {});

// Positioned at the end.
std::unique_ptr<rio_file> AppendToArchive(ArchiveKind kind, rio_dir& dir, std::u16string_view name,
                                          const backupmedia::FileSpaceParams& params = {});

std::unique_ptr<ri_file> OpenArchive(ArchiveKind kind, rio_dir& dir, std::u16string_view name);

// Asks what a mount asks before it serves a writable disk: the name of the next volume, then what
// would stop an append, which it answers. Failures of the requests themselves are dropped.
Common::Error AskWhatStopsAnAppend(ri_file& archive);

Bytes ReadWholeFile(ri_file& file);
void WriteAndFlush(o_file& file, ConstByteSpan data);
