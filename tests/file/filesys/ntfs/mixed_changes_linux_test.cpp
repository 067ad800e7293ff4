// The changes that only NTFS has, mixed at random on a volume that keeps running out of space.
#include <set>

#include "file/filesys/ntfs/security_descriptor.h"
#include "test_volume.h"

namespace ntfs {
namespace {

using Streams = std::map<std::u16string, Bytes>;  // The content is the stream without a name.

// The map sorts the empty name first, so the content leads and the named streams follow in order.
// Check compares the result byte for byte and relies on that order.
Bytes AsBackup(const Streams& streams) {
  Bytes backup;
  for (const auto& [name, data] : streams) {
    Append(backup, name.empty() ? NtStream(1, 0, u"", data)
                                : NtStream(4, 0, u":" + name + u":$DATA", data));
  }
  return backup;
}

// Few files share many names and streams, so that their records overflow in every way.
class MixedChanges {
 public:
  MixedChanges(TestVolume& volume, uint64_t seed) : volume_(volume), random_(seed) {}

  // A change to a name enters the maps only after the volume took it, so a refused one must leave
  // the old state for Check to find.
  void Step() {
    const std::u16string fresh = NewName();
    if (files_.size() < 3 || random_.Below(15) == 0) {
      Root().Create(fresh, /*share=*/false);
      if (Succeeded())
        files_[fresh] = std::make_shared<Streams>(Streams{{u"", {}}});
      return;
    }
    // At least three files exist here, so there is one to pick. Both parts are copies, since
    // Rename and Remove drop the map node they came from.
    const auto [name, streams] = *std::next(files_.begin(), random_.Below(files_.size()));
    switch (random_.Below(10)) {
      case 0:
        Root().CreateHardLink(fresh, name);
        // Both names now point at one Streams, so a later write through either is expected under
        // both.
        if (Succeeded())
          files_[fresh] = streams;
        return;
      case 1:
        Root().Rename(name, fresh);
        if (Succeeded())
          files_[fresh] = files_.extract(name).mapped();
        return;
      case 2:
        Root().Remove(name);
        if (Succeeded())
          files_.erase(name);
        return;
      case 3:
        // A fresh name 1234567890nn gives S1234567, eight characters. A refusal with Rename is
        // allowed and not counted; other errors go through Succeeded.
        if (!SetShortName(Root(), name, u"S" + fresh.substr(0, 7)).Is(FileError::Rename))
          Succeeded();
        return;
      case 4:
        return AddOrRemoveJunction(fresh);
      case 5:
        return SetOwner(name);
      case 6:
      case 7:
        return ReplaceStream(name, *streams);
      default:
        return GrowOrShrink(name, streams->at(u""));
    }
  }

  void Check() {
    volume_.ExpectSound();
    // ExpectSound has unmounted the volume, so the driver is mounted anew and must find all this
    // on the disk.
    for (const auto& [name, streams] : files_) {
      ASSERT_EQ(BackUpEntry(Root(), name, BackupFlag::kNoSecurity).at(2).second,
                AsBackup(*streams));
      const auto& [stream, data] = *streams->rbegin();
      ASSERT_EQ(volume_.image.Cat("/" + Utf16ToUtf8(name), Utf16ToUtf8(stream)), data);
    }
    EXPECT_EQ(volume_.image.ReadManifest().size(), 1 + files_.size() + junctions_.size());
  }

  int Refusals() const { return refusals_; }

 private:
  rio_dir& Root() { return volume_.Root(); }

  std::u16string NewName() {
    // Even 20 digits, the most a 64-bit number takes, and 229 letters make 249 characters, under
    // the 255 that NTFS permits.
    return Utf8ToUtf16(std::to_string(random_.Next()) + std::string(random_.Below(230), 'n'));
  }

  // A full disk is the one failure allowed. The result tells the caller whether to change the
  // maps.
  bool Succeeded(const Common::Error& error) {
    EXPECT_TRUE(!error || HasCode(error, FileError::DiskFull));
    refusals_ += error ? 1 : 0;
    return !error;
  }
  bool Succeeded() { return Succeeded(Root().GetError()); }

  void AddOrRemoveJunction(const std::u16string& name) {
    if (junctions_.empty() || random_.Below(3) != 0) {
      Root().CreateSymLink(name, u"C:\\" + std::u16string(random_.Below(400), u't'));
      if (Succeeded())
        junctions_.insert(name);
      return;
    }
    Root().RemoveDir(*junctions_.begin());
    if (Succeeded())
      junctions_.erase(junctions_.begin());
  }

  void SetOwner(const std::u16string& name) {
    Bytes descriptor = DefaultSecurityDescriptor();
    // With only 100 owners, some descriptors come up again and others are new.
    MutableByteView(descriptor).Write(32, le32(static_cast<uint32_t>(random_.Below(100))));
    SetRawSecurityRequest request;
    request.name = name;
    request.security = descriptor;
    Root().IOCTL(request);
    if (Succeeded()) {
      EXPECT_EQ(SecurityOf(Root(), name), descriptor);
    }
  }

  // A restore that fails may leave a part of the stream, which is then emptied.
  void ReplaceStream(const std::u16string& name, Streams& streams) {
    // There are just 12 possible names, of 1, 16, 31 and up to 166 letters, so streams are often
    // replaced and not only added.
    const std::u16string stream(1 + 15 * random_.Below(12), u's');
    const Bytes data = RandomBytes(random_.Below(20'000 >> random_.Below(8)), random_.Next());
    // The second attempt runs only if the first was refused, so one step can count two refusals.
    for (const Bytes& attempt : {data, Bytes()}) {
      const BackupStreams backup = {{BackupStreamKind::NtStream, AsBackup({{stream, attempt}})}};
      if (Succeeded(ErrorThrownBy([&] { RestoreEntry(Root(), name, backup); }))) {
        streams[stream] = attempt;
        return;
      }
    }
  }

  void GrowOrShrink(const std::u16string& name, Bytes& content) {
    const auto file = OpenFile(Root(), name);
    if (random_.Below(4) == 0) {
      // The content belongs to the shared Streams, so the other hard links of the file see the new
      // size too.
      content.resize(random_.Below(content.size() + 1));
      file->Truncate(content.size());
    } else {
      const Bytes more = RandomBytes(random_.Below(600'000 >> random_.Below(12)), random_.Next());
      uint64_t done = 0;
      file->SeekEnd(0);
      file->Write(more, done);
      // A write that reports its progress may stop short without an error when the disk is full,
      // so only the part written is expected.
      Append(content, ConstByteSpan(more).first(done));
    }
    EXPECT_OK(file->GetError());
  }

  TestVolume& volume_;
  TestRandom random_;
  std::map<std::u16string, std::shared_ptr<Streams>> files_;  // Hard links share their streams.
  std::set<std::u16string> junctions_;
  int refusals_ = 0;
};

TEST(NtfsVolume, StreamsLinksAndJunctionsSurviveADiskThatKeepsFillingUp) {
  TestVolume volume({.clusterSize = 512, .bytes = 2 * kMiB});
  MixedChanges changes(volume, /*seed=*/1);
  for (int mount = 0; mount < 3; ++mount) {
    for (int step = 0; step < 400 && !HasFailure(); ++step)
      changes.Step();
    volume.Unmount();
  }
  // Without enough refusals the volume was never really short of space, and the run would prove
  // little.
  EXPECT_GT(changes.Refusals(), 50);
  changes.Check();
}

}  // namespace
}  // namespace ntfs
