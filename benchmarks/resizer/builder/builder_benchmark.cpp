#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "harness/benchmark.h"
#include "resizer/compress/compressor.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/host.h"
#include "support/host_dir.h"
#include "support/image/test_backup.h"

namespace {

using namespace resizer;

// The volume that the image reader's restore is timed on: real files in its first half.
constexpr uint64_t kVolumeBytes = 4 * kGiB;
constexpr uint64_t kUsedBytes = kVolumeBytes / 2;

void Require(bool succeeded) {
  if (!succeeded) {
    throw std::runtime_error("the benchmark's work failed");
  }
}

void MakeVolume(const std::string& path) {
  RunTool(
      "while find /usr/include /usr/bin /usr/lib -type f -readable -print0 | xargs -0 cat; "
      "do :; done | head -c " +
      std::to_string(kUsedBytes) + " >" + Quote(path));
  Require(truncate(path.c_str(), kVolumeBytes) == 0);
}

uint64_t FileBytes(const std::string& path) {
  return std::stoull(RunChecked("stat -c %s " + Quote(path)));
}

// A new archive of one point that holds the whole disk.
void BackUp(const std::string& folder, const std::string& disk, const BackupOptions& options = {}) {
  const std::string archive = folder + "/archive";
  WriteHostFile(archive, {});
  TestDisk source(disk);
  const auto builder = OpenBuilder(OpenHostDir(folder)->OpenIO(u"archive", true), options);
  builder->AddPartitionFromDisk(1, DescribeVolume(source), {}, false);
  Require(!builder->CommitBackup());
}

// The peer deflates every cluster at zlib's default level: its clusters come out as large as
// those of that level with its window. The second row makes our builder do the same work, in
// place of the default, which is FastZip and stores what it finds no repeats in.
BackupOptions AtThePeersLevel() {
  constexpr uint32_t kZlibDefaultLevel = 6;
  BackupOptions options;
  options.parameters.compression = compression::kZlibFastest + kZlibDefaultLevel - 1;
  options.parameters.compressionLevel = 0;
  return options;
}

const BenchmarkCase kBackup("backup", [] {
  RegisterNoFSProcessor();
  const TempDir folder;
  const std::string raw = folder / "raw";
  const std::string qcow2 = folder / "qcow2";
  MakeVolume(raw);
  const std::pair<const char*, BackupOptions> rows[] = {{"FastZip", {}},
                                                        {"zlib level 6", AtThePeersLevel()}};
  for (const auto& [name, options] : rows) {
    Compare({.ours = [&] { BackUp(folder.Path(), raw, options); },
             .peer =
                 [&] {
                   RunChecked("qemu-img convert -c -W -f raw -O qcow2 " + Quote(raw) + " " +
                              Quote(qcow2));
                 },
             .peerName = "qemu-img convert -c -W",
             .before = [&] { unlink(qcow2.c_str()); },
             .runs = 3});
    std::printf("backup: our archive with %s %llu bytes, qcow2 %llu bytes\n", name,
                static_cast<unsigned long long>(FileBytes(folder / "archive")),
                static_cast<unsigned long long>(FileBytes(qcow2)));
  }
});

// 16 MiB in 64 places, as a save at dismount finds them, beside a new full backup of the edit.
const BenchmarkCase kSave("save", [] {
  RegisterNoFSProcessor();
  const TempDir folder;
  const TempDir full;
  const std::string raw = folder / "raw";
  MakeVolume(raw);
  BackUp(folder.Path(), raw);

  constexpr uint64_t kPlaces = 64;
  constexpr uint64_t kPlaceBytes = 16 * kMiB / kPlaces;
  TestTracker tracker;
  {
    TestDisk disk(raw);
    const Bytes noise = RandomBytes(kPlaceBytes, 7);
    for (uint64_t place = 0; place < kPlaces; ++place) {
      // Spread over the whole volume, off the chunk grid.
      const uint64_t offset = place * (kVolumeBytes / kPlaces) + 3 * 4096 + 512;
      disk.Poke(offset, noise);
      tracker.regions.push_back({offset / 512, kPlaceBytes / 512});
    }
  }
  const auto ours = [&] {
    TestDisk edited(raw);
    const auto builder = OpenBuilder(OpenHostDir(folder.Path())->OpenIO(u"archive", true));
    Require(!builder->BackupEditedPartition(1, edited, &tracker));
    Require(!builder->CommitBackup());
  };
  Compare({.ours = ours,
           .peer = [&] { BackUp(full.Path(), raw); },
           .peerName = "our full backup",
           .runs = 3});
});

}  // namespace
