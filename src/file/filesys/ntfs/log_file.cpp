#include "file/filesys/ntfs/log_file.h"

#include <algorithm>
#include <bit>

#include "file/filesys/ntfs/mft.h"
#include "file/filesys/ntfs/volume.h"
#include "formats/ntfs/log_layout.h"

namespace ntfs {
namespace {

// The checks below look at a page's first block before its protection is removed.
constexpr uint32_t kHeadSize = kFixupStride;
constexpr uint32_t kUnprotectedHeadSize = kHeadSize - sizeof(le16);

// No update sequence array covers a larger page.
constexpr uint32_t kMaxPageSize = 128 * kKiB;

constexpr uint32_t kLsnBits = 67;

// Version 1.0 and earlier have a shorter restart area, which the clients follow directly.
bool HasFullRestartArea(const RestartPageHeader& header) {
  return header.majorVersion == 1 && header.minorVersion > 0;
}

// What the page has of it, and zeros for the rest.
RestartArea ReadRestartArea(ByteView page) {
  const ByteView rest = page.From(page.At<RestartPageHeader>().restartAreaOffset);
  RestartArea area{};
  CopyBytes(AsWritableBytes(area), rest.Sub(0, std::min(rest.size(), sizeof(area))));
  return area;
}

uint32_t ClientArrayOffset(ByteView page) {
  return HasFullRestartArea(page.At<RestartPageHeader>())
             ? uint32_t{ReadRestartArea(page).clientArrayOffset}
             : uint32_t{sizeof(RestartArea)};
}

uint64_t ClientOffset(ByteView page, uint16_t index) {
  return page.At<RestartPageHeader>().restartAreaOffset + ClientArrayOffset(page) +
         index * sizeof(LogClientRecord);
}

bool CheckRestartPageHeader(ByteView page, uint64_t position) {
  const auto& header = page.At<RestartPageHeader>();
  const auto isPageSize = [](uint32_t size) { return size >= kHeadSize && IsPowerOfTwo(size); };
  const uint32_t arrayEnd =
      header.protection.arrayOffset + 2 * UpdateSequenceCount(header.systemPageSize);
  return isPageSize(header.logPageSize) && isPageSize(header.systemPageSize) &&
         (position == 0 || position == header.systemPageSize) && header.majorVersion <= 1 &&
         header.restartAreaOffset % 8 == 0 && header.restartAreaOffset <= header.systemPageSize &&
         header.restartAreaOffset >= arrayEnd;
}

bool CheckRestartArea(ByteView page) {
  const auto& header = page.At<RestartPageHeader>();
  const uint32_t start = header.restartAreaOffset;
  if (start + offsetof(RestartArea, fileSize) > kUnprotectedHeadSize)
    return false;

  const RestartArea area = ReadRestartArea(page);
  const uint32_t array = ClientArrayOffset(page);
  const uint64_t arrayEnd = array + area.clientCount * sizeof(LogClientRecord);
  const auto isListHead = [&area](uint16_t index) {
    return index == kNoLogClient || index < area.clientCount;
  };
  if (array % 8 != 0 || start + array > kUnprotectedHeadSize ||
      start + arrayEnd > header.systemPageSize || !isListHead(area.firstFreeClient) ||
      !isListHead(area.firstUsedClient) ||
      area.sequenceNumberBits != kLsnBits - std::bit_width(area.fileSize.Value())) {
    return false;
  }
  return !HasFullRestartArea(header) ||
         (start + area.length <= header.systemPageSize && arrayEnd <= area.length &&
          area.pageDataOffset % 8 == 0 && area.recordHeaderLength % 8 == 0);
}

bool CheckClientList(ByteView page) {
  const RestartArea area = ReadRestartArea(page);
  for (uint16_t index : {area.firstFreeClient.Value(), area.firstUsedClient.Value()}) {
    for (uint32_t steps = 0; index != kNoLogClient; ++steps) {
      if (steps == area.clientCount || index >= area.clientCount)
        return false;
      const auto& client = page.At<LogClientRecord>(ClientOffset(page, index));
      if (steps == 0 && client.previous != kNoLogClient)
        return false;
      index = client.next;
    }
  }
  return true;
}

uint32_t MagicOf(ByteView page) {
  return page.At<MultiSectorHeader>().magic;
}

bool HasClientsInUse(ByteView page) {
  return MagicOf(page) == kRestartPageMagic &&
         ReadRestartArea(page).firstUsedClient != kNoLogClient;
}

// A log page never has the sequence number 0.
bool TryUnpatchPage(ByteSpan page) {
  const ByteView view(page);
  return HasValidUpdateSequenceArray(page, kRestartPageArrayOffset) &&
         view.Read<le16>(view.At<MultiSectorHeader>().arrayOffset) != 0 &&
         TryUnpatchRecord(page, kRestartPageArrayOffset);
}

std::optional<Bytes> ReadRestartPage(const Attribute& log, uint64_t position, ByteView head) {
  if (!CheckRestartPageHeader(head, position) || !CheckRestartArea(head))
    return std::nullopt;
  const auto& header = head.At<RestartPageHeader>();
  if (header.systemPageSize > std::min<uint64_t>(kMaxPageSize, log.Size() - position)) {
    return std::nullopt;
  }
  Bytes page(header.systemPageSize);
  log.ReadExactly(position, page);
  const bool torn = !TryUnpatchPage(page);
  if (HasClientsInUse(page)) {
    // A torn page still serves when all that matters lies in its first block.
    const uint32_t areaEnd = header.restartAreaOffset + ReadRestartArea(page).length;
    if ((torn && areaEnd > kUnprotectedHeadSize) || !CheckClientList(page))
      return std::nullopt;
  }
  return page;
}

bool IsFileSystemClient(const LogClientRecord& client) {
  const ConstByteSpan name = ElementBytes(kFileSystemLogClient);
  return client.nameSize == name.size() &&
         EqualBytes(AsBytes(client.name).first(name.size()), name);
}

// True when the page changed. FindRestartPage has checked the list that is walked.
bool ClearClientLsns(MutableByteView page) {
  bool changed = false;
  const uint16_t clientCount = ReadRestartArea(page).clientCount;
  uint16_t index = ReadRestartArea(page).firstUsedClient;
  for (uint32_t steps = 0; index != kNoLogClient && steps < clientCount; ++steps) {
    auto& client = page.At<LogClientRecord>(ClientOffset(page, index));
    if (IsFileSystemClient(client) && (client.oldestLsn != 0 || client.restartLsn != 0)) {
      if (const uint64_t lsn = std::min<uint64_t>(client.oldestLsn, client.restartLsn)) {
        page.At<RestartArea>(page.At<RestartPageHeader>().restartAreaOffset).currentLsn = lsn;
      }
      client.oldestLsn = 0;
      client.restartLsn = 0;
      changed = true;
    }
    index = client.next;
  }
  return changed;
}

void ResetPage(const Attribute& log, RestartPage page) {
  if (MagicOf(page.bytes) == kRestartPageMagic && ClearClientLsns(page.bytes)) {
    WriteRestartPage(log, std::move(page));
  }
}

}  // namespace

std::optional<RestartPage> FindRestartPage(const Attribute& log, uint64_t position) {
  for (; position < log.Size(); position = std::max<uint64_t>(2 * position, kHeadSize)) {
    Bytes head(kHeadSize);
    if (log.Read(position, head) != head.size())
      continue;
    const uint32_t magic = MagicOf(head);
    if (magic == kLogRecordPageMagic)
      break;
    if (magic != kRestartPageMagic && magic != kCheckedPageMagic)
      continue;
    if (std::optional<Bytes> page = ReadRestartPage(log, position, head)) {
      return RestartPage{position, std::move(*page)};
    }
    if (magic == kCheckedPageMagic)
      return RestartPage{position, std::move(head)};
  }
  return std::nullopt;
}

bool WriteRestartPage(const Attribute& log, RestartPage page) {
  Bytes& bytes = page.bytes;
  const bool checked = MagicOf(bytes) == kCheckedPageMagic;
  if (bytes.size() == ByteView(bytes).At<RestartPageHeader>().systemPageSize) {
    if (!CheckRestartPageHeader(bytes, page.position) || !CheckRestartArea(bytes) ||
        !HasValidUpdateSequenceArray(bytes, kRestartPageArrayOffset)) {
      return false;
    }
    // The trial protection also advances the sequence number, so it grows by two.
    if (!checked && !(HasClientsInUse(bytes) && TryPatchRecord(bytes) && TryUnpatchPage(bytes) &&
                      CheckClientList(bytes))) {
      return false;
    }
    PatchRecord(bytes);
  } else if (!checked || bytes.size() != kHeadSize || page.position % kHeadSize != 0) {
    return false;
  }
  return log.Write(page.position, bytes) == bytes.size();
}

void ResetLogFile(Volume& volume) {
  try {
    const auto record = volume.Records().OpenRecord(kLogFileRecord);
    const Attribute log(*record, AttributeType::Data);
    if (log.IsResident())
      return;
    const std::optional<RestartPage> first = FindRestartPage(log, 0);
    if (!first)
      return;
    ResetPage(log, *first);
    if (first->position != 0)
      return;
    if (const auto second = FindRestartPage(log, first->bytes.size()))
      ResetPage(log, *second);
  } catch (const Common::Error&) {
    // Windows cannot replay a log that cannot be read, so the change may go ahead.
  }
}

}  // namespace ntfs
