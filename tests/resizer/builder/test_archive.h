// An archive in memory, and the disks that the builder's tests put into it.
#pragma once

#include <functional>

#include "resizer/library/progress.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/image/test_backup.h"
#include "support/memory_dir.h"

// The constructor sets this as the archive's chunk size, so each letter given to Chunks() fills
// exactly one chunk and tests can count stored chunks by letters.
inline constexpr size_t kChunk = 16 * kKiB;

struct ArchiveForm {
  const char* name;
  ArchiveKind kind;
  // Empty for a form without encryption, which then gets no password either.
  std::optional<Crypto::Algorithm> encryption;
};

// Tests pick forms by index, for example 0 and 2 as the plain ones, and 2 is the default of
// TestArchive, so a new form belongs at the end.
inline constexpr ArchiveForm kArchiveForms[] = {
    {"plain volumes", ArchiveKind::VolumeSet, {}},
    {"AES volumes", ArchiveKind::VolumeSet, Crypto::Algorithm::Aes128},
    {"plain container", ArchiveKind::Container, {}},
    {"AES container", ArchiveKind::Container, Crypto::Algorithm::Aes256},
    {"GOST container", ArchiveKind::Container, Crypto::Algorithm::Gost},
};

// Every use opens it anew.
struct TestArchive {
  static constexpr std::u16string_view kName = u"backup.kov";

  explicit TestArchive(const ArchiveForm& form = kArchiveForms[2]) {
    options.kind = form.kind;
    options.parameters.chunkSize = kChunk;
    if (form.encryption) {
      options.password = u"secret";
      options.algorithm = *form.encryption;
    }
  }

  std::unique_ptr<BackupImageBuilder> Builder() {
    // The first builder creates the archive and later ones append to it. The options are read at
    // each call, so a test can change them between two points.
    const bool isNew = dir.Volume().files.empty();
    auto builder = OpenBuilder(isNew ? CreateArchive(options.kind, dir, kName, options.space)
                                     : AppendToArchive(options.kind, dir, kName, options.space),
                               options);
    builder->SetHashStorage(storage);
    return builder;
  }

  std::unique_ptr<BackupImageReader> Reader() {
    auto reader = OpenBackup(dir, kName, options);
    reader->SetDedupSource(storage);
    return reader;
  }

  // A point of one partition.
  static Common::Error Commit(BackupImageBuilder& builder, ConstByteSpan content) {
    // The disk lives only in this call, so the commit that reads it has to happen here as well.
    TestDisk disk(content);
    builder.AddPartitionFromDisk(1, DescribeVolume(disk), {}, false);
    return builder.CommitBackup();
  }
  Common::Error BackUp(ConstByteSpan content) { return Commit(*Builder(), content); }

  Common::Error Save(uint32_t index, TestDisk& edited, Fdisk::ChangeBlockTracker* tracker) {
    const auto builder = Builder();
    const Common::Error error = builder->BackupEditedPartition(index, edited, tracker);
    // A refused edit returns before the commit, so its error is not hidden by a later one.
    return error ? error : builder->CommitBackup();
  }

  // Of every partition, in the order of the list.
  std::vector<Bytes> Contents() {
    const auto reader = Reader();
    std::vector<Bytes> contents;
    for (uint32_t index = 0; index < reader->GetItemCount(); ++index) {
      if (reader->GetItemType(index) == resizer::ImageItemType::Partition) {
        contents.push_back(ReadPartition(*reader, index));
      }
    }
    return contents;
  }

  // The plain bytes of the chunks that the last point stored.
  uint64_t BytesPassed() { return Reader()->GetImageFirstNameValue(); }

  MemoryDir dir;
  BackupOptions options;
  // Not owned: the test keeps it alive while the archive is in use. Builders and readers get the
  // same one, or null for none.
  TestHashStorage* storage = nullptr;
};

// Unlike EXPECT_EQ it does not print megabytes.
#define EXPECT_CONTENTS(archive, ...) \
  EXPECT_TRUE((archive).Contents() == (std::vector<Bytes>{__VA_ARGS__}))

// A chunk for each character: zeros for '0', random bytes for a capital, else text.
inline Bytes Chunks(std::string_view pattern) {
  Bytes content;
  for (const char letter : pattern) {
    // '0' has to be tested first, as it also sorts below 'a'. The letter is the seed, so equal
    // letters give equal chunks, and "Abcd" differs from "abcd" in its first chunk only.
    Append(content, letter == '0'  ? Bytes(kChunk)
                    : letter < 'a' ? RandomBytes(kChunk, letter)
                                   : CompressibleBytes(kChunk, letter));
  }
  return content;
}

// Keeps just the latest progress values but collects every warning in order.
struct WarningLog : ProgressSink {
  void OnProgress(uint32_t tick, uint32_t, uint64_t bytes, uint64_t) override {
    lastTick = tick;
    lastBytes = bytes;
  }
  void OnWarning(const Common::Error& warning) override { warnings.push_back(warning); }

  uint32_t lastTick = 0;
  uint64_t lastBytes = 0;
  std::vector<Common::Error> warnings;
};
