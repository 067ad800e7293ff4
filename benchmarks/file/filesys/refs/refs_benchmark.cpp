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

// Reads the root's "file" of the image in the folder from start to end, in pieces.
void ReadTheFile(const TempDir& folder) {
  TestDisk disk(folder / "image");
  const auto file = MountVolume(refs::CreateReFSDriver, disk)->OpenI(u"file", /*share=*/false);
  AlignedBuffer piece(kPieceSize);
  for (uint64_t left = kFileSize; left != 0; left -= kPieceSize) {
    file->Read(piece.Span());
  }
  file->ThrowIfError();
}

// Times ReadTheFile beside dd reading as many bytes of the image in pieces of 16 KiB.
void CompareWithDd(const TempDir& folder) {
  Compare({.ours = [&] { ReadTheFile(folder); },
           .peer =
               [&] {
                 RunChecked("dd if=" + Quote(folder / "image") +
                            " of=/dev/null bs=16k count=16384 status=none");
               },
           .peerName = "dd bs=16k"});
}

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

  const TempDir folder;
};

const BenchmarkCase kRead("refs-read", [] {
  const Image image;
  CompareWithDd(image.folder);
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

  const TempDir folder;
};

const BenchmarkCase kPagedRead("refs-v1-read", [] {
  const PagedImage image;
  CompareWithDd(image.folder);
});

}  // namespace
