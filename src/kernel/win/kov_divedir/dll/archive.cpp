#include "kernel/win/kov_divedir/dll/archive.h"

#include "backup/archive_control.h"
#include "common/text.h"
#include "common/threads.h"
#include "file/nt/long_path.h"
#include "file/windows/host_dir.h"
#include "file/windows/subst_token.h"
#include "file/windows/win32_file.h"
#include "file/windows_path.h"
#include "kernel/win/framework/usermode/diagnostics/trace.h"
#include "kernel/win/kov_divedir/dll/volume.h"
#include "kernel/win/kov_divedir/mount/changes_file_name.h"
#include "kernel/win/kov_divedir/mount/directory.h"
#include "kernel/win/kov_divedir/mount/simple_disk_redirector.h"
#include "resizer/backup/builder/image_builder.h"
#include "resizer/backup/image_reader.h"
#include "resizer/fat/fs_fat.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/refs/refs_processor.h"

namespace Kernel::KovDivedir::Dll {
namespace {

using Mount::MakeMountError;
using Mount::MountError;
using Mount::ThrowIfError;
using UserMode::Diagnostics::TraceCommonWarning;

[[noreturn]] void ThrowWindowsError(DWORD code, const Common::ErrorSite& site = {}) {
  throw Common::Error().AddWindowsErrorAt(site, code);
}

bool IsSound(const std::unique_ptr<i_dir::iterator>& entry) {
  return entry && !entry->HasError();
}

bool IsDirectory(std::u16string_view path) {
  const auto directory = CreateRootDir()->OpenDir(path);
  return directory && IsSound(directory->GetSelfIterator());
}

bool FileExists(std::u16string_view path) {
  const auto directory = CreateRootDir()->OpenDirByPath(path);
  return directory && IsSound(directory->GetIterator(path));
}

// The archive key; empty when the archive is not encrypted.
Crypto::ArchiveKey Unlock(BackupImageReader& reader, std::u16string_view password) {
  Mount::EncryptedObject keyKeeper(reader);
  ThrowIfError(Crypto::SetPassword(keyKeeper, password));
  return keyKeeper.Key();
}

void SetEncryptionKey(BackupImageReader& reader, const char16_t* password,
                      Crypto::ArchiveKey& key) {
  if (password != nullptr) {
    key = Unlock(reader, password);
  } else if (!key.empty()) {
    ThrowIfError(reader.SetRecoveredKey(key));
  }
}

PartitionInformation GetPartitionInformation(BackupImageReader& reader, uint32_t volumeId) {
  PartitionInformation information;
  resizer::PartitionImageParameters parameters;
  ThrowIfError(reader.GetPartitionImageParameters(volumeId, information, parameters));
  return information;
}

struct ArchivedPartition {
  // Ends with the file system, which may be before the partition does.
  std::unique_ptr<VirtualPartitionImage> image;
  uint64_t sectorCount = 0;
};

ArchivedPartition GetVirtualPartition(BackupImageReader& reader, uint32_t volumeId,
                                      bool preload = false) {
  if (reader.GetItemType(volumeId) != resizer::ImageItemType::Partition) {
    throw Common::Error(Common::ErrorSite(), MountError::NotAPartition, u"",
                        {{"PartitionId", uint64_t{volumeId}}});
  }
  ArchivedPartition partition;
  partition.sectorCount = GetPartitionInformation(reader, volumeId).partitionSectors;
  ThrowIfError(reader.GetVirtualPartition(volumeId, partition.image, preload));
  return partition;
}

// Opening every volume of the archive that holds the partition's stored data (of a container,
// every volume, which its save needs) shows whether all of it is at hand. When a volume is not,
// `away` says which, in a refusal that a host reads as a missing file; a disk mounted read-only is
// served all the same, its sectors there failing to read. Any other failure here is met again, as
// before, where the data is read.
ArchivedPartition GetPartitionToMount(BackupImageReader& reader, uint32_t volumeId,
                                      Common::Error& away) {
  try {
    return GetVirtualPartition(reader, volumeId, /*preload=*/true);
  } catch (const Common::Error& error) {
    if (error.FindCode(FileError::NotFound)) {
      away = MakeMountError(MountError::Preparation,
                            Common::Error().AddWindowsErrorAt({}, ERROR_FILE_NOT_FOUND).Add(error));
    }
  }
  return GetVirtualPartition(reader, volumeId);
}

// A volume that cannot be fixed is still worth mounting, but not one that was fixed half way: a
// fix-up that fails after it began to write fails the mount.
void FixPartition(BackupImageReader& reader, uint32_t volumeId,
                  Mount::SimpleDiskRedirectorToCreate& disk) {
  PartitionInformation target = GetPartitionInformation(reader, volumeId);
  target.drive = &disk;
  target.startSector = 0;
  target.partitionSectors = disk.GetSectorCount();
  FSParameters parameters;
  parameters.keepGeometry = true;
  const Common::Error failure = reader.FixPartitionAfterRestore(volumeId, target, parameters);
  if (!failure) {
    return;
  }
  TraceCommonWarning(disk.WasWritten() ? "The fix-up after restore failed after it began to write"
                                       : "The fix-up after restore failed; mounting as archived",
                     failure);
  if (disk.WasWritten()) {
    throw failure;
  }
}

[[noreturn]] void ThrowPartitionGone(uint32_t volumeId, const std::string& mounted,
                                     const std::string& found) {
  throw Common::Error(Common::ErrorSite(), MountError::PartitionGone, u"",
                      {{"PartitionId", uint64_t{volumeId}},
                       {"Mounted", Utf8ToUtf16(mounted)},
                       {"Found", Utf8ToUtf16(found)}});
}

// Where the partition that was mounted as `volumeId` stands now. Removing other points moves it,
// but its string id stays; when its own point was removed, or other archive files took the same
// names, no item has that id any more and the save has nowhere to land.
uint32_t FindMountedPartition(const BackupImageReader& reader, uint32_t volumeId,
                              const std::string& mounted) {
  uint32_t index = 0;
  if (reader.StridToIndex(mounted, index)) {
    ThrowPartitionGone(volumeId, mounted, {});
  }
  if (index != volumeId) {
    UserMode::Diagnostics::Trace("The partition mounted as item %u is now item %u\n", volumeId,
                                 index);
  }
  return index;
}

// The builder reads the list again, and takes the parent by index: `index` must still name the
// partition that was mounted there too.
void RequireMountedPartition(const BackupImageBuilder& builder, uint32_t index,
                             const std::string& mounted) {
  std::string current;
  if (builder.IndexToStrid(index, current) || current != mounted) {
    ThrowPartitionGone(index, mounted, current);
  }
}

// In the long form, as an archive's name and the working folder may pass the short form's length.
UniqueHandle CreateVolumeChangesFileHandle(const std::u16string& name) {
  UniqueHandle file(CreateFileW(AsWide(AddLongPathPrefix(name)), GENERIC_ALL, 0, nullptr,
                                CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file) {
    ThrowWindowsError(GetLastError());
  }
  return file;
}

UniqueHandle DuplicateAsInheritable(const UniqueHandle& handle) {
  UniqueHandle duplicate;
  if (!DuplicateHandle(GetCurrentProcess(), handle.Get(), GetCurrentProcess(), duplicate.Put(), 0,
                       TRUE, DUPLICATE_SAME_ACCESS)) {
    ThrowWindowsError(GetLastError());
  }
  return duplicate;
}

// While it lives, every thread reaches network paths as whom the creating thread impersonates.
class ThreadTokenCallback final : public TokenSubstitutionCallback {
 public:
  ThreadTokenCallback() {
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE,
                        /*OpenAsSelf=*/TRUE, token_.Put())) {
      SetTokenSubstitutionCallback(this);
    }
  }

