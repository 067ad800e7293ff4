// Chains of backups of an NTFS volume that ntfs-3g changes at random between them, on the road of
// file digests. Every point, restored, is the volume as it was then for The Sleuth Kit, cluster by
// cluster and file by file, and for ntfsfix.
#include <cstdio>
#include <random>
#include <sstream>

#include "resizer/backup/snapshot_emulation.h"
#include "resizer/builder/test_archive.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "support/host.h"

namespace resizer {
namespace {

constexpr uint32_t kClusterBytes = 4096;
constexpr const char* kMakeVolume =
    "truncate -s 32M f && mkntfs -F -Q -s 512 -c 4096 -p 2048 -H 255 -S 63 f >/dev/null";

uint64_t StoredBytes(MemoryDir& dir) {
  uint64_t bytes = 0;
  for (const auto& [name, content] : dir.Volume().files) {
    bytes += content->bytes.size();
  }
  return bytes;
}

uint64_t ChangedClusterBytes(ConstByteSpan before, ConstByteSpan after) {
  uint64_t bytes = 0;
  for (uint64_t at = 0; at < after.size(); at += kClusterBytes) {
    const ConstByteSpan cluster = after.subspan(at, kClusterBytes);
    bytes += at + kClusterBytes > before.size() ||
                     !EqualBytes(cluster, before.subspan(at, kClusterBytes))
                 ? kClusterBytes
                 : 0;
  }
  return bytes;
}

// How the tool reaches the volume in "f": through its mount at "m", which needs FUSE, or with
// ntfscp alone, which can only add files and streams and rewrite files to another size.
enum class Writer : uint8_t { Mount, Copy };

// Makes the scripts of random changes and the data files that they copy in, in one folder.
class RandomChanges {
 public:
  RandomChanges(const TempDir& folder, Writer writer, uint64_t seed)
      : folder_(folder), writer_(writer), random_(seed) {}

  // A script that makes between one and five changes; the first makes a dozen files.
  std::string Next() {
    std::string script;
    if (files_.empty()) {
      script = writer_ == Writer::Mount
                   ? "mkdir m/plain m/compressed\n"
                     "setfattr -h -v 0x00000800 -n system.ntfs_attrib_be m/compressed\n"
                   : "";
      for (int count = 0; count < 12; ++count) {
        script += Create(/*large=*/true);
      }
    }
    for (uint64_t count = Pick(1, 5); count > 0; --count) {
      script += writer_ == Writer::Mount ? MountChange() : CopyChange();
    }
    if (writer_ == Writer::Copy) {
      return script;
    }
    return "unshare -m --propagation private sh -ec " +
           Quote("ntfs-3g -o streams_interface=windows f m\ntrap 'umount m' EXIT\n" + script);
  }

 private:
  struct File {
    std::string path;  // Also of its other names, which share the data.
    uint64_t size = 0;
  };

  uint64_t Pick(uint64_t low, uint64_t high) {
    return std::uniform_int_distribution<uint64_t>(low, high)(random_);
  }

