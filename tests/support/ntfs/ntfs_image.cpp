/*
 * Command-line tools do the work on an image file, and their exit codes and text output are the
 * results. An NtfsTree is only a description: Apply writes it to a host folder, captures that
 * folder in an archive and applies the archive to the image. The tree's map is sorted by path,
 * which puts each parent before its children, and WriteTo relies on that. Most methods throw when
 * a tool fails, whereas FindDamage returns the failure as text.
 */
#include "support/ntfs/ntfs_image.h"

#include <stdexcept>
#include <string_view>

#include "support/data.h"

namespace {

constexpr size_t kHoleSize = 4096;

// Without a configuration of its own wimcapture leaves out paging files.
constexpr char kCaptureOptions[] = " --compress=none --config=/dev/null >/dev/null";

// Only whole aligned blocks count: 5000 zeros contain a hole, 4095 zeros do not.
bool HasHole(ConstByteSpan content) {
  for (size_t offset = 0; offset + kHoleSize <= content.size(); offset += kHoleSize) {
    if (IsAllZero(content.subspan(offset, kHoleSize)))
      return true;
  }
  return false;
}

// For commands that may be too long for one command line.
void RunScript(const std::string& script) {
  const TempDir folder;
  WriteHostFile(folder / "script", ToBytes(script));
  // Without -e, bash would report the status of the last command alone and an earlier failure
  // would go unnoticed.
  RunChecked("bash -e " + Quote(folder / "script"));
}

// The leading space lets the result follow the tool's name directly; an empty stream adds nothing.
std::string StreamOption(const std::string& option, const std::string& stream) {
  return stream.empty() ? "" : " " + option + " " + Quote(stream);
}

}  // namespace

void NtfsTree::AddSample(size_t manyFiles, bool withSymbolicLink) {
  for (size_t i = 0; i < manyFiles; ++i) {
    // The names vary in length, and every tenth file is too large to be resident.
    AddFile("/many/" + std::to_string(10000 + i) + std::string(i % 23, 'x'),
            RandomBytes(i % 10 == 0 ? 900 + i : i % 300, i));
  }
  AddFile("/links/data", RandomBytes(10000, 2));
  // The two digits keep the names distinct, and with 198 letters they make up the 200 characters.
  for (int i = 0; i < 40; ++i) {
    AddHardLink("/links/" + std::to_string(10 + i) + std::string(198, 'n'), "/links/data");
  }
  for (const size_t size : {0, 1, 700, 4095, 4096, 4097, 65537, 300000}) {
    AddFile("/sizes/" + std::to_string(size), RandomBytes(size, size));
  }
  Bytes sparse = RandomBytes(600 * kHoleSize, 3);
  // Clears blocks 0, 2, 4 and so on to 598, which gives 300 holes among 600 blocks.
  for (size_t offset = 0; offset < sparse.size(); offset += 2 * kHoleSize) {
    FillBytes(ByteSpan(sparse).subspan(offset, kHoleSize), 0);
  }
  AddFile("/sparse", std::move(sparse));
  if (withSymbolicLink)
    AddSymbolicLink("/link", "sparse");
}

void NtfsTree::AddDirectory(const std::string& path) {
  Add(path, {Kind::Directory, {}, {}});
}

void NtfsTree::AddFile(const std::string& path, Bytes content) {
  Add(path, {Kind::File, std::move(content), {}});
}

void NtfsTree::AddHardLink(const std::string& path, const std::string& existing) {
  // Throws std::out_of_range unless `existing` was added before. The content is copied, so a
  // reader of Entries() need not follow the link.
  Add(path, {Kind::HardLink, entries_.at(existing).content, existing});
}

void NtfsTree::AddSymbolicLink(const std::string& path, const std::string& target) {
  Add(path, {Kind::SymbolicLink, {}, target});
}

// Works upwards through AddDirectory: "/a/b/c" first adds "/a/b", which first adds "/a", whose
// parent is empty and ends the recursion. An entry already at the path is replaced.
void NtfsTree::Add(const std::string& path, Entry entry) {
  const std::string parent = path.substr(0, path.rfind('/'));
  if (!parent.empty() && !entries_.contains(parent))
    AddDirectory(parent);
  entries_[path] = std::move(entry);
}

// Works in the order directories, file contents, then holes and links, because fallocate and link
// need files that exist.
void NtfsTree::WriteTo(const std::string& folder) const {
  std::string directories;
  std::string hardLinks;
  std::string afterwards;
  for (const auto& [path, entry] : entries_) {
    const std::string quoted = Quote(folder + path) + "\n";
    if (entry.kind == Kind::Directory)
      directories += "mkdir " + quoted;
    if (entry.kind == Kind::File && HasHole(entry.content))
      afterwards += "fallocate -d " + quoted;
    if (entry.kind == Kind::HardLink) {
      // Collected as pairs of existing and new path, which the perl command takes from its
      // arguments two at a time.
      hardLinks += " " + Quote(folder + entry.target) + " " + Quote(folder + path);
    }
    if (entry.kind == Kind::SymbolicLink) {
      afterwards += "ln -s " + Quote(entry.target) + " " + quoted;
    }
  }
  RunScript(directories);
  for (const auto& [path, entry] : entries_) {
    if (entry.kind == Kind::File)
      WriteHostFile(folder + path, entry.content);
  }
  // One process for all of them.
  RunScript(afterwards + "perl -e 'link(shift, shift) or die $! while @ARGV'" + hardLinks);
}

