#include "harness/benchmark.h"
#include "support/data.h"
#include "support/filesys/tree.h"
#include "support/host.h"
#include "support/refs/driver_tree.h"
#include "support/refs/v1_driver_tree.h"

namespace {

using namespace refs_tree;

constexpr uint64_t kFileSize = 256 * kMiB;
constexpr uint64_t kPieceSize = 256 * kKiB;

// A volume of 1 GiB whose root holds one file without data checksums, in extents of a band each.
struct Image {
  Image() {
    const auto prepare = [](RefsVolumeBuilder& builder) {
      TreeWriter writer(builder);
      writer.WriteDirectory(kRootTable,
                            {{.name = u"file",
                              .data = RandomBytes(kFileSize),
                              .extentClusters = builder.Geometry().ClustersPerBand() - 1}},
                            {});
    };
    MakeVolume({.volumeBytes = 1024 * kMiB}, prepare).disk->SaveTo(folder / "image");
  }

  void Read() const {
    TestDisk disk(folder / "image");
    const auto file = MountVolume(refs::CreateReFSDriver, disk)->OpenI(u"file", /*share=*/false);
    AlignedBuffer piece(kPieceSize);
    for (uint64_t left = kFileSize; left != 0; left -= kPieceSize) {
      file->Read(piece.Span());
    }
    file->ThrowIfError();
  }

  const TempDir folder;
};

const BenchmarkCase kRead("refs-read", [] {
  const Image image;
  Compare({.ours = [&] { image.Read(); },
           .peer =
               [&] {
                 RunChecked("dd if=" + Quote(image.folder / "image") +
                            " of=/dev/null bs=16k count=16384 status=none");
               },
           .peerName = "dd bs=16k"});
});

// The same file on a volume of version 1, in regions of 64 MiB, read page by page through the
// cache.
struct PagedImage {
  PagedImage() {
    using namespace refs_v1_tree;
    const auto prepare = [](RefsV1VolumeBuilder&, refs_v1_tree::TreeWriter& writer) {
      writer.WriteDirectory(
          kRootTable, {{.name = u"file", .data = RandomBytes(kFileSize), .pagesPerRegion = 4096}},
          {});
    };
    refs_v1_tree::MakeVolume({.volumeBytes = 1024 * kMiB}, prepare).disk->SaveTo(folder / "image");
  }

  void Read() const {
    TestDisk disk(folder / "image");
    const auto file = MountVolume(refs::CreateReFSDriver, disk)->OpenI(u"file", /*share=*/false);
    AlignedBuffer piece(kPieceSize);
    for (uint64_t left = kFileSize; left != 0; left -= kPieceSize) {
      file->Read(piece.Span());
    }
    file->ThrowIfError();
  }

  const TempDir folder;
};

const BenchmarkCase kPagedRead("refs-v1-read", [] {
  const PagedImage image;
  Compare({.ours = [&] { image.Read(); },
           .peer =
               [&] {
                 RunChecked("dd if=" + Quote(image.folder / "image") +
                            " of=/dev/null bs=16k count=16384 status=none");
               },
           .peerName = "dd bs=16k"});
});

}  // namespace
