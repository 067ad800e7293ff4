// A million single-sector writes, each a region of its own, into a changes file on the disk, then
// the table is written and read back and every sector read once; beside dd writing as many pieces
// of the same size. Region lookups are ordered, so the time follows the bytes, not the square of
// the region count.
#include "harness/benchmark.h"
#include "kernel/win/kov_divedir/mount/archive_parameters.h"
#include "kernel/win/kov_divedir/mount/simple_disk_redirector.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/host.h"
#include "support/host_dir.h"

namespace {

using namespace Kernel::KovDivedir;

constexpr uint32_t kSectorSize = 64;
constexpr uint64_t kRegions = 1'000'000;

std::unique_ptr<rio_file> NewChangesFile(const TempDir& temp) {
  auto file = OpenHostDir(temp.Path())->Create(u"ours.mount", /*share=*/false);
  Mount::ArchiveParameters(ArchiveSpec()).WriteParameters(*file, 1);
  return file;
}

void WriteAndReadBack(const TempDir& temp) {
  // Every other sector, in a shuffled order, so that no two writes touch.
  std::vector<uint64_t> sectors(kRegions);
  for (uint64_t i = 0; i < kRegions; ++i) {
    sectors[i] = 2 * ((i * 7919) % kRegions);
  }
  const Bytes sector = RandomBytes(kSectorSize);
  {
    Mount::SimpleDiskRedirectorToCreate disk(std::make_unique<TestDisk>(16, kSectorSize),
                                             NewChangesFile(temp), 2 * kRegions);
    for (const uint64_t first : sectors) {
      ThrowIfFailed(disk.WriteSectors(first, sector));
    }
  }
  auto file = OpenHostDir(temp.Path())->OpenIO(u"ours.mount", /*share=*/false);
  Mount::ExistingSimpleDiskRedirector disk(std::make_unique<TestDisk>(16, kSectorSize),
                                           std::move(file), 2 * kRegions);
  Bytes read(kSectorSize);
  for (const uint64_t first : sectors) {
    ThrowIfFailed(disk.ReadSectors(first, read));
  }
}

const BenchmarkCase kChangesFile("changes-file", [] {
  const TempDir temp;
  Compare({.ours = [&] { WriteAndReadBack(temp); },
           .peer =
               [&] {
                 RunChecked("cd " + Quote(temp.Path()) +
                            " && dd if=/dev/zero of=peer bs=64 count=1000000 status=none &&"
                            " dd if=peer of=/dev/null bs=64 status=none");
               },
           .peerName = "dd",
           .before = [&] { RunChecked("rm -f " + Quote(temp.Path()) + "/*"); },
           .runs = 3});
});

}  // namespace
