// Restores the input as a backup onto a small volume. The first byte gives the flags and the
// attributes, which make it a file or a directory. The rest is a Win32 backup stream; or, where the
// first byte also sets the device attribute, which no restore keeps, a times record of 16 bytes
// followed by the plain content of a file. Whatever becomes of the restore, the entry must be sound
// enough to be removed; and a file restored from plain content holds that content and its times.
#include <cassert>
#include <cstdlib>

#include "common/byte_view.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "support/filesys/backup_streams.h"
#include "support/filesys/fuzz_volume.h"
#include "support/filesys/tree.h"
#include "support/host.h"

namespace {

constexpr uint8_t kDirectory = 0x10;
constexpr uint8_t kPlainForm = 0x40;

// NTFS counts 100-nanosecond ticks from 1601 in 64 bits; earlier times wrap around.
constexpr uint64_t kMsFrom1601 = 11'644'473'600'000;
constexpr uint64_t kMostNtMs = UINT64_MAX / 10'000;

// A time that NTFS can hold reads back as given, or as unknown where it is the one that stands
// for no time. Nothing, 0, leaves the time as it was.
bool HasTime(uint64_t stored, uint64_t given) {
  return given == 0 || given + kMsFrom1601 > kMostNtMs || stored == given || stored == 0;
}

void CheckPlainRestore(rio_dir& root, uint32_t flags, ConstByteSpan times, ConstByteSpan content) {
  const auto given = ByteView(times).Read<BackupTimes>();
  Bytes stored;
  uint64_t modification = 0;
  uint64_t creation = 0;
  if (CaptureError([&] {
        stored = ReadVolumeFile(root, "entry");
        const auto entry = root.GetIterator(u"entry");
        root.ThrowIfError();
        modification = entry->ModificationTime();
        creation = entry->CreationTime();
        entry->ThrowIfError();
      })) {
    std::abort();
  }
  assert(EqualBytes(stored, content));
  if ((flags & RestoreFlag::kNoTimes) == 0) {
    assert(HasTime(modification, given.modification.Value()));
    assert(HasTime(creation, given.creation.Value()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bytes packed = ReadHostFile(SourcePath("fuzz/corpus/ntfs_volume/features"));
  if (size == 0)
    return 0;
  const ConstByteSpan input(data, size);
  const uint32_t flags = data[0] & 3;
  const bool plain = (data[0] & kPlainForm) != 0 && size >= 1 + sizeof(BackupTimes);
  const auto disk = UnpackVolume(packed);
  const auto root = MountVolume(ntfs::CreateNTFSDriver, *disk);
  BackupStreams streams = {{BackupStreamKind::Attributes, {data[0], 0, 0, 0}}};
  if (plain) {
    const ConstByteSpan times = input.subspan(1, sizeof(BackupTimes));
    streams.emplace_back(BackupStreamKind::Times, Bytes(times.begin(), times.end()));
    streams.emplace_back(BackupStreamKind::PlainContent, Bytes(times.end(), input.end()));
  } else {
    streams.emplace_back(BackupStreamKind::NtStream, Bytes(data + 1, data + size));
  }
  const bool restored = !CaptureError([&] { RestoreEntry(*root, u"entry", streams, flags); });
  if (restored && plain && (data[0] & kDirectory) == 0) {
    CheckPlainRestore(*root, flags, input.subspan(1, sizeof(BackupTimes)),
                      input.subspan(1 + sizeof(BackupTimes)));
  }
  (void)CaptureError([&] { BackUpEntry(*root, u"entry"); });
  if (data[0] & kDirectory) {
    root->RemoveDir(u"entry");
  } else {
    root->Remove(u"entry");
  }
  if (root->GetError().Is(FileError::Corrupted))
    std::abort();
  return 0;
}
