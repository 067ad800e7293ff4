/*
 * Connects the tests to the scripts that format, check and model a volume, and to the driver that
 * is tested. The scripts see the image file, while the tests peek and poke through the disk object
 * opened on it. The disk is the last member of TestVolume and so is destroyed before the folder
 * that holds its image.
 */
#include "test_volume.h"

#include <sstream>
#include <stdexcept>

#include "common/byte_view.h"
#include "file/filesys/hfsplus/driver.h"
#include "support/filesys/backup_streams.h"

namespace hfsplus {

std::string Oracle(std::string_view script) {
  // The space at the end lets callers append arguments directly.
  return Quote(SourcePath("tests/oracle/" + std::string(script))) + " ";
}

std::vector<std::string> StoredForms(const TempDir& folder, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += name + "\n";
  }
  WriteHostFile(folder / "names to store", ToBytes(text));
  std::istringstream lines(
      RunChecked(Oracle("hfsplus_decompose.py") + "<" + Quote(folder / "names to store")));
  std::vector<std::string> forms;
  for (std::string line; std::getline(lines, line);) {
    forms.push_back(line);
  }
  // Callers match forms to names by index, so an answer of another length is useless.
  if (forms.size() != names.size()) {
    throw std::runtime_error("The model answered " + std::to_string(forms.size()) + " names");
  }
  return forms;
}

TestVolume::TestVolume(const std::string& options, uint32_t sectorSize) {
  // Relative paths in the options, such as the dot of kWithSamples, mean the temporary folder
  // because of the cd.
  RunChecked("cd " + Quote(folder.Path()) + " && " + Oracle("hfsplus_format.py") + "image " +
             options);
  disk = std::make_unique<TestDisk>(image, sectorSize);
}

std::unique_ptr<rio_dir> TestVolume::Mount() {
  return MountVolume(CreateHFSPlusDriver, *disk);
}

std::map<std::string, int> TestVolume::Check() const {
  std::istringstream lines(RunChecked(Oracle("hfsplus_check.py") + Quote(image)));
  std::map<std::string, int> figures;
  // Reads lines such as "catalog.depth=2"; std::ws eats the line end left behind by the number
  // before. Looking up a figure that was not printed with [] gives 0.
  for (std::string name; std::getline(lines >> std::ws, name, '=');) {
    lines >> figures[name];
  }
  return figures;
}

VolumeHeader TestVolume::Header() const {
  return ByteView(disk->Peek(kVolumeHeaderDistance, sizeof(VolumeHeader))).Read<VolumeHeader>();
}

// Rewrites just the header at this offset; the other copy keeps its old contents.
void TestVolume::ChangeHeader(uint64_t offset, void (*change)(VolumeHeader&)) {
  auto header = ByteView(disk->Peek(offset, sizeof(VolumeHeader))).Read<VolumeHeader>();
  change(header);
  disk->Poke(offset, AsBytes(header));
}

std::unique_ptr<i_dir::iterator> Stat(rio_dir& directory, std::u16string_view name) {
  std::unique_ptr<i_dir::iterator> entry = directory.GetIterator(name);
  directory.ThrowIfError();
  return entry;
}

Streams BackUp(rio_dir& directory, std::u16string_view name, uint32_t flags) {
  Streams streams;
  for (auto& [kind, bytes] : BackUpEntry(directory, name, flags)) {
    streams.emplace_back(static_cast<int>(kind), std::move(bytes));
  }
  return streams;
}

Attributes ExtendedAttributesIn(const Streams& streams) {
  Attributes attributes;
  // A record has a 10-byte head, with the name's size at 0 and the value's at 2, then name and
  // value. The name's size counts its final NUL: "a" with 3 bytes of value takes 10 + 2 + 3 = 15.
  for (ByteView rest(streams.back().second); !rest.empty();) {
    const ByteView name = rest.Sub(10, rest.Read<le16>(0));
    const ByteView value = rest.Sub(10 + name.size(), rest.Read<le64>(2));
    EXPECT_EQ(name.Read<uint8_t>(name.size() - 1), 0);
    attributes.emplace_back(AsText(name.Sub(0, name.size() - 1)),
                            Bytes(value.begin(), value.end()));
    rest = rest.From(10 + name.size() + value.size());
  }
  return attributes;
}

}  // namespace hfsplus
