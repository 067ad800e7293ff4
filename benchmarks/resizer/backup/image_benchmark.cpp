#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

#include "common/checksum.h"
#include "harness/benchmark.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/host.h"
#include "support/host_dir.h"
#include "support/image/test_image.h"

namespace {

using namespace resizer;

constexpr uint64_t kVolumeBytes = 4 * kGiB;
constexpr uint64_t kUsedBytes = kVolumeBytes / 2;
constexpr uint64_t kChunkBytes = 256 * kKiB;
constexpr uint64_t kBlockBytes = 4 * kKiB;

void Require(bool succeeded) {
  if (!succeeded) {
    throw std::runtime_error("the benchmark's work failed");
  }
}

// The machine's headers, programs and libraries, one after another, repeated if need be.
void WriteRealFiles(const std::string& path, uint64_t size) {
  RunTool(
      "while find /usr/include /usr/bin /usr/lib -type f -readable -print0 | xargs -0 cat; "
      "do :; done | head -c " +
      std::to_string(size) + " >" + Quote(path));
}

// Takes the faults of a run's first access to inherited memory out of its time.
void Touch(ConstByteSpan data) {
  [[maybe_unused]] volatile uint32_t sum = Adler32(data);
}

// A volume whose first half is in use, and its image with the builder's default settings.
struct StoredVolume {
  StoredVolume() {
    WriteRealFiles(raw, kUsedBytes);
    Require(truncate(raw.c_str(), kVolumeBytes) == 0);
    TestDisk disk(raw);
    TestPartition partition(disk);
    partition.geometry.blocksPerChunk = kChunkBytes / kBlockBytes;
    partition.usedBlocks = Bitmap(kUsedBytes / kBlockBytes, true);
    WriteHostFile(image, {});
    const auto file = OpenFile();
    TestImageWriter writer(*file);
    map = writer.Find<PartitionItem>(writer.AddPartition(partition))->regions.map;
    writer.SaveImageList();
  }

  std::unique_ptr<rio_file> OpenFile() const {
    return OpenHostDir(folder.Path())->OpenIO(u"image", true);
  }

  const TempDir folder;
  const std::string raw = folder / "volume";
  const std::string image = folder / "image";
  Region map;
};

const BenchmarkCase kFastZip("fastzip", [] {
  const TempDir folder;
  WriteRealFiles(folder / "files", 256 * kMiB);
  const Bytes data = ReadHostFile(folder / "files");
  const auto compressWith = [&](uint32_t id) {
    return [&data, id] {
      const auto compressor = CreateCompressor(id);
      Bytes output(compressor->MaxOutputSize(kChunkBytes));
      for (size_t at = 0; at < data.size(); at += kChunkBytes) {
        compressor->Process(ConstByteSpan(data).subspan(at, kChunkBytes), output);
      }
    };
  };
  Compare({.ours = compressWith(compression::kFastZip),
           .peer = compressWith(compression::kZlibFastest),
           .peerName = "zlib level 1",
           .before = [&] { Touch(data); }});
});

const BenchmarkCase kRandomRead("random-read", [] {
  const StoredVolume volume;
  const auto forEachOffset = [](auto read) {
    TestRandom random(1);
    for (int i = 0; i < 2000; ++i) {
      read(random.Below(kUsedBytes / kBlockBytes) * kBlockBytes);
    }
  };
  const SequentialChunkMap map = SequentialChunkMap::Load(*volume.OpenFile(), volume.map);
  const Bytes image = ReadHostFile(volume.image);
  const auto ours = [&] {
    const auto reader = OpenImage(volume.OpenFile());
    std::unique_ptr<VirtualPartitionImage> partition;
    Require(!reader->GetVirtualPartition(1, partition, /*preload=*/false));
    Bytes block(kBlockBytes);
    forEachOffset([&](uint64_t offset) { Require(!partition->ReadSectors(offset / 512, block)); });
  };
  const auto compressedChunk = [&](uint64_t offset) {
    const ChunkEntry& entry = map.entries[offset / kChunkBytes];
    return ConstByteSpan(image).subspan(entry.offset, entry.size).subspan(map.BitmapBytes());
  };
  const auto peer = [&] {
    Bytes chunk(kChunkBytes);
    forEachOffset([&](uint64_t offset) {
      const ConstByteSpan compressed = compressedChunk(offset);
      uLongf size = chunk.size();
      Require(uncompress(chunk.data(), &size, compressed.data(), compressed.size()) == Z_OK);
    });
  };
  const auto before = [&] {
    forEachOffset([&](uint64_t offset) { Touch(compressedChunk(offset)); });
  };
  Compare({.ours = ours, .peer = peer, .peerName = "zlib", .before = before});
});

const BenchmarkCase kRestore("restore", [] {
  RegisterNoFSProcessor();
  const StoredVolume volume;
  const std::string qcow2 = Quote(volume.folder / "qcow2");
  const std::string target = volume.folder / "target";
  RunChecked("qemu-img convert -c -W -f raw -O qcow2 " + Quote(volume.raw) + " " + qcow2);
  const auto ours = [&] {
    WriteHostFile(target, {});
    Require(truncate(target.c_str(), kVolumeBytes) == 0);
    TestDisk disk(target);
    PartitionInformation placement = PlacementOn(disk);
    Require(!OpenImage(volume.OpenFile())
                 ->RestorePartition(1, placement, {}, RestoreMode::Plain, nullptr));
  };
  ours();
  RunChecked("cmp " + Quote(volume.raw) + " " + Quote(target) + " && rm " + Quote(volume.raw));
  Compare({.ours = ours,
           .peer = [&] { RunChecked("qemu-img convert -O raw " + qcow2 + " " + Quote(target)); },
           .peerName = "qemu-img convert",
           .before = [&] { unlink(target.c_str()); },
           .runs = 3});
});

}  // namespace
