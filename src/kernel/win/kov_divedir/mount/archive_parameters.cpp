#include "kernel/win/kov_divedir/mount/archive_parameters.h"

#include "common/byte_view.h"
#include "kernel/win/kov_divedir/mount/changes_file_format.h"
#include "kernel/win/kov_divedir/mount/mount_error.h"

namespace Kernel::KovDivedir::Mount {
namespace {

// The header and the location's length.
constexpr int32_t kMinRecordSize = sizeof(MountParameterRecord) + sizeof(le16);

[[noreturn]] void ThrowBadRecord(const Common::ErrorSite& site = {}) {
  throw MakeMountError(MountError::BadParameterRecord, {}, site);
}

void AppendText(Bytes& record, std::u16string_view text) {
  if (text.size() > UINT16_MAX) {
    ThrowBadRecord();
  }
  Append(record, AsBytes(le16(static_cast<uint16_t>(text.size()))));
  Append(record, ElementBytes(text));
}

std::u16string TakeText(ByteView& rest) {
  std::u16string text = rest.ReadUtf16(sizeof(le16), rest.Read<le16>());
  rest = rest.From(sizeof(le16) + ElementBytes(text).size());
  return text;
}

}  // namespace

Bytes ArchiveParameters::GetSerializedParameters(uint32_t volumeId) const {
  Bytes record(sizeof(MountParameterRecord));
  AppendText(record, spec_.location.value_or(u""));
  for (const std::u16string& name : spec_.fileNames) {
    AppendText(record, name);
  }
  record.resize(AlignUp(record.size(), MountParameterRecord::kAlignment));
  if (record.size() > INT32_MAX) {
    ThrowBadRecord();
  }
  const MountParameterRecord header{.magic = MountParameterRecord::kMagic,
                                    .recordSize = static_cast<int32_t>(record.size()),
                                    .volumeId = volumeId,
                                    .fileCount = static_cast<int32_t>(spec_.fileNames.size()),
                                    .startSector = spec_.startSector,
                                    .sectorCount = spec_.sectorCount};
  CopyBytes(record, AsBytes(header));
  return record;
}

void ArchiveParameters::WriteParameters(o_file& file, uint32_t volumeId) const {
  file.Write(GetSerializedParameters(volumeId));
  file.ThrowIfError();
}

void ArchiveParameters::DeserializeParameters(ri_file& file, uint32_t& volumeId) {
  const uint64_t fileSize = file.Size();
  file.Seek(0);
  ThrowIfError(file.GetError(), MountError::BadParameterRecord);
  if (fileSize < kMinRecordSize) {
    ThrowBadRecord();
  }
  MountParameterRecord header{};
  file.Read(AsWritableBytes(header));
  ThrowIfError(file.GetError(), MountError::BadParameterRecord);
  if (header.magic != MountParameterRecord::kMagic || header.recordSize < kMinRecordSize ||
      static_cast<uint64_t>(header.recordSize) > fileSize || header.fileCount < 0) {
    ThrowBadRecord();
  }

  Bytes texts(header.recordSize - sizeof(header));
  file.Read(texts);
  ThrowIfError(file.GetError(), MountError::BadParameterRecord);
  ByteView rest(texts, ThrowBadRecord);
  if (std::u16string location = TakeText(rest); !location.empty()) {
    spec_.location = std::move(location);
  }
  for (int32_t i = 0; i < header.fileCount; ++i) {
    spec_.fileNames.push_back(TakeText(rest));
  }
  spec_.startSector = header.startSector;
  spec_.sectorCount = header.sectorCount;
  volumeId = header.volumeId;
}

}  // namespace Kernel::KovDivedir::Mount
