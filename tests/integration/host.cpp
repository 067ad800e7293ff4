#include "host.h"

#include <random>
#include <sstream>

#include "common/text.h"
#include "file/windows/host_dir.h"
#include "support/data.h"
#include "support/driver/mounted_disk.h"
#include "support/expect.h"

Host::Host(const BackupOptions& options, const std::string& folder)
    : options(options), folder(folder.empty() ? ownFolder_.Path() : folder) {}

Host::~Host() {
  SetEnvironmentVariableW(L"KOV_RAW_VOLUME_IMAGE", nullptr);
}

void Host::PutVolumeLibraryOn(const std::string& image) {
  SetEnvironmentVariableW(L"KOV_RAW_VOLUME_IMAGE", AsWide(WindowsPath(image)));
  const std::u16string library = WindowsPath(KOV_BINARY_DIR "/bin/stand-in/zintapi.dll");
  SetRegistryValue(
      L"Software\\Quorvix\\GlobalComponents", L"zintapi.dll", REG_SZ,
      ConstByteSpan(reinterpret_cast<const uint8_t*>(library.c_str()), 2 * library.size() + 2));
}

uint32_t Host::BackUp(Fdisk::SimpleDisk& disk) {
  return BackUpToNewArchive(disk, *ArchiveDir(), u"arch.kov", options);
}

std::unique_ptr<rio_dir> Host::ArchiveDir() const {
  return CreateCurrentDir()->OpenDir(WindowsPath(folder));
}

uint32_t Host::ItemCount() const {
  return OpenBackup(*ArchiveDir(), u"arch.kov", options)->GetItemCount();
}

const wchar_t* Host::Password() const {
  return options.password.empty() ? nullptr : AsWide(options.password);
}

uint32_t Host::Mount(uint32_t volumeId, uint32_t& status, const wchar_t* location) {
  // Every file of the archive, the one written last at the end. On a volume by name alone.
  std::vector<std::u16string> names;
  std::istringstream listing(RunChecked("cd " + Quote(folder) + " && ls -tr"));
  for (std::string name; std::getline(listing, name);) {
    names.push_back(location != nullptr ? Utf8ToUtf16(name) : WindowsPath(folder + "/" + name));
  }
  std::vector<const wchar_t*> paths;
  for (const std::u16string& name : names) {
    paths.push_back(AsWide(name));
  }
  const VbMountVolume volume{.volumeId = volumeId, .letterIndex = 7};
  const VbMountParams params{.size = sizeof(params),
                             .pathCount = static_cast<uint32_t>(paths.size()),
                             .paths = paths.data(),
                             .location = location,
                             .password = Password(),
                             .volumeCount = 1,
                             .volumes = &volume};
  status = vbMountKov(&params);
  return status == 0 && !driver.devices.empty() ? driver.devices.rbegin()->first : 0;
}

uint32_t Host::Mount(uint32_t volumeId) {
  uint32_t status = 0;
  const uint32_t device = Mount(volumeId, status);
  EXPECT_EQ(status, 0u) << Log();
  return device;
}

Bytes Host::Content(uint32_t device, Fdisk::SimpleDisk* rawVolume) {
  const DriverStandIn::Device& mounted = driver.devices.at(device);
  return rawVolume != nullptr ? MountedDisk(mounted, *rawVolume).Content()
                              : MountedDisk(mounted).Content();
}

void Host::ChangeTo(uint32_t device, ConstByteSpan content) {
  MountedDisk(driver.devices.at(device)).ChangeTo(content);
}

uint32_t Host::Save(uint32_t device) {
  return vbDismountWithSave(device, Password());
}

Bytes ChangedSectors(ConstByteSpan content, uint64_t seed) {
  constexpr size_t kSector = 512;
  const size_t sectors = content.size() / kSector;
  std::mt19937_64 random(seed);
  Bytes changed(content.begin(), content.end());
  const auto fill = [&](size_t first, size_t count) {
    const Bytes data = RandomBytes(count * kSector, random());
    std::copy(data.begin(), data.end(), changed.begin() + first * kSector);
  };
  const int runs = 1 + static_cast<int>(random() % 4);
  for (int run = 0; run < runs; ++run) {
    const size_t count = 1 + random() % 64;
    fill(random() % (sectors - count), count);
  }
  if (seed % 3 == 0) {
    fill(0, 1);
    fill(sectors - 1, 1);
  }
  return changed;
}
