#include "resizer/fat/directory_entries.h"

#include <algorithm>
#include <bit>

#include "common/clock.h"
#include "common/text.h"
#include "formats/fat/names.h"
#include "resizer/library/errors.h"
#include "resizer/library/fat_time.h"

namespace resizer {
namespace {

bool IsDirectoryNamed(const fat::DirectoryEntry& entry, const fat::ShortName& name) {
  return entry.name == name && entry.IsDirectory() && !entry.HasLabelBit();
}

// Answers the part of `target` that is left, zeroed.
FatEntries PackEntries(FatEntries source, FatEntries target, const FatEntryConverter& convert,
                       bool keepLabels) {
  ForEachLiveEntry(source, [&](FatEntries run) {
    fat::DirectoryEntry entry = run.back();
    if (entry.HasLabelBit() ? !keepLabels : !convert(entry)) {
      return;
    }
    if (run.size() > target.size()) {
      throw InternalError("not enough space to convert directory");
    }
    CopyBytes(WritableElementBytes(target), ElementBytes(run));
    target[run.size() - 1] = entry;
    target = target.subspan(run.size());
  });
  FillBytes(WritableElementBytes(target), 0);
  return target;
}

fat::DirectoryEntry MakeLabelEntry(const fat::ShortName& label) {
  const FATTime now =
      ConvertToFATTime(static_cast<int64_t>(GetCurrentTimeMs())).value_or(FATTime{});
  return {.name = fat::Escaped(label),
          .attributes = fat::attribute::kVolumeLabel,
          .creationTime = now.time,
          .creationDate = now.date,
          .accessDate = now.date,
          .writeTime = now.time,
          .writeDate = now.date};
}

bool IsLabelCharacter(char16_t c) {
  constexpr std::u16string_view kForbidden = u"\"*+,./:;<=>?[\\]|";
  return c >= u' ' && c <= u'\x7F' && kForbidden.find(c) == kForbidden.npos;
}

}  // namespace

bool HasDotEntries(FatEntries entries) {
  return IsDirectoryNamed(entries[0], fat::kDotName) &&
         IsDirectoryNamed(entries[1], fat::kDotDotName);
}

size_t ValidateLongNameRun(FatEntries entries) {
  using Part = fat::LongNameEntry;
  const uint8_t order = std::bit_cast<Part>(entries[0]).order;
  const size_t parts = order & ~Part::kLastPart;
  if ((order & Part::kLastPart) == 0 || parts > Part::kMaxParts || parts >= entries.size()) {
    return 0;
  }
  const fat::DirectoryEntry& owner = entries[parts];
  if (owner.IsEnd() || owner.IsDeleted() || owner.HasLabelBit()) {
    return 0;
  }
  const uint8_t checksum = fat::ShortNameChecksum(owner.name);
  for (size_t i = 0; i < parts; ++i) {
    const auto part = std::bit_cast<Part>(entries[i]);
    if ((i != 0 && part.order != parts - i) || !entries[i].IsLongName() || part.firstCluster != 0 ||
        part.checksum != checksum) {
      return 0;
    }
  }
  return parts;
}

bool ForEachLiveEntry(FatEntries entries, const std::function<void(FatEntries run)>& visit) {
  bool intact = true;
  while (!entries.empty() && !entries[0].IsEnd()) {
    size_t length = 1;
    if (!entries[0].IsDeleted()) {
      length += entries[0].IsLongName() ? ValidateLongNameRun(entries) : 0;
      if (entries[length - 1].IsLongName()) {
        intact = false;
      } else {
        visit(entries.first(length));
      }
    }
    entries = entries.subspan(length);
  }
  return intact;
}

void ConvertDirectory(FatEntries source, FatEntries target, const FatEntryConverter& convert) {
  if (!HasDotEntries(source)) {
    throw InternalError("attempt to copy non-directory as directory");
  }
  PackEntries(source, target, convert, /*keepLabels=*/true);
}

void ConvertRootDirectory(FatEntries source, FatEntries target, const FatEntryConverter& convert,
                          const fat::ShortName& label) {
  const FatEntries rest = PackEntries(source, target, convert, /*keepLabels=*/false);
  if (label == fat::kBlankLabel) {
    return;
  }
  if (rest.empty()) {
    throw InternalError("not enough space to place volume label");
  }
  rest[0] = MakeLabelEntry(label);
}

fat::ShortName EncodeFatLabel(std::u16string_view text) {
  constexpr uint32_t kInvalidParameter = 87;
  fat::ShortName label = fat::kBlankLabel;
  if (text.size() > label.size() || !std::ranges::all_of(text, IsLabelCharacter) ||
      (text.starts_with(u' ') && text.find_first_not_of(u' ') != text.npos)) {
    throw UnableToSetVolumeLabel().AddWindowsError(kInvalidParameter);
  }
  std::ranges::copy(text, label.begin());
  return label;
}

}  // namespace resizer