// The file gets its full size before mkntfs runs. -F makes mkntfs accept a plain file, -p, -H and
// -S supply values that it would otherwise ask a device for, and -T fixes the time stamps so that
// they do not depend on the clock.
NtfsImage::NtfsImage(const NtfsGeometry& geometry) {
  RunChecked(OnImage("truncate -s " + std::to_string(geometry.bytes)) + " && " +
             OnImage("mkntfs -F -Q -q -T -p 0 -H 255 -S 63 -L TEST -s " +
                     std::to_string(geometry.sectorSize) + " -c " +
                     std::to_string(geometry.clusterSize) + (geometry.compressed ? " -C" : "")));
}

NtfsImage::NtfsImage(ConstByteSpan volume) {
  WriteHostFile(path_, volume);
}

Bytes NtfsImage::Contents() const {
  return ReadHostFile(path_);
}

// wimapply writes straight into the image file, so no mount is needed. The 1 selects the only
// image in the archive.
void NtfsImage::Apply(const NtfsTree& tree) {
  const TempDir source;
  tree.WriteTo(source.Path());
  const std::string archive = Quote(folder_ / "tree.wim");
  RunChecked("wimcapture " + Quote(source.Path()) + " " + archive + kCaptureOptions + " && " +
             OnImage("wimapply " + archive + " 1", ">/dev/null"));
}

void NtfsImage::CopyIn(const std::string& path, ConstByteSpan content, const std::string& stream) {
  WriteHostFile(folder_ / "content", content);
  RunChecked(OnImage("ntfscp" + StreamOption("-N", stream),
                     Quote(folder_ / "content") + " " + Quote(path)));
}

void NtfsImage::Truncate(const std::string& path) {
  // ntfstruncate takes a record number instead of a path, hence the lookup.
  RunChecked(OnImage("ntfstruncate", std::to_string(RecordNumber(path)) + " 0"));
}

Bytes NtfsImage::Cat(const std::string& path, const std::string& stream) const {
  return ToBytes(RunChecked(OnImage("ntfscat" + StreamOption("-n", stream), Quote(path))));
}

Bytes NtfsImage::CatWithSleuthKit(const std::string& path) const {
  return ToBytes(RunChecked(OnImage("icat", std::to_string(RecordNumber(path)))));
}

uint64_t NtfsImage::RecordNumber(const std::string& path) const {
  // Output that does not start with a number makes stoull throw std::invalid_argument.
  return std::stoull(RunChecked(OnImage("ifind -n " + Quote(path))));
}

uint64_t NtfsImage::FreeClusters() const {
  return std::stoull(RunChecked(OnImage("ntfsinfo -m", "| sed -n 's/.*Free Clusters: //p'")));
}

NtfsImage::Manifest NtfsImage::ReadManifest() const {
  const std::string archive = Quote(folder_ / "manifest.wim");
  // The lines filtered out describe the archive, such as stream offsets and link group numbers,
  // and would differ between volumes with equal files.
  const std::string listing =
      RunChecked(OnImage("wimcapture", archive + kCaptureOptions) + " && wimdir " + archive +
                 " --detailed | grep -v '^---\\|^Offset in WIM\\|^Link Group ID\\|^Reference Co'");

  constexpr std::string_view kPathLabel = "Full Path ";
  Manifest manifest;
  for (size_t begin = listing.find(kPathLabel); begin != std::string::npos;) {
    const size_t pathBegin = listing.find('"', begin) + 1;
    // A quote counts as the end only before a line break, so a path may contain quotes.
    const size_t pathEnd = listing.find("\"\n", pathBegin);
    begin = listing.find(kPathLabel, pathEnd);
    // For the last entry `begin` is npos; the length is then huge and substr stops at the end of
    // the listing.
    manifest[listing.substr(pathBegin, pathEnd - pathBegin)] =
        listing.substr(pathEnd + 1, begin - pathEnd - 1);
  }
  return manifest;
}

std::string NtfsImage::FindDamage() const {
  // A volume without a free cluster makes it fail too, but only once the accounting has passed.
  const ToolResult accounting = RunTool(OnImage("ntfsresize -i -f -P"));
  if (accounting.exitCode != 0 && accounting.output.find("Volume is full") == std::string::npos) {
    return "The accounting failed:\n" + accounting.output + accounting.errors;
  }
  // Volumes of version 1.x pass without the security audit, which runs only when the grep for that
  // version finds nothing.
  const ToolResult result =
      RunTool(OnImage("ntfsfix -n") + " && { " +
              OnImage("ntfsinfo -f -m", "| grep 'Volume Version: 1\\.'") + " || " +
              OnImage("ntfssecaudit -a", "2>&1 | grep 'No errors were found'") + "; }");
  return result.exitCode == 0 ? "" : "The check failed:\n" + result.output + result.errors;
}

// The image path goes between the two strings, so options that must precede it belong in `tool`,
// and operands or redirections after it in `arguments`.
std::string NtfsImage::OnImage(const std::string& tool, const std::string& arguments) const {
  return tool + " " + Quote(path_) + " " + arguments;
}
