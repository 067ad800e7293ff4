// Clones every point of the input, read as a disk image, into a new archive in memory, and when
// that works once more into the same archive; with a deduplicating target half the time. Any error
// is fine: damaged chunks are copied as they are.
#include "any_dedup_source.h"
#include "support/archive/new_archive.h"
#include "support/image/test_backup.h"
#include "support/memory_dir.h"
#include "support/memory_file.h"

using namespace resizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AnyDedupSource source;
  std::unique_ptr<BackupImageReader> reader;
  if (CreateBackupImageReader(std::make_unique<MemoryFile>(Bytes(data, data + size)), reader)) {
    return 0;
  }
  (void)reader->SetRecoveredKey(TestArchiveKey());
  reader->SetDedupSource(&source);
  std::vector<uint32_t> points;
  for (uint32_t index = 0; index < reader->GetItemCount(); ++index) {
    if (reader->GetItemType(index) == ImageItemType::PointInTime) {
      points.push_back(index);
    }
  }

  MemoryDir dir;
  BackupOptions options;
  options.kind = ArchiveKind::Container;
  TestHashStorage storage;
  if (size % 2 == 0) {
    options.parameters.deduplication = DeduplicationScope::AllPoints;
  }
  const auto clone = [&](std::unique_ptr<rio_file> archive) {
    const auto builder = OpenBuilder(std::move(archive), options);
    if (size % 2 == 0) {
      builder->SetHashStorage(&storage);
    }
    return reader->ClonePoints(*builder, points, nullptr, nullptr, false);
  };
  // A second cloning finds the first one's points as parents and reuses their chunks.
  if (!clone(CreateArchive(options.kind, dir, u"clone.kov", options.space))) {
    (void)clone(AppendToArchive(options.kind, dir, u"clone.kov", options.space));
  }
  return 0;
}
