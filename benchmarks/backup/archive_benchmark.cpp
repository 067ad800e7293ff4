// Streams 1 GiB into and out of both kinds of archive, beside dd on the same disk. Writing uses the
// options of a save at dismount, which bypass the page cache, while the peer fills the cache and
// syncs once; the limit is dd bypassing the cache too. Reading starts from a cold page cache.

#include "harness/benchmark.h"
#include "support/archive/new_archive.h"
#include "support/data.h"
#include "support/host.h"
#include "support/host_dir.h"

namespace {

constexpr uint64_t kSize = kGiB;
constexpr uint64_t kPieceSize = 4 * kMiB;
constexpr std::pair<ArchiveKind, const char*> kKinds[] = {{ArchiveKind::VolumeSet, "volume set"},
                                                          {ArchiveKind::Container, "container"}};

void WriteArchive(ArchiveKind kind, const TempDir& temp) {
  const auto dir = OpenHostDir(temp.Path());
  const auto archive = CreateArchive(kind, *dir, u"ours", {.unbuffered = true});
  const Bytes piece = RandomBytes(kPieceSize);
  for (uint64_t done = 0; done < kSize; done += piece.size())
    archive->Write(piece);
  WriteAndFlush(*archive, {});
}

void ReadArchive(ArchiveKind kind, const TempDir& temp) {
  const auto dir = OpenHostDir(temp.Path());
  const auto archive = OpenArchive(kind, *dir, u"ours");
  AlignedBuffer piece(kPieceSize);
  for (uint64_t done = 0; done < kSize; done += piece.size())
    archive->Read(piece);
  archive->ThrowIfError();
}

void RunIn(const TempDir& temp, const std::string& command) {
  RunChecked("cd " + Quote(temp.Path()) + " && " + command);
}

void WriteWithDd(const TempDir& temp, const std::string& flags = {}) {
  RunIn(temp, "dd if=/dev/zero of=peer bs=4M count=256 conv=fsync " + flags);
}

const BenchmarkCase kWrite("archive-write", [] {
  for (const auto& entry : kKinds) {
    const TempDir temp;
    Compare({.ours = [&] { WriteArchive(entry.first, temp); },
             .peer = [&] { WriteWithDd(temp); },
             .peerName = std::string("dd (") + entry.second + ")",
             .before = [&] { RunIn(temp, "rm -f ours peer && sync -f ."); },
             .limit = [&] { WriteWithDd(temp, "oflag=direct"); },
             .limitName = "dd oflag=direct"});
  }
});

const BenchmarkCase kRead("archive-read", [] {
  for (const auto& entry : kKinds) {
    const TempDir temp;
    WriteArchive(entry.first, temp);
    WriteWithDd(temp);
    Compare({.ours = [&] { ReadArchive(entry.first, temp); },
             .peer = [&] { RunIn(temp, "dd if=peer of=/dev/null bs=4M"); },
             .peerName = std::string("dd (") + entry.second + ")",
             .before =
                 [&] {
                   RunIn(temp, "for file in ours peer; do dd if=$file iflag=nocache count=0; done");
                 }});
  }
});

}  // namespace
