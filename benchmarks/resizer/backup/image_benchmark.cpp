/*
 * Times this library's compressor, its random reads from an image and its volume restore against
 * zlib and qemu-img. Each case builds its input once, outside the timed functions, and then hands
 * both sides to Compare. The read and restore cases start from a StoredVolume, which leaves a raw
 * volume and an image of it in a temporary folder that lives as long as the case. Require turns a
 * failed step into an exception, so a side can't look fast by doing less.
 */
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
  // The loop ends through the pipe: once head has its bytes and exits, cat dies writing to the
  // closed pipe, xargs reports failure, and the while condition turns false.
  RunTool(
      "while find /usr/include /usr/bin /usr/lib -type f -readable -print0 | xargs -0 cat; "
      "do :; done | head -c " +
      std::to_string(size) + " >" + Quote(path));
}

// Takes the faults of a run's first access to inherited memory out of its time.
void Touch(ConstByteSpan data) {
  // The volatile store keeps the compiler from dropping the checksum, whose only use is that it
  // reads every byte.
  [[maybe_unused]] volatile uint32_t sum = Adler32(data);
}

// A volume whose first half is in use, and its image with the builder's default settings.
struct StoredVolume {
  StoredVolume() {
    WriteRealFiles(raw, kUsedBytes);
    // Extending the file leaves a hole in the upper 2 GiB, which reads as zeros and takes no disk
    // space.
    Require(truncate(raw.c_str(), kVolumeBytes) == 0);
    TestDisk disk(raw);
    TestPartition partition(disk);
    // 256 KiB / 4 KiB makes 64 blocks per chunk. The zlib peer divides its offsets by the same
    // chunk size, so the two must stay in step.
    partition.geometry.blocksPerChunk = kChunkBytes / kBlockBytes;
    partition.usedBlocks = Bitmap(kUsedBytes / kBlockBytes, true);
    WriteHostFile(image, {});
    const auto file = OpenFile();
    TestImageWriter writer(*file);
    // Kept so that the peer of the random-read case can load the chunk map without the image
    // reader.
    map = writer.Find<PartitionItem>(writer.AddPartition(partition))->regions.map;
    writer.SaveImageList();
  }

  std::unique_ptr<rio_file> OpenFile() const {
    return OpenHostDir(folder.Path())->OpenIO(u"image", true);
  }

  // Must stay the first member: raw and image are initialised from it, in the order of
  // declaration.
  const TempDir folder;
  const std::string raw = folder / "volume";
  const std::string image = folder / "image";
  Region map;
};

// Answers the size of the compressed chunks.
uint64_t Compress(uint32_t id, ConstByteSpan data) {
  const auto compressor = CreateCompressor(id);
  // One buffer, large enough for the worst result of a full chunk, is overwritten for each chunk,
  // since just the sizes are wanted.
  Bytes output(compressor->MaxOutputSize(kChunkBytes));
  uint64_t size = 0;
  for (size_t at = 0; at < data.size(); at += kChunkBytes) {
    size += compressor->Process(data.subspan(at, kChunkBytes), output);
  }
  return size;
}

const BenchmarkCase kFastZip("fastzip", [] {
  const TempDir folder;
  WriteRealFiles(folder / "files", 256 * kMiB);
  const Bytes data = ReadHostFile(folder / "files");
  // The id is captured by value because the returned closure outlives the call that made it, while
  // data lives until the case ends.
  const auto compressWith = [&](uint32_t id) { return [&data, id] { Compress(id, data); }; };
  Compare({.ours = compressWith(compression::kFastZip),
           .peer = compressWith(compression::kZlibFastest),
           .peerName = "zlib level 1",
           .before = [&] { Touch(data); }});
  std::printf("fastzip: %zu bytes to %llu with FastZip, to %llu with zlib level 1\n", data.size(),
              static_cast<unsigned long long>(Compress(compression::kFastZip, data)),
              static_cast<unsigned long long>(Compress(compression::kZlibFastest, data)));
});

// Both sides open the image file, load its chunk map and then read and inflate the chunk of every
// block asked for.
const BenchmarkCase kRandomRead("random-read", [] {
  const StoredVolume volume;
  const auto forEachOffset = [](auto read) {
    // A generator seeded alike for each pass gives both sides the same 2,000 block-aligned
    // offsets, all in the used half.
    TestRandom random(1);
    for (int i = 0; i < 2000; ++i) {
      read(random.Below(kUsedBytes / kBlockBytes) * kBlockBytes);
    }
  };
  const auto ours = [&] {
    const auto reader = OpenImage(volume.OpenFile());
    std::unique_ptr<VirtualPartitionImage> partition;
    Require(!reader->GetVirtualPartition(1, partition, /*preload=*/false));
    Bytes block(kBlockBytes);
    forEachOffset([&](uint64_t offset) { Require(!partition->ReadSectors(offset / 512, block)); });
  };
  const auto peer = [&] {
    const auto file = volume.OpenFile();
    const SequentialChunkMap map = SequentialChunkMap::Load(*file, volume.map);
    Bytes compressed;
    Bytes chunk(kChunkBytes);
    forEachOffset([&](uint64_t offset) {
      // Block 257 starts at byte 1,052,672, which lies in chunk 4. The whole chunk is read and
      // inflated even though one block was asked for.
      const ChunkEntry& entry = map.entries[offset / kChunkBytes];
      compressed.resize(entry.size);
      file->Seek(static_cast<int64_t>(entry.offset));
      file->Read(compressed);
      file->ThrowIfError();
      // The deflated stream starts after the chunk's bitmap.
      const ConstByteSpan stream = ConstByteSpan(compressed).subspan(map.BitmapBytes());
      // On entry this is the room in the buffer; uncompress replaces it with the inflated length.
      uLongf size = chunk.size();
      Require(uncompress(chunk.data(), &size, stream.data(), stream.size()) == Z_OK);
    });
  };
  Compare({.ours = ours, .peer = peer, .peerName = "zlib"});
});

const BenchmarkCase kRestore("restore", [] {
  RegisterNoFSProcessor();
  const StoredVolume volume;
  // Already quoted for the shell, unlike target, which the file calls below need as a plain path.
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
  // One untimed restore is compared with the raw volume first. The raw file goes only if they
  // match; nothing later reads it, as the peer converts from the qcow2 file.
  ours();
  RunChecked("cmp " + Quote(volume.raw) + " " + Quote(target) + " && rm " + Quote(volume.raw));
  Compare({.ours = ours,
           .peer = [&] { RunChecked("qemu-img convert -O raw " + qcow2 + " " + Quote(target)); },
           .peerName = "qemu-img convert",
           .before = [&] { unlink(target.c_str()); },
           .runs = 3});
});

}  // namespace
