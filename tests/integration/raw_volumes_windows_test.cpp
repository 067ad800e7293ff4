// An archive that lies in the root of a volume which only the volume library reaches: the DLL
// finds it through its own driver for that volume's file system, whichever it is, and mounts it.
#include <filesystem>

#include "common/text.h"
#include "host.h"
#include "kernel/win/kov_divedir/mount/mount_error.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/refs/driver_tree.h"

namespace {

using Kernel::KovDivedir::Mount::MountError;

// Makes the image "$1" with every file of the folder "$2" in its root.
void RunScript(const std::string& script, const std::string& image, const std::string& files) {
  RunChecked("set -- " + Quote(image) + " " + Quote(files) + "; " + script);
}

// No tool here writes ReFS, so the volume comes from the tests' own builder.
void MakeReFS(const std::string& image, const std::string& files) {
  using namespace refs_tree;
  std::vector<FileSpec> specs;
  for (const auto& entry : std::filesystem::directory_iterator(files)) {
    specs.push_back({.name = Utf8ToUtf16(entry.path().filename().string()),
                     .data = ReadHostFile(entry.path().string()),
                     .extentClusters = 16,
                     .fileId = 100 + specs.size()});
  }
  const auto prepare = [&](RefsVolumeBuilder& builder) {
    TreeWriter(builder).WriteDirectory(kRootTable, specs, {});
  };
  refs_tree::MakeVolume({}, prepare).disk->SaveTo(image);
}

struct FileSystem {
  std::string name;
  std::string script;  // Empty for MakeReFS.
};

std::vector<FileSystem> FileSystems() {
  return {
      {"fat16", "mkfs.vfat -C \"$1\" 32768 >/dev/null && mcopy -i \"$1\" \"$2\"/* ::/"},
      {"fat32", "mkfs.vfat -F 32 -C \"$1\" 66000 >/dev/null && mcopy -i \"$1\" \"$2\"/* ::/"},
      {"ntfs",
       "truncate -s 32M \"$1\" && mkntfs -F -Q -q \"$1\" && for f in \"$2\"/*; do"
       " ntfscp \"$1\" \"$f\" \"${f##*/}\" >/dev/null || exit; done"},
      // Files in extents, and files in block maps.
      {"ext4", "mke2fs -q -F -t ext4 -d \"$2\" \"$1\" 32M"},
      {"ext2", "mke2fs -q -F -t ext2 -d \"$2\" \"$1\" 32M"},
      // Version 5 without big timestamps, which the driver refuses.
      {"xfs",
       "{ printf 'boot\\n0 0\\nd--755 0 0\\n'; for f in \"$2\"/*; do"
       " echo \"${f##*/} ---644 0 0 $f\"; done; echo '$'; } > \"$1.proto\" &&"
       " truncate -s 300M \"$1\" && mkfs.xfs -q -m bigtime=0 -p \"$1.proto\" \"$1\""},
      {"hfsplus", "args=(); for f in \"$2\"/*; do args+=(--add \"$f\"); done; " +
                      Quote(SourcePath("tests/oracle/hfsplus_format.py")) +
                      " \"$1\" --size 33554432 \"${args[@]}\""},
      {"refs", ""},
  };
}

struct Case {
  FileSystem fileSystem;
  ArchiveKind kind;
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const FileSystem& fileSystem : FileSystems()) {
    for (const ArchiveKind kind : {ArchiveKind::VolumeSet, ArchiveKind::Container}) {
      cases.push_back({fileSystem, kind});
    }
  }
  return cases;
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.fileSystem.name +
         (info.param.kind == ArchiveKind::Container ? "_container" : "_volumes");
}

class RawVolume : public testing::TestWithParam<Case> {};

TEST_P(RawVolume, AnArchiveInTheRootIsFoundAndMounted) {
  // Random data, so that a volume set needs several files.
  Host host({.kind = GetParam().kind,
             .password = u"raw volume",
             .space = {.volumeSizeLimit = 256 * 1024}});
  TestDisk source(RandomBytes(kMiB, 3));
  const uint32_t id = host.BackUp(source);
  const TempDir work;
  const std::string image = work / "volume.img";
  if (GetParam().fileSystem.script.empty()) {
    MakeReFS(image, host.folder);
  } else {
    RunScript(GetParam().fileSystem.script, image, host.folder);
  }
  const std::string digest = RunChecked("sha256sum < " + Quote(image));
  host.PutVolumeLibraryOn(image);

  ASSERT_EQ(host.vbInit(nullptr), 0u);
  uint32_t status = 0;
  const uint32_t device = host.Mount(id, status, Host::kRawVolume);
  ASSERT_EQ(status, 0u) << host.Log();
  {
    // The driver reads the archive where the DLL found it.
    TestDisk raw(image);
    EXPECT_TRUE(EqualBytes(host.Content(device, &raw), source.Content()));
  }
  EXPECT_EQ(host.vbUnPlug(device), 0u);
  EXPECT_EQ(host.vbDone(), 0u);
  EXPECT_EQ(RunChecked("sha256sum < " + Quote(image)), digest);
}

INSTANTIATE_TEST_SUITE_P(Whole, RawVolume, testing::ValuesIn(AllCases()), CaseName);

// A volume that no driver reads, and one that does not hold the archive, fail the mount and say
// why in the log.
TEST(RawVolumeRefusals, WithoutADriverOrWithoutTheArchiveNothingIsMounted) {
  Host host({.kind = ArchiveKind::Container});
  TestDisk source(RandomBytes(64 * 1024, 4));
  const uint32_t id = host.BackUp(source);
  const TempDir work;
  const struct {
    const char* script;
    MountError error;
  } cases[] = {
      // exFAT has a file-system type code, but no driver.
      {"truncate -s 16M \"$1\" && mkfs.exfat \"$1\" >/dev/null", MountError::LowerLayer},
      {"mkfs.vfat -C \"$1\" 16384 >/dev/null", MountError::OpenArchive},
  };
  ASSERT_EQ(host.vbInit(nullptr), 0u);
  for (const auto& [script, error] : cases) {
    const std::string image = work / "volume.img";
    std::filesystem::remove(image);
    RunScript(script, image, host.folder);
    host.PutVolumeLibraryOn(image);
    uint32_t status = 0;
    EXPECT_EQ(host.Mount(id, status, Host::kRawVolume), 0u) << script;
    EXPECT_EQ(status, 31u) << script;
    // The cause, below the failure of the preparation.
    EXPECT_NE(host.Log().find("| error " + Utf16ToUtf8(FormatHex(static_cast<uint32_t>(error)))),
              std::string::npos)
        << host.Log();
  }
  EXPECT_TRUE(host.driver.devices.empty());
  EXPECT_EQ(host.vbDone(), 0u);
}

}  // namespace
