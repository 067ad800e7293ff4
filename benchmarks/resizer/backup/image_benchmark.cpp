#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

#include "harness/benchmark.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/host.h"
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

class HostFile final : public rio_file {
 public:
  explicit HostFile(const std::string& path) : file_(open(path.c_str(), O_RDWR | O_CREAT, 0600)) {}
  ~HostFile() override { close(file_); }

  void Read(ByteSpan buffer, uint64_t& done) override {
    done = Checked(read(file_, buffer.data(), buffer.size()));
  }
  void Write(ConstByteSpan data, uint64_t& done) override {
    done = Checked(write(file_, data.data(), data.size()));
  }
  void Truncate(uint64_t size) override { Checked(ftruncate(file_, size)); }
  uint64_t Seek(int64_t position) override { return Checked(lseek(file_, position, SEEK_SET)); }
  uint64_t SeekRel(int64_t delta) override { return Checked(lseek(file_, delta, SEEK_CUR)); }
  uint64_t SeekEnd(int64_t delta) override { return Checked(lseek(file_, delta, SEEK_END)); }

 private:
  static uint64_t Checked(int64_t result) {
    Require(result >= 0);
    return result;
  }

  const int file_;
};

// The machine's headers, programs and libraries, one after another, repeated if need be.
void WriteRealFiles(const std::string& path, uint64_t size) {
  RunTool(
      "while find /usr/include /usr/bin /usr/lib -type f -readable -print0 | xargs -0 cat; "
      "do :; done | head -c " +
      std::to_string(size) + " >" + Quote(path));
}

// A volume whose first half is in use, and its image with the builder's default settings.
struct StoredVolume {
  StoredVolume() {
    WriteRealFiles(raw, kUsedBytes);
    HostFile(raw).Truncate(kVolumeBytes);
    TestDisk disk(raw);
    TestPartition partition(disk);
    partition.geometry.blocksPerChunk = kChunkBytes / kBlockBytes;
    partition.usedBlocks = Bitmap(kUsedBytes / kBlockBytes, true);
    HostFile file(image);
    TestImageWriter writer(file);
    map = writer.Find<PartitionItem>(writer.AddPartition(partition))->regions.map;
    writer.SaveImageList();
  }

  std::unique_ptr<BackupImageReader> Open() const {
    return OpenImage(std::make_unique<HostFile>(image));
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
           .peerName = "zlib level 1"});
});

const BenchmarkCase kRandomRead("random-read", [] {
  const StoredVolume volume;
  const auto forEachOffset = [](auto read) {
    TestRandom random(1);
    for (int i = 0; i < 2000; ++i) {
      read(random.Below(kUsedBytes / kBlockBytes) * kBlockBytes);
    }
  };
  HostFile file(volume.image);
  const SequentialChunkMap map = SequentialChunkMap::Load(file, volume.map);
  const Bytes image = ReadHostFile(volume.image);
  const auto ours = [&] {
    const auto reader = volume.Open();
    std::unique_ptr<VirtualPartitionImage> partition;
    Require(!reader->GetVirtualPartition(1, partition, /*preload=*/false));
    Bytes block(kBlockBytes);
    forEachOffset([&](uint64_t offset) { Require(!partition->ReadSectors(offset / 512, block)); });
  };
  const auto peer = [&] {
    Bytes chunk(kChunkBytes);
    forEachOffset([&](uint64_t offset) {
      const ChunkEntry& entry = map.entries[offset / kChunkBytes];
      uLongf size = chunk.size();
      Require(uncompress(chunk.data(), &size, &image[entry.offset + map.BitmapBytes()],
                         entry.size - map.BitmapBytes()) == Z_OK);
    });
  };
  Compare({.ours = ours, .peer = peer, .peerName = "zlib"});
});

const BenchmarkCase kRestore("restore", [] {
  RegisterNoFSProcessor();
  const StoredVolume volume;
  const std::string qcow2 = Quote(volume.folder / "qcow2");
  const std::string target = volume.folder / "target";
  RunChecked("qemu-img convert -c -W -f raw -O qcow2 " + Quote(volume.raw) + " " + qcow2);
  const auto ours = [&] {
    HostFile(target).Truncate(kVolumeBytes);
    TestDisk disk(target);
    PartitionInformation placement = PlacementOn(disk);
    Require(!volume.Open()->RestorePartition(1, placement, {}, RestoreMode::Plain, nullptr));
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