  // A new data file: resident, small or large, random or compressible.
  std::string Data(uint64_t& size, bool large = false) {
    const uint64_t kind = large ? 3 : Pick(0, 3);
    size = kind == 0 ? Pick(0, 600) : kind == 1 ? Pick(1, 20'000) : Pick(20'000, 400'000);
    const std::string name = "data" + std::to_string(++count_);
    WriteHostFile(folder_ / name, Pick(0, 1) == 0 ? RandomBytes(size, random_())
                                                  : CompressibleBytes(size, random_()));
    return name;
  }

  std::string NewPath() {
    const char* folders[] = {"", "/plain", "/compressed"};
    return std::string(folders[Pick(0, 2)]) + "/n" + std::to_string(++count_);
  }

  File& AnyFile() { return files_[Pick(0, files_.size() - 1)]; }

  std::string MountChange() {
    if (files_.empty()) {
      return Create();
    }
    File& file = AnyFile();
    const std::string path = Quote("m" + file.path);
    uint64_t size = 0;
    switch (Pick(0, 9)) {
      case 0:
        return Create();
      case 1:
      case 2: {
        // The same size, in place; the write moves the record's times.
        const std::string data = Data(size);
        const uint64_t at = Pick(0, file.size);
        return "dd if=" + data + " of=" + path + " bs=64K seek=" + std::to_string(at) +
               " count=" + std::to_string(std::min(size, file.size - at)) +
               " iflag=count_bytes oflag=seek_bytes conv=notrunc status=none\n";
      }
      case 3: {
        // Then the write time is set back; the record still changes its change time.
        const std::string data = Data(size);
        file.size += size;
        return "touch -r " + path + " time\ncat " + data + " >>" + path + "\ntouch -r time " +
               path + "\n";
      }
      case 4:
        file.size = Pick(0, 300'000);
        return "truncate -s " + std::to_string(file.size) + " " + path + "\n";
      case 5: {
        // A hole before new data at the end.
        const std::string data = Data(size);
        const uint64_t at = file.size + Pick(1, 2'000'000);
        file.size = at + size;
        return "dd if=" + data + " of=" + path + " bs=64K seek=" + std::to_string(at) +
               " oflag=seek_bytes conv=notrunc status=none\n";
      }
      case 6: {
        const std::string script = "rm " + path + "\n";
        std::erase_if(files_, [&](const File& each) { return &each == &file; });
        return script;
      }
      case 7:
        file.path = NewPath();
        return "mv " + path + " " + Quote("m" + file.path) + "\n";
      case 8: {
        files_.push_back({NewPath(), file.size});
        return "ln " + path + " " + Quote("m" + files_.back().path) + "\n";
      }
      default:
        return "cat " + Data(size) + " >" +
               Quote("m" + file.path + ":s" + std::to_string(Pick(1, 3))) + "\n";
    }
  }

  std::string Create(bool large = false) {
    uint64_t size = 0;
    const std::string data = Data(size, large);
    if (writer_ == Writer::Copy) {
      files_.push_back({"/n" + std::to_string(++count_), size});
      return "ntfscp -q f " + data + " " + files_.back().path + "\n";
    }
    files_.push_back({NewPath(), size});
    return "cp " + data + " " + Quote("m" + files_.back().path) + "\n";
  }

  std::string CopyChange() {
    const uint64_t kind = Pick(0, 2);
    if (kind == 0) {
      return Create();
    }
    uint64_t size = 0;
    const std::string data = Data(size);
    File& file = AnyFile();
    if (kind == 2) {
      return "ntfscp -q -N s" + std::to_string(Pick(1, 3)) + " f " + data + " " + file.path + "\n";
    }
    // Of the same size, ntfscp would leave the record as it was, which digests cannot see.
    if (size == file.size) {
      return "";
    }
    file.size = size;
    return "ntfscp -q f " + data + " " + file.path + "\n";
  }

  const TempDir& folder_;
  Writer writer_;
  std::mt19937_64 random_;
  std::vector<File> files_;
  uint64_t count_ = 0;
};

// Every allocated cluster, as The Sleuth Kit reads the volume in that host file.
std::string AllocatedDigest(const std::string& image) {
  return RunChecked("blkls -a " + Quote(image) + " | md5sum");
}

class NtfsChains : public testing::Test {
 protected:
  NtfsChains() { RegisterNTFSProcessor(); }

  std::string Run(const std::string& command) {
    return RunChecked("cd " + Quote(folder_.Path()) + " && " + command);
  }

  bool CanMount() {
    return RunTool("cd " + Quote(folder_.Path()) + " && mkdir -p m && " + kMakeVolume +
                   " && unshare -m --propagation private sh -ec 'ntfs-3g f m && umount m'")
               .exitCode == 0;
  }

  void ExpectEveryPointToHoldTheVolume(Writer writer, std::initializer_list<int> seeds);

  // Into "r", as long as the volume, and into "rf" with the fix-up after a restore as well,
  // which writes the copy of the boot sector at the end and the disk's geometry into both.
  void Restore(TestArchive& archive, int point, uint64_t bytes, bool fixUp = true) {
    const uint32_t index = 2 * point + 1;
    Bytes restored = ReadPartition(*archive.Reader(), index);
    restored.resize(bytes);
    WriteHostFile(folder_ / "r", restored);
    if (!fixUp) {
      return;
    }
    TestDisk disk(restored);
    ASSERT_OK(archive.Reader()->FixPartitionAfterRestore(index, PlacementOn(disk),
                                                         {.keepGeometry = true}));
    disk.SaveTo(folder_ / "rf");
  }

  // The point restored into "r" has the same clusters and files as the volume in "f", and the
  // fixed-up one is sound.
  void ExpectRestoredAsLive() {
    EXPECT_EQ(AllocatedDigest(folder_ / "r"), AllocatedDigest(folder_ / "f"));
    std::istringstream names(Run("fls -r -p -F f"));
    std::string addresses;
    for (std::string line; std::getline(names, line);) {
      // The clusters of the metafiles are compared above.
      if (line.starts_with("r/r ") && line.find('*') == std::string::npos &&
          line.find("\t$") == std::string::npos) {
        addresses += " " + line.substr(4, line.find(':') - 4);
      }
    }
    EXPECT_EQ(Run("for a in" + addresses +
                  "; do icat f $a | md5sum >x; icat r $a | md5sum | cmp -s - x || echo $a; done"),
              "");
    const ToolResult check = RunTool("cd " + Quote(folder_.Path()) + " && ntfsfix -n rf");
    EXPECT_EQ(check.exitCode, 0) << check.output << check.errors;
  }

  TempDir folder_;
};

// Each point of every chain, restored, holds the volume; prints the bytes that the incremental
// points stored against those that changed.
void NtfsChains::ExpectEveryPointToHoldTheVolume(Writer writer, std::initializer_list<int> seeds) {
  constexpr int kPoints = 8;
  for (const int seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Run("rm -f f && " + std::string(kMakeVolume));
    RandomChanges changes(folder_, writer, seed);
    TestArchive archive;
    archive.options.parameters = {};
    std::vector<std::string> digests;
    Bytes before;
    uint64_t full = 0;
    uint64_t changed = 0;
    uint64_t stored = 0;
    for (int point = 0; point < kPoints; ++point) {
      Run(changes.Next());
      const Bytes live = ReadHostFile(folder_ / "f");
      const uint64_t storedBefore = StoredBytes(archive.dir);
      ASSERT_OK(archive.BackUp(live));
      if (point == 0) {
        full = StoredBytes(archive.dir) - storedBefore;
      } else {
        changed += ChangedClusterBytes(before, live);
        stored += StoredBytes(archive.dir) - storedBefore;
      }
      Restore(archive, point, live.size());
      ExpectRestoredAsLive();
      digests.push_back(AllocatedDigest(folder_ / "f"));
      before = live;
    }
    // Later points left the earlier ones as they were.
    for (int point = 0; point < kPoints; ++point) {
      Restore(archive, point, before.size(), /*fixUp=*/false);
      EXPECT_EQ(AllocatedDigest(folder_ / "r"), digests[point]) << point;
    }
    std::printf(
        "seed %d: %d incremental points stored %llu bytes for %llu bytes changed; the "
        "full one %llu\n",
        seed, kPoints - 1, static_cast<unsigned long long>(stored),
        static_cast<unsigned long long>(changed), static_cast<unsigned long long>(full));
    // Each builds on its parent rather than storing the volume again.
    EXPECT_LT(stored, (kPoints - 1) * full / 4);
  }
}

TEST_F(NtfsChains, EveryPointOfChangesMadeThroughTheMountHoldsTheVolume) {
  if (!CanMount()) {
    GTEST_SKIP() << "ntfs-3g cannot mount here: FUSE is missing";
  }
  ExpectEveryPointToHoldTheVolume(Writer::Mount, {1, 2, 3});
}

TEST_F(NtfsChains, EveryPointOfChangesMadeByNtfscpHoldsTheVolume) {
  ExpectEveryPointToHoldTheVolume(Writer::Copy, {4, 5});
}

// ntfscp rewrites a file of the same size in place and leaves its record byte for byte as it was,
// times included. File digests cannot see that; a change tracker can.
TEST_F(NtfsChains, ARewriteThatLeavesTheRecordAsItWasIsSeenOnlyByATracker) {
  // The file is not among the newest, which are read again anyway.
  Run(std::string(kMakeVolume) +
      " && head -c 3000000 /dev/urandom >a && head -c 3000000 /dev/urandom >a2 && seq 1 9999 >b"
      " && ntfscp -q f a /a && sleep 0.1 && ntfscp -q f b /b && cp f before");
  const Bytes before = ReadHostFile(folder_ / "f");
  TestArchive digests;
  TestArchive tracked;
  digests.options.parameters = {};
  tracked.options.parameters = {};
  const auto backUp = [](TestArchive& archive, TestTracker* tracker, ConstByteSpan content) {
    TestDisk disk(content);
    const auto builder = archive.Builder();
    builder->AddPartition(1, std::make_unique<SnapshotEmulation>(disk, tracker),
                          DescribeVolume(disk), {}, false);
    return builder->CommitBackup();
  };
  TestTracker unchanged(before, before);
  unchanged.id = "state";
  ASSERT_OK(backUp(digests, nullptr, before));
  ASSERT_OK(backUp(tracked, &unchanged, before));

  Run("ntfscp -f -q f a2 /a");
  const Bytes after = ReadHostFile(folder_ / "f");
  ASSERT_EQ(Run("icat before 0 | md5sum"), Run("icat f 0 | md5sum"));
  TestTracker changed(before, after);
  changed.id = "state";
  ASSERT_OK(backUp(digests, nullptr, after));
  ASSERT_OK(backUp(tracked, &changed, after));

  const std::string file = Run("ntfsls -i f | awk '$2 == \"a\" {printf \"%s\", $1}'");
  Restore(digests, 1, after.size(), /*fixUp=*/false);
  EXPECT_EQ(Run("icat r " + file + " | md5sum"), Run("md5sum <a"));
  Restore(tracked, 1, after.size(), /*fixUp=*/false);
  EXPECT_EQ(Run("icat r " + file + " | md5sum"), Run("md5sum <a2"));
  EXPECT_EQ(AllocatedDigest(folder_ / "r"), AllocatedDigest(folder_ / "f"));
}

// A writer that sets a file's write time back cannot set back the time at which the record
// changed, which the file system stamps. Rewritten in the step of the parent's snapshot, the file
// is read again by that time. ntfscp -f stands for the rewrite: it leaves the record as it was.
TEST_F(NtfsChains, ARewriteWhoseWriteTimeWasSetBackIsReadAgainByTheRecordsChangeTime) {
  if (!CanMount()) {
    GTEST_SKIP() << "ntfs-3g cannot mount here: FUSE is missing";
  }
  // Free clusters keep "b" out of the chunks of "a", which was written last before the time was
  // set back.
  Run("rm -f f && " + std::string(kMakeVolume) +
      " && head -c 3000000 /dev/urandom >a && head -c 50000 /dev/urandom >b"
      " && head -c 50000 /dev/urandom >b2 && head -c 1000000 /dev/urandom >gap"
      " && ntfscp -q f gap /gap && ntfscp -q f b /b && ntfscp -q f a /a"
      " && unshare -m --propagation private sh -ec"
      " 'ntfs-3g f m && rm m/gap && touch -m -d 2001-01-01 m/b && umount m'");
  TestArchive archive;
  archive.options.parameters = {};
  ASSERT_OK(archive.BackUp(ReadHostFile(folder_ / "f")));
  Run("cp f before && ntfscp -f -q f b2 /b");
  ASSERT_EQ(Run("icat before 0 | md5sum"), Run("icat f 0 | md5sum"));
  const Bytes after = ReadHostFile(folder_ / "f");
  ASSERT_OK(archive.BackUp(after));

  Restore(archive, 1, after.size(), /*fixUp=*/false);
  const std::string file = Run("ntfsls -i f | awk '$2 == \"b\" {printf \"%s\", $1}'");
  EXPECT_EQ(Run("icat r " + file + " | md5sum"), Run("md5sum <b2"));
}

}  // namespace
}  // namespace resizer
