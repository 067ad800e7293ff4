/*
 * Carries the host's calls to the virtual-bus driver and brings its answers back as statuses and
 * filled records. A mount lists the devices, has Archive prepare a changes file for each volume,
 * sends the handles, the archive key and this DLL's path to the driver in one request, then lists
 * the devices again to announce the new letters. A dismount runs the other way: the driver may
 * hand back a changes file, which is then saved into its archive. The archive code throws its
 * failures, and StatusOf turns them into statuses; the driver's own failures are statuses from the
 * start.
 */
#include "kernel/win/kov_divedir/dll/driver_api.h"

#include <algorithm>
#include <bit>

#include "common/byte_view.h"
#include "common/text.h"
#include "file/nt/long_path.h"
#include "kernel/win/framework/usermode/path.h"
#include "kernel/win/kov_divedir/dll/api.h"
#include "kernel/win/kov_divedir/dll/volume_notification.h"

namespace Kernel::KovDivedir::Dll {
namespace {

using namespace UserMode::Diagnostics;

constexpr const char* kLibraryDescription =
    "Kov backup mounting library\nPresents backup points as virtual disks.";
// The greatest file system type that GetDeviceInfo passes on: 13 stays 13, while 14 and above are
// answered as 0.
constexpr uint32_t kLastKnownFileSystemType = 13;
// A to Z.
constexpr uint32_t kDriveLetterCount = 26;

// These statuses go back to the host untranslated, so the public codes must have the same values.
static_assert(VB_ERROR_NOT_INITIALIZED == kNotInitialized &&
              VB_ERROR_ALREADY_INITIALIZED == kAlreadyOpen &&
              VB_ERROR_DRIVER_VERSION == kVersionMismatch);

// Major in the top byte, minor in the next, build in the low 16 bits: 5.0.2592 becomes 0x05000A20.
// A part too large for its field is capped, as a build of 70000 is to 0xFFFF, so that it cannot
// spill into its neighbour.
uint32_t Pack(const Version& version) {
  return std::min(version.major, 0xFFu) << 24 | std::min(version.minor, 0xFFu) << 16 |
         std::min(version.build, 0xFFFFu);
}

// For traces only: an empty password counts as none here, while the archive code and the flags of
// a dismount ask only whether the pointer is null.
bool IsGiven(const char16_t* password) {
  return password != nullptr && *password != u'\0';
}

std::span<const wchar_t* const> PathsOf(const VbMountParams& params) {
  return {params.paths, params.pathCount};
}

std::span<const VbMountVolume> VolumesOf(const VbMountParams& params) {
  return {params.volumes, params.volumeCount};
}

// A mount of no volume would do nothing and succeed. An index past Z names no letter, and past 31
// it would reach the driver as another letter, since the driver takes only its low five bits.
bool IsWellFormed(const VbMountParams* params) {
  // The order matters: the size is compared before the other fields are read, and the pointers are
  // tested against their counts before the spans over them are walked.
  return params != nullptr && params->size == sizeof(VbMountParams) &&
         (params->paths != nullptr || params->pathCount == 0) && params->volumes != nullptr &&
         params->volumeCount != 0 && std::ranges::count(PathsOf(*params), nullptr) == 0 &&
         std::ranges::all_of(VolumesOf(*params), [](const VbMountVolume& volume) {
           // An index of 33, masked to its low five bits, would arrive as 1, the letter B.
           return volume.letterIndex < kDriveLetterCount;
         });
}

// Traces what `action` throws under `context`, and answers it as a status.
template <class Action>
Status StatusOf(const char* context, Action&& action) {
  // Only Common::Error becomes a status; another exception, such as std::bad_alloc, passes through
  // to the caller.
  try {
    action();
    return kSuccess;
  } catch (const Common::Error& error) {
    TRACE_COMMON_ERROR(context, error);
    // An error that tests false was still thrown, so it is answered as a general failure and
    // cannot pass for success.
    return error ? General::Error::StatusFromError(error) : kGeneralFailure;
  }
}

// Expects parameters that IsWellFormed has accepted. The password itself stays out of the text,
// which says only that there is one.
void DumpKovMountParameters(const VbMountParams& params) {
  if (!IsTraceEnabled(TraceLevel::Trace)) {
    return;
  }
  std::u16string text = u"Mount KOV parameters:\n";
  if (IsGiven(AsUtf16(params.password))) {
    text += u"  encrypted\n";
  }
  if (params.location != nullptr) {
    text.append(u"  location: ").append(AsUtf16(params.location)).append(u"\n");
  }
  text += u"  paths:\n";
  for (const wchar_t* path : PathsOf(params)) {
    text.append(u"    ").append(AsUtf16(path)).append(u"\n");
  }
  text += u"  volumes:\n";
  // Volume 3 with letter index 4, writable and without the option, reads "3 E: RWA".
  for (const VbMountVolume& volume : VolumesOf(params)) {
    text += u"    " + FormatDecimal(volume.volumeId) + u" " +
            static_cast<char16_t>(u'A' + volume.letterIndex) +
            (volume.readOnly ? u": R" : u": RW") + (volume.option ? u"\n" : u"A\n");
  }
  Trace(L"%s", text.c_str());
}

// `count` is the bus's own and may exceed the numbers listed, as when there was room for only one.
void DumpBusInfo(uint32_t count, const std::vector<uint32_t>& numbers) {
  if (!IsTraceEnabled(TraceLevel::Trace)) {
    return;
  }
  std::string list;
  for (const uint32_t number : numbers) {
    list += std::to_string(number) + " ";
  }
  Trace("BusInfo: %u devices { %s}\n", count, list.c_str());
}

void DumpDeviceInfo(uint32_t device, const VbDeviceInfo& info, bool readOnly) {
  if (!IsTraceEnabled(TraceLevel::Trace)) {
    return;
  }
  // A label that fills its array has no terminator, so the string is built from the array's whole
  // size and supplies one.
  const std::wstring label(info.label, std::size(info.label));
  // The letter shown is that of the mask's highest bit: 0x10 has a bit width of 5, which gives E.
  // A device without a letter shows as @, the character before A.
  Trace(
      L"DeviceInfo(%u):\n  Letter %c (0x%X)\n  Volume size: %I64u\n  FS type: %u\n  Label: %s\n  "
      L"%s\n",
      device, L'A' + std::bit_width(info.letterMask) - 1, info.letterMask, info.volumeSize,
      info.fileSystemType, label.c_str(), readOnly ? L"RO" : L"RW");
}

// Gives the location the form in which Archive tests it as a directory or opens it as a raw
// volume. A prefix or final backslash that is already there is not added twice.
std::u16string NormalizeArchiveLocation(std::u16string_view location) {
  std::u16string path(location.starts_with(kGlobalRootPrefix) ? u"" : kGlobalRootPrefix);
  path += location;
  return path.ends_with(u'\\') ? path : path + u'\\';
}

// Fills `changesFiles` and `mountedItems` only on success.
Status PrepareForMounting(const VbMountParams& params, const std::u16string& workingDirectory,
                          std::vector<UniqueHandle>& changesFiles,
                          std::vector<MountedItemFile>& mountedItems, Crypto::ArchiveKey& key) {
  ArchiveSpec spec;
  for (const wchar_t* path : PathsOf(params)) {
    spec.fileNames.emplace_back(AsUtf16(path));
  }
  if (params.location != nullptr) {
    spec.location = NormalizeArchiveLocation(AsUtf16(params.location));
  }
  std::vector<uint32_t> volumeIds;
  for (const VbMountVolume& volume : VolumesOf(params)) {
    volumeIds.push_back(volume.volumeId);
  }
  changesFiles.resize(volumeIds.size());

  const char16_t* password = AsUtf16(params.password);
  Trace("pathCount=%u%s%s\n", params.pathCount, password != nullptr ? " [password]" : "",
        password != nullptr ? " [encryptionKey]" : "");
  return StatusOf("Failed to PrepareForMounting", [&] {
    // The answers come in the order of `volumeIds`, so index i means the same volume in `volumes`,
    // in the parameters and in `changesFiles`.
    std::vector<PreparedVolume> volumes =
        Archive(spec).PrepareForMounting(workingDirectory, password, key, volumeIds);
    // A disk that can be written is refused when its save could not finish and would lose what was
    // written; one mounted read-only has nothing to lose.
    for (size_t i = 0; i < volumes.size(); ++i) {
      // Bit 0 alone decides, as it does for the read-only flag in BuildMountRequest.
      if ((VolumesOf(params)[i].readOnly & 1) == 0) {
        if (volumes[i].unsavable) {
          throw volumes[i].unsavable;
        }
        // A later save has only the handle of the changes file to find this file by, so the same
        // way is tried before the disk is mounted.
        volumes[i].mountedItem.RequireFoundBeside(volumes[i].changesFile.Get());
      }
    }
    // A second pass, since the first may still throw at the last volume, and nothing may have been
    // handed over by then.
    for (size_t i = 0; i < volumes.size(); ++i) {
      changesFiles[i] = std::move(volumes[i].changesFile);
      mountedItems.push_back(std::move(volumes[i].mountedItem));
    }
    Trace("PrepareForMounting success\n");
  });
}

// The request is the 40-byte header, then the volume records, the path and the key. With two
// volumes, a path of 50 characters and a 32-byte key, the records start at 40, the path at 72 and
// the key at 172, and the total is 204. It is held as secret bytes because the key is in it.
Crypto::SecretBytes BuildMountRequest(std::span<const VbMountVolume> volumes,
                                      std::span<const UniqueHandle> changesFiles,
                                      ConstByteSpan key) {
  std::vector<MountVolumeRecord> records;
  for (const VbMountVolume& volume : volumes) {
    // records.size() is still the index of the record being built, as the argument is evaluated
    // before push_back adds it; so each volume gets its own handle. Letter E, read-only and
    // without the option, gives the flags 4 | 0x20 = 0x24.
    records.push_back(
        {.volumeId = volume.volumeId,
         .flags = (volume.letterIndex & MountVolumeRecord::kLetterIndexMask) |
                  (volume.readOnly & 1 ? MountVolumeRecord::kReadOnly : 0) |
                  (volume.option & 1 ? MountVolumeRecord::kOption : 0),
         .changesFile = reinterpret_cast<uint64_t>(changesFiles[records.size()].Get())});
  }
  // The header's room comes first, so that the offsets that `append` takes already count from the
  // start of the request.
  Crypto::SecretBytes request(sizeof(MountRequest));
  const auto append = [&](ConstByteSpan part) {
    const RequestPart place{static_cast<uint32_t>(request.size()),
                            static_cast<uint32_t>(part.size())};
    request.insert(request.end(), part.begin(), part.end());
    return place;
  };
  MountRequest header{.headerSize = sizeof(MountRequest)};
  header.volumes = append(ElementBytes(records));
  header.libraryPath = append(ElementBytes(UserMode::Path::GetModulePath(LibraryModule())));
  header.key = append(key);
  header.totalSize = static_cast<uint32_t>(request.size());
  // The header goes in last, when the places of all parts and the total are known.
  CopyBytes(request, AsBytes(header));
  return request;
}

}  // namespace

DriverApi& DriverApi::Instance() {
  static DriverApi api;
  return api;
}

DriverApi::DriverApi()
    : TraceFrame(u"KovDivedir", kLibraryVersion.build),
      DriverApiWithCallback(u"KovDivedirControl", kLibraryVersion.build, /*threadCount=*/1) {}

// Works only while the driver is not open, because InitLib chooses by the callback how to open it.
// A later call changes nothing and is not reported.
void DriverApi::SetCallback(VbKernelCallback callback, uint64_t context) {
  if (CheckOpen() != kSuccess) {
    callback_ = callback;
    callbackContext_ = context;
  }
}

Status DriverApi::OnKernelFunc(uint32_t function, ConstByteSpan input, uint32_t& outputSize,
                               ByteSpan output) {
  if (callback_ == nullptr) {
    return ERROR_NOT_SUPPORTED;
  }
  return callback_(callbackContext_, function, static_cast<uint32_t>(input.size()), input.data(),
                   &outputSize, output.data());
}

Status DriverApi::InitLib(VbInitInfo* info) {
  // The qualified call runs KUserMan's own Init, past any override of it.
  const Status opened = callback_ != nullptr ? Init() : KUserMan::Init();
  Trace("UserMan Init status 0x%X\n", opened);
  if (opened != kSuccess) {
    return opened;
  }
  DriverVersionInfo driver{};
  if (const Status status = CallDriver(FUNC_GETVERSION, {}, AsWritableBytes(driver))) {
    return status;
  }
  const std::string driverDescription(UpToNul(AsText(AsBytes(driver.description))));
  Trace("DLL: %u.%u.%u %s\nDriver: %u.%u.%u %s\n", kLibraryVersion.major, kLibraryVersion.minor,
        kLibraryVersion.build, kLibraryDescription, driver.version.major, driver.version.minor,
        driver.version.build, driverDescription.c_str());

  // A host that wants only the status may pass null; otherwise the size must match exactly.
  if (info != nullptr) {
    if (info->size != sizeof(VbInitInfo)) {
      return ERROR_INVALID_PARAMETER;
    }
    *info = {.size = sizeof(VbInitInfo),
             .libraryVersion = Pack(kLibraryVersion),
             .driverVersion = Pack(driver.version)};
    // copy() adds no terminator. The assignment above has zeroed the rest of the record, which
    // ends a text shorter than its field.
    std::string_view(kLibraryDescription)
        .copy(info->libraryDescription, sizeof(info->libraryDescription));
    driverDescription.copy(info->driverDescription, sizeof(info->driverDescription));
  }
  // Compared last, so that on a mismatch the host has still received both versions.
  return driver.version == kLibraryVersion ? kSuccess : kVersionMismatch;
}

Status DriverApi::DeinitializeLib() {
  Trace("Passed ...\n");
  return Done();
}

// ERROR_INSUFFICIENT_BUFFER is an answer here, not a failure: with room for one number and three
// devices on the bus, `count` is 3 and `numbers` holds one. After any other failure both are left
// as they were.
Status DriverApi::QueryBus(uint32_t room, uint32_t& count, std::vector<uint32_t>& numbers) {
  // The driver is always given room for one number, as the record's smallest size promises it.
  Bytes record(sizeof(BusRecordHeader) + size_t{std::max(room, 1u)} * sizeof(uint32_t));
  // A reference into `record`, which must not be resized while it is in use: the driver's count is
  // read through it after the call.
  auto& header = MutableByteView(record).At<BusRecordHeader>();
  header.size = static_cast<uint32_t>(record.size());
  const Status status = CallDriver(FUNC_GETBUSINFO, {}, record);
  if (status != kSuccess && status != ERROR_INSUFFICIENT_BUFFER) {
    TraceError("Failed to GetBusInformation: status 0x%X\n", status);
    return status;
  }
  count = header.deviceCount;
  // The bus may hold more devices than there was room for, and the copy below must stay within the
  // record.
  numbers.resize(std::min(count, room));
  const ByteSpan target = WritableElementBytes(numbers);
  CopyBytes(target, ByteView(record).Sub(sizeof(header), target.size()));
  DumpBusInfo(count, numbers);
  return status;
}

Status DriverApi::GetBusInfo(VbBusInfo* info) {
  if (info == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // Too short even for the count, so nothing is written.
  if (info->size < offsetof(VbBusInfo, devices)) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // A record too short for one number still gets the count, and is answered as too short.
  const ByteSpan room =
      ByteSpan(reinterpret_cast<uint8_t*>(info), info->size).subspan(offsetof(VbBusInfo, devices));
  std::vector<uint32_t> numbers;
  const Status status =
      QueryBus(static_cast<uint32_t>(room.size() / sizeof(uint32_t)), info->deviceCount, numbers);
  CopyBytes(room, ElementBytes(numbers));
  return status == kSuccess && info->size < sizeof(VbBusInfo) ? ERROR_INSUFFICIENT_BUFFER : status;
}

// Asks with room for one number, then again with room for the count that came back. Should the bus
// outgrow that in between, the second answer is too short and counts as a failure. After a failure
// the set is empty, never partial.
Status DriverApi::GetCurrentlyAttachedDevices(Devices& devices) {
  uint32_t count = 0;
  std::vector<uint32_t> numbers;
  Status status = QueryBus(1, count, numbers);
  if (status == ERROR_INSUFFICIENT_BUFFER && count != 0) {
    status = QueryBus(count, count, numbers);
  }
  if (status != kSuccess) {
    TraceError("Failed to get BusInfo: status 0x%X\n", status);
    numbers.clear();
  }
  devices = {numbers.begin(), numbers.end()};
  return status;
}

Status DriverApi::QueryDevice(uint32_t device, DriverDeviceInfo& info) {
  info = {};
  return CallDriver(FUNC_GETDEVICEINFO, AsBytes(device), AsWritableBytes(info));
}

Status DriverApi::GetDeviceInfo(uint32_t device, VbDeviceInfo* info) {
  if (info == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // A longer record is accepted, and the part beyond the known fields is left alone.
  if (info->size < sizeof(VbDeviceInfo)) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  DriverDeviceInfo reply;
  if (const Status status = QueryDevice(device, reply)) {
    return status;
  }
  info->letterMask = reply.letterMask;
  info->volumeSize = reply.volumeSize;
  info->fileSystemType =
      reply.fileSystemType <= kLastKnownFileSystemType ? reply.fileSystemType : 0;
  std::ranges::copy(reply.label, info->label);
  info->driverValue = reply.driverValue;
  DumpDeviceInfo(device, *info, (reply.flags & DriverDeviceInfo::kReadOnly) != 0);
  return kSuccess;
}

Status DriverApi::MountKov(const VbMountParams* params) {
  if (!IsWellFormed(params)) {
    return ERROR_INVALID_PARAMETER;
  }
  const DWORD start = GetTickCount();
  DumpKovMountParameters(*params);
  Devices before;
  // Without this list new devices could not be told from old ones, so a failure here ends the
  // mount before anything is prepared.
  Status status = GetCurrentlyAttachedDevices(before);
  if (status == kSuccess) {
    std::vector<UniqueHandle> changesFiles;
    status = SendMountRequest(*params, changesFiles);
    // A changes file vanishes with its last handle, so these stay open until the driver has
    // answered the request that names them.
    for (UniqueHandle& file : changesFiles) {
      Trace("remove handle=%u\n", HandleToULong(file.Get()));
      file.Reset();
    }
    // Runs after a refused request too: what is announced depends on the devices found, not on the
    // status.
    NotifyNewDevices(before);
  }
  // The unsigned difference stays right when the tick count wraps around to zero.
  Trace("Mount status 0x%X (%u ms)\n", status, GetTickCount() - start);
  return status;
}

Status DriverApi::SendMountRequest(const VbMountParams& params,
                                   std::vector<UniqueHandle>& changesFiles) {
  std::u16string workingDirectory;
  if (const Status status = StatusOf("Failed to PrepareForMounting", [&] {
        workingDirectory = UserMode::CreateWorkingDirectory();
      })) {
    return status;
  }
  // Filled from the password during preparation. It stays empty when the archive is not encrypted,
  // and the request then has a key part of size 0.
  Crypto::ArchiveKey key;
  // They go unless the driver takes the volumes.
  std::vector<MountedItemFile> mountedItems;
  if (const Status status =
          PrepareForMounting(params, workingDirectory, changesFiles, mountedItems, key)) {
    return status;
  }
  if (key.size() > MountRequest::kMaxKeySize) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  const Status status =
      CallDriver(FUNC_MOUNT, BuildMountRequest(VolumesOf(params), changesFiles, key), {});
  // From here on the files must outlive this call, as a save after the dismount reads from them
  // which partition was mounted.
  if (status == kSuccess) {
    std::ranges::for_each(mountedItems, &MountedItemFile::Keep);
  }
  return status;
}

// If 1 was there before and 1, 2 and 3 are there now, with masks 0x10 and 0x20 for the new ones, a
// single notice goes out for 0x30. A failed listing leaves the set empty and sends none; a device
// that cannot be queried adds no letter.
void DriverApi::NotifyNewDevices(const Devices& before) {
  Devices added;
  GetCurrentlyAttachedDevices(added);
  std::erase_if(added, [&](uint32_t device) { return before.contains(device); });
  if (added.empty()) {
    return;
  }
  uint32_t letterMask = 0;
  for (const uint32_t device : added) {
    if (DriverDeviceInfo info; QueryDevice(device, info) == kSuccess) {
      letterMask |= info.letterMask;
    }
  }
  NotifyVolumeArrival(letterMask);
}

Status DriverApi::Dismount(uint32_t device, const char16_t* password, bool save) {
  const char* encrypted = IsGiven(password) ? " encrypted" : "";
  Trace("Dismount %u%s%s\n", device, encrypted, save ? " with save" : "");
  DismountRequest request{.device = device};
  if (save) {
    // Only a null password sets kNoPassword: a save without one sends 3, a save with an empty one
    // sends 1.
    request.flags =
        DismountRequest::kSave | (password == nullptr ? DismountRequest::kNoPassword : 0);
  }
  DismountReply reply{};
  if (const Status status = CallDriver(FUNC_DISMOUNT, AsBytes(request), AsWritableBytes(reply))) {
    TraceError("Driver failed with status 0x%X\n", status);
    return status;
  }
  // Owned at once, so that the handle is closed on every way out.
  UniqueHandle changesFile(reinterpret_cast<HANDLE>(reply.changesFile.Value()));
  NotifyVolumeRemoveComplete(reply.letterMask);

  // The driver decides: a file that it hands back is saved, whatever was asked for.
  if (reply.changesFile == 0) {
    return kSuccess;
  }
  Trace("Handle=%p%s\n", changesFile.Get(), encrypted);
  // The device is already dismounted and its removal announced, so a failed save is reported but
  // does not bring the disk back.
  return StatusOf("Failed to finalize volume mounting",
                  [&] { SaveVolumeChanges(std::move(changesFile), password); });
}

Status DriverApi::PrepareForUpdate() {
  Devices devices;
  Status status = GetCurrentlyAttachedDevices(devices);
  // The first failure ends the loop and is the answer; the devices after it are not touched. An
  // empty bus is a success.
  for (auto device = devices.begin(); status == kSuccess && device != devices.end(); ++device) {
    status = UnPlug(*device);
  }
  return status;
}

}  // namespace Kernel::KovDivedir::Dll