  ~ThreadTokenCallback() override {
    if (token_) {
      SetTokenSubstitutionCallback(nullptr);
    }
  }

  Common::Error GetToken(const std::u16string&, HANDLE& token) override {
    token = token_.Get();
    return {};
  }

  Common::Error SetPassword(const std::u16string&, const std::u16string&,
                            const std::u16string&) override {
    return MakeMountError(MountError::LowerLayer);
  }

 private:
  UniqueHandle token_;
};

// An archive whose newest commit is damaged or unfinished opens as of the one before: the log says
// which copy or footer was passed over, and why.
template <class File>
std::unique_ptr<File> WarnIfPassedOver(std::unique_ptr<File> archive) {
  backupmedia::PassedOverRequest passed;
  archive->IOCTL(passed);
  if (archive->GetError().Is(FileError::NotSupported)) {
    archive->TakeError();
  }
  if (passed.passedOver) {
    TraceCommonWarning("The archive opened without its newest commit", passed.passedOver);
  }
  return archive;
}

std::unique_ptr<BackupImageReader> ImageReaderOf(std::unique_ptr<ri_file> archive) {
  std::unique_ptr<BackupImageReader> reader;
  ThrowIfError(CreateBackupImageReader(std::move(archive), reader));
  return reader;
}

// Puts `request` to the archive before anything is read. An archive that does not know it has
// nothing to answer; any other failure is returned, and taken off the archive, whose reads it does
// not concern: a disk mounted read-only is served all the same.
template <class Request>
Common::Error AskArchive(ri_file& archive, Request& request) {
  archive.IOCTL(request);
  Common::Error failure = archive.TakeError();
  return failure.Is(FileError::NotSupported) ? Common::Error() : failure;
}

// A save adds a volume to a volume set, under the set's next number, and a split container may
// need its next volume. Where Windows could not make that name the save could not finish, and the
// refusal says so as the system would. A name that only the system below refuses fails the save,
// which reports it and leaves the archive as it was. A container of one file does not answer; one
// that cannot name its next volume could not know where its save would write either.
Common::Error RefuseUnnamedNextVolume(ri_file& archive) {
  backupmedia::NextVolumeNameRequest next;
  if (Common::Error failure = AskArchive(archive, next)) {
    return MakeMountError(MountError::Preparation, failure);
  }
  if (FitsOneWindowsName(next.name)) {
    return {};
  }
  return MakeMountError(MountError::Preparation, MakeNameTooLongError(next.name));
}

// A save opens the archive to append, and that refuses, before it writes, volumes that it finds cut
// short or damaged, wherever the partition's data lies, and formats that take no append. The
// refusal is the one that the save would meet; where the archive could not tell, its failure.
Common::Error RefuseBlockedAppend(ri_file& archive) {
  backupmedia::AppendBlockerRequest append;
  if (Common::Error failure = AskArchive(archive, append)) {
    return MakeMountError(MountError::Preparation, failure);
  }
  if (!append.blocker) {
    return {};
  }
  return MakeMountError(MountError::Preparation, MakeMountError(MountError::Save, append.blocker));
}

}  // namespace

