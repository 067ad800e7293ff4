// The images of the independent Python writer, one for each partition form, with the
// deduplication store that each refers to.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/byte_view.h"
#include "resizer/backup/image_reader.h"
#include "support/host.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"

// Each name is also the stem of the form's files: "tree" is read from tree.kov and tree.pool.
inline constexpr const char* kWriterForms[] = {"sequential",
                                               "stored",
                                               "shifted",
                                               "narrow",
                                               "variable",
                                               "large_sectors",
                                               "all_zero",
                                               "dedup_blocks",
                                               "dedup_chunks",
                                               "tree",
                                               "tree_stored",
                                               "tree_deep",
                                               "tree_one_full_block",
                                               "tree_short_map",
                                               "tree_second_root",
                                               "tree_bad_second_root",
                                               "tree_metadata"};

// Must run before any sample in the folder is opened. The -B switch keeps Python from writing
// bytecode files into the source tree.
inline void MakeWriterSamples(const TempDir& folder) {
  RunChecked("python3 -B " + Quote(SourcePath("tests/oracle/make_image_samples.py")) + " " +
             Quote(folder.Path()));
}

// Adds the chunks that the form's image refers to by digest to `pool`.
inline void LoadWriterPool(const TempDir& folder, const std::string& form, TestDedupSource& pool) {
  const Bytes stored = ReadHostFile(folder / (form + ".pool"));
  // Records follow each other without gaps: a 16-byte digest, a little-endian 32-bit size, then
  // the data. For 4096 bytes of data, the size is at 16, the data at 20 and the next record at
  // 4116.
  for (ByteView rest(stored); !rest.empty();) {
    const ByteView data = rest.Sub(20, rest.Read<le32>(16));
    // The pool gets a copy, since `stored` ends with this function. Chunks already in the pool
    // stay, unless a record has the same digest.
    pool.data[rest.Read<resizer::BlockDigest>()] = Bytes(data.begin(), data.end());
    rest = rest.From(20 + data.size());
  }
}

// The reader takes its deduplication data from `pool`.
inline std::unique_ptr<BackupImageReader> OpenWriterSample(const TempDir& folder,
                                                           const std::string& form,
                                                           TestDedupSource& pool) {
  auto reader = OpenImage(std::make_unique<MemoryFile>(ReadHostFile(folder / (form + ".kov"))));
  LoadWriterPool(folder, form, pool);
  // The reader is given a plain pointer, so the caller must keep `pool` alive for as long as the
  // reader is used.
  reader->SetDedupSource(&pool);
  return reader;
}
