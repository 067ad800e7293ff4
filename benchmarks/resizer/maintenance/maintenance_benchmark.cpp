#include <unistd.h>

#include <stdexcept>

#include "harness/benchmark.h"
#include "resizer/backup/image_reader.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/disk/test_disk.h"
#include "support/host.h"
#include "support/host_dir.h"
#include "support/image/test_backup.h"
#include "support/image/test_image.h"

namespace {

using namespace resizer;

// The volume of the backup case: real files in the first half.
constexpr uint64_t kVolumeBytes = 4 * kGiB;
constexpr uint64_t kUsedBytes = kVolumeBytes / 2;

void Require(bool succeeded) {
  if (!succeeded) {
    throw std::runtime_error("the benchmark's work failed");
  }
}

// The check reads every chunk of the archive once and decompresses it, on several threads; the peer
// tests a gzip stream of the same volume, and inflates it on one. So the ratio of the times is
// mostly that of the threads, and the processor times compare the work.
const BenchmarkCase kCheck("check", [] {
  RegisterNoFSProcessor();
  const TempDir folder;
  const std::string raw = folder / "raw";
  RunTool(
      "while find /usr/include /usr/bin /usr/lib -type f -readable -print0 | xargs -0 cat; "
      "do :; done | head -c " +
      std::to_string(kUsedBytes) + " >" + Quote(raw));
  Require(truncate(raw.c_str(), kVolumeBytes) == 0);
  WriteHostFile(folder / "archive", {});
  {
    TestDisk source(raw);
    const auto builder = OpenBuilder(OpenHostDir(folder.Path())->OpenIO(u"archive", true));
    builder->AddPartitionFromDisk(1, DescribeVolume(source), {}, false);
    Require(!builder->CommitBackup());
  }
  RunChecked("pigz -c " + Quote(raw) + " >" + Quote(folder / "raw.gz"));
  Compare({.ours =
               [&] {
                 const auto reader = OpenImage(OpenHostDir(folder.Path())->OpenI(u"archive", true));
                 Require(!reader->CheckArchive(nullptr, nullptr));
               },
           .peer = [&] { RunChecked("pigz -t " + Quote(folder / "raw.gz")); },
           .peerName = "pigz -t",
           .runs = 3});
});

}  // namespace