Archive::Archive(const ArchiveSpec& spec)
    : parameters_(InitializeParametersForSerialization(spec)) {
  const ArchiveSpec& stored = parameters_.GetParameters();
  source_ = {stored.fileNames, volume_.get(), stored.startSector, stored.sectorCount};
  resizer::RegisterNoFSProcessor();
  resizer::RegisterFAT16Processor();
  resizer::RegisterFAT32Processor();
  resizer::RegisterNTFSProcessor();
  resizer::RegisterReFSProcessor();
}

// Leaves either whole paths without a location, or the raw volume with its size.
ArchiveSpec Archive::InitializeParametersForSerialization(ArchiveSpec spec) {
  if (!spec.location) {
    return spec;
  }
  if (!IsDirectory(*spec.location)) {
    // Only a save comes with a size, and nothing is ever written to a raw volume.
    if (spec.startSector != 0 || spec.sectorCount != 0) {
      ThrowWindowsError(ERROR_NOT_SUPPORTED);
    }
    volume_ = std::make_unique<Volume>(*spec.location);
    spec.sectorCount = volume_->GetSectorCount();
    return spec;
  }
  const std::u16string folder = *spec.location + (spec.location->ends_with(u'\\') ? u"" : u"\\");
  for (std::u16string& name : spec.fileNames) {
    if (!FileExists(name)) {
      name.insert(0, folder);
    }
  }
  spec.location.reset();
  return spec;
}

std::unique_ptr<BackupImageReader> Archive::CreateReader(bool forMount) const {
  return ImageReaderOf(WarnIfPassedOver(Mount::ArchiveTraits(source_).OpenArchive(forMount)));
}

std::vector<PreparedVolume> Archive::PrepareForMounting(const std::u16string& workingDirectory,
                                                        const char16_t* password,
                                                        Crypto::ArchiveKey& key,
                                                        std::span<const uint32_t> volumeIds) {
  try {
    return TryPrepareForMounting(workingDirectory, password, key, volumeIds);
  } catch (const Common::Error& error) {
    throw MakeMountError(MountError::Preparation, error);
  }
}

