// The place where a writer keeps its volume files, and the rules that shape them.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/archive_control.h"
#include "file/dir.h"
#include "file/file.h"

namespace backupmedia {

struct FileSpaceParams {
  bool sizeSplit = false;   // The first volume begins without a change of medium.
  bool unbuffered = false;  // Use unbuffered files where the folder offers them.
  int64_t volumeSizeLimit = kNoSizeLimit;
  int64_t speedLimit = 0;         // As for CreateWriteSpeedLimiter.
  uint64_t commitInterval = 0;    // A container commits after this many bytes; 0 for never.
  uint64_t freeSpaceReserve = 0;  // Writing stops before less than this is free on the disk.
};

// A failed operation leaves its error in the space, where the caller takes it. The defaults
// describe a space that can do nothing special. SetPasswordRequest gives it credentials.
class ExtendedFileSpace : public virtual file_object {
 public:
  // Media.
  virtual void BeginVolume() {}
  virtual void EndVolume() {}
  virtual void ChangeMedia() {}
  virtual void ReleaseMedia() = 0;
  virtual void FormatDisk();

  // Moves to the folder of `path` and leaves the file's name in `path`.
  virtual void ChangeDirectory(std::u16string_view& /*path*/) {}
  // Empty, or ending in a separator.
  virtual std::u16string GetDirectoryPath() { return {}; }

  // A volume file that takes at least `minSize` bytes. Once it is full its writes come up short.
  virtual std::unique_ptr<o_file> Create(std::u16string_view name, int64_t minSize,
                                         int64_t sizeLimit) = 0;
  // Returns whether the file had reached the volume size limit, rather than the medium's end.
  virtual bool CloseFile(std::unique_ptr<o_file> file) = 0;
  virtual std::unique_ptr<ri_file> OpenExisting(std::u16string_view name) = 0;
  virtual void RemoveFile(std::u16string_view name) = 0;
  virtual void RenameFile(std::u16string_view oldName, std::u16string_view newName) = 0;
  virtual void SeekFile(o_file* file, int64_t position);
  virtual void TruncateFile(o_file* file, int64_t size);

  // Of the size of every write, and of its buffer's address.
  virtual uint32_t GetAlignment() = 0;
  virtual uint32_t GetBufferAlignment() { return 1; }
  // Whether, and with how many zeros, the writer pads at a WritePaddingRequest.
  virtual bool CanPad() { return false; }
  virtual uint32_t GetPadUnit() { return 0; }
  // The padding that the last volume needs when `remaining` bytes are still to go into it.
  virtual uint32_t GetReserve(uint32_t /*remaining*/) { return 0; }
  // How much the next volume can take, where that must be known before it is created.
  virtual int64_t GetVolumeLimit(std::u16string_view /*name*/, bool /*final*/) {
    return kNoSizeLimit;
  }
  // When an archive of one volume gets the plain name: before its file is closed, after, or never.
  virtual bool RenameBeforeClose() { return false; }
  virtual bool KeepFirstVolumeName() { return false; }
  // False when writing may go on in the next volume after an error.
  virtual bool ErrorsAreFinal() { return true; }
};

// A file space in the folders below `root`; null when `root` is. Also answers
// FreeSpaceReserveRequest and SplitRequest, and passes other requests to its current folder.
std::unique_ptr<ExtendedFileSpace> CreateFileSpace(std::unique_ptr<rio_dir> root,
                                                   const FileSpaceParams& params);

}  // namespace backupmedia
