// Restores the input as a Win32 backup stream onto a small volume. The first byte gives the flags
// and the attributes, which make it a file or a directory. Whatever becomes of the restore, the
// entry must be sound enough to be removed.
#include <cstdlib>

#include "file/filesys/ntfs/ntfs_driver.h"
#include "support/filesys/backup_streams.h"
#include "support/filesys/fuzz_volume.h"
#include "support/filesys/tree.h"
#include "support/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bytes packed = ReadHostFile(SourcePath("fuzz/corpus/ntfs_volume/features"));
  if (size == 0)
    return 0;
  const auto disk = UnpackVolume(packed);
  const auto root = MountVolume(ntfs::CreateNTFSDriver, *disk);
  const BackupStreams streams = {{BackupStreamKind::Attributes, {data[0], 0, 0, 0}},
                                 {BackupStreamKind::NtStream, Bytes(data + 1, data + size)}};
  (void)CaptureError([&] { RestoreEntry(*root, u"entry", streams, data[0] & 3); });
  (void)CaptureError([&] { BackUpEntry(*root, u"entry"); });
  if (data[0] & 0x10) {
    root->RemoveDir(u"entry");
  } else {
    root->Remove(u"entry");
  }
  if (root->GetError().Is(FileError::Corrupted))
    std::abort();
  return 0;
}