std::vector<PreparedVolume> Archive::TryPrepareForMounting(const std::u16string& workingDirectory,
                                                           const char16_t* password,
                                                           Crypto::ArchiveKey& key,
                                                           std::span<const uint32_t> volumeIds) {
  if (workingDirectory.empty()) {
    throw MakeMountError(MountError::NoWorkingDirectory);
  }
  const auto directory =
      Mount::OpenSubDirectoryFromCurrent(workingDirectory, MountError::OpenWorkingDirectory);
  auto archive = WarnIfPassedOver(Mount::ArchiveTraits(source_).OpenArchive(/*forMount=*/true));
  Common::Error unsavable = RefuseUnnamedNextVolume(*archive);
  if (!unsavable) {
    unsavable = RefuseBlockedAppend(*archive);
  }
  const auto reader = ImageReaderOf(std::move(archive));
  SetEncryptionKey(*reader, password, key);

  const std::u16string folder(directory->GetPath().value_or(u""));
  const std::u16string baseName = Mount::GetBaseFileName(source_);
  std::vector<PreparedVolume> volumes;
  for (const uint32_t id : volumeIds) {
    volumes.push_back(PrepareVolume(*reader, id, folder + Mount::ChangesFileName(baseName, id)));
    if (unsavable && !volumes.back().unsavable) {
      volumes.back().unsavable = unsavable;
    }
  }
  reader->ReleasePreloadedRegions();
  return volumes;
}

PreparedVolume Archive::PrepareVolume(BackupImageReader& reader, uint32_t volumeId,
                                      const std::u16string& changesFileName) {
  Common::Error dataAway;
  ArchivedPartition partition = GetPartitionToMount(reader, volumeId, dataAway);
  UniqueHandle handle = CreateVolumeChangesFileHandle(changesFileName);
  UniqueHandle forDriver = DuplicateAsInheritable(handle);
  auto file = std::make_unique<win32_file>(std::move(handle));
  parameters_.WriteParameters(*file, volumeId);
  std::string strid;
  ThrowIfError(reader.IndexToStrid(volumeId, strid));
  MountedItemFile mountedItem = MountedItemFile::Create(changesFileName, strid);

  Mount::SimpleDiskRedirectorToCreate disk(std::move(partition.image), std::move(file),
                                           partition.sectorCount);
  FixPartition(reader, volumeId, disk);
  ThrowIfError(disk.IoOp(Fdisk::IoOperation::Flush, 0, nullptr, 0));
  return {std::move(forDriver), std::move(mountedItem), std::move(dataAway)};
}

void Archive::FinalizeVolumeMounting(uint32_t volumeId, const std::string& mountedStrid,
                                     std::unique_ptr<rio_file> changesFile,
                                     const char16_t* password) {
  const auto reader = CreateReader(/*forMount=*/false);
  Crypto::ArchiveKey key;
  if (password != nullptr && reader->IsEncrypted()) {
    key = Unlock(*reader, password);
  }
  const uint32_t index = FindMountedPartition(*reader, volumeId, mountedStrid);
  ArchivedPartition partition = GetVirtualPartition(*reader, index);
  ChangedRegionAccessor edited(std::move(partition.image), std::move(changesFile),
                               partition.sectorCount);

  std::unique_ptr<BackupImageBuilder> builder;
  ThrowIfError(
      CreateBackupImageBuilder(WarnIfPassedOver(Mount::ArchiveTraits(source_).AppendArchive()),
                               /*journal=*/nullptr, builder),
      MountError::Save);
  if (builder->IsEncrypted()) {
    ThrowIfError(builder->SetRecoveredKey(key));
  }
  RequireMountedPartition(*builder, index, mountedStrid);
  ThrowIfError(builder->BackupEditedPartition(index, edited, &edited), MountError::Save);
  ThrowIfError(builder->CommitBackup(), MountError::Save);
}

void SaveVolumeChanges(UniqueHandle changesFile, const char16_t* password) {
  // The token callback is one for the whole process.
  static Common::Mutex oneSaveAtATime;
  const std::lock_guard lock(oneSaveAtATime);
  ThreadTokenCallback token;

  // Goes with the changes file, whatever becomes of the save.
  const MountedItemFile mountedItem = MountedItemFile::Beside(changesFile.Get());
  auto file = std::make_unique<win32_file>(std::move(changesFile));
  uint32_t volumeId = 0;
  const Mount::ArchiveParameters parameters(*file, volumeId);
  Archive(parameters.GetParameters())
      .FinalizeVolumeMounting(volumeId, mountedItem.Read(), std::move(file), password);
}

}  // namespace Kernel::KovDivedir::Dll
