/*
 * Times a copy of 1 GiB of random bytes, made as a partition without a file system, against dd.
 */
#include "harness/benchmark.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/generic/operations.h"
#include "support/disk/test_disk.h"
#include "support/host.h"

namespace {

void CopySectors(const std::string& from, const std::string& to) {
  TestDisk source(from);
  TestDisk target(to);
  // The count comes from the source, so the target must be as long already; the step before each
  // run sees to that with truncate.
  const uint64_t sectors = source.GetSectorCount();
  PartitionInformation copy{.drive = &target, .partitionSectors = sectors};
  resizer::RegisterNoFSProcessor();
  resizer::CopyPartition(
      copy,
      {.drive = &source, .sectorSize = 512, .partitionSectors = sectors, .fsSectors = sectors}, {});
}

const BenchmarkCase kSectorCopy("sector-copy", [] {
  const TempDir dir;
  const auto run = [&](const char* command) {
    RunChecked("cd " + Quote(dir.Path()) + " && " + command);
  };
  run("head -c 1G /dev/urandom >source");
  // With conv=notrunc dd fills the sparse file it is given, so both sides start from the same kind
  // of target.
  Compare({.ours = [&] { CopySectors(dir / "source", dir / "target"); },
           .peer = [&] { run("dd if=source of=target bs=4M conv=notrunc"); },
           .peerName = "dd bs=4M",
           .before = [&] { run("rm -f target && truncate -r source target"); }});
});

}  // namespace
