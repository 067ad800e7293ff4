/*
 * Makes a FAT volume in a host file by running command-line tools on it and lets them fill, read
 * and check it. The results come back as text or as a tree to compare.
 */
#include "support/fat/fat_image.h"

#include <algorithm>

// Runs while `disk` is being constructed, so `folder_` and `image_` must be declared before it.
std::string FatImage::Format(const FatFormat& format) const {
  const std::string kib = std::to_string(format.kib);
  RunChecked(format.options == nullptr ? "truncate -s " + kib + "K " + Quote(image_)
                                       : "mkfs.fat -C --invariant " + std::string(format.options) +
                                             " " + Quote(image_) + " " + kib);
  return image_;
}

std::string FatImage::Tool(const std::string& tool, const std::string& arguments) const {
  return RunChecked("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + Quote(image_) + " " + arguments);
}

void FatImage::Fill(const Tree& tree) const {
  const TempDir source;
  WriteHostTree(source.Path(), tree);
  // `mcopy -m` keeps these times, so the volume does not depend on when it was filled.
  RunChecked("find " + Quote(source.Path()) + " -exec touch -d @1700000000 {} +");
  Tool("mcopy", "-s -m " + Quote(source.Path()) + "/* ::/");
}

std::string FatImage::Faults(const Tree& expected) const {
  // A wrong long-name checksum is reported in the output only.
  const ToolResult check = RunTool("fsck.fat -n " + Quote(image_));
  // A sound volume yields two lines, version and summary; a third is a complaint.
  if (check.exitCode != 0 || std::ranges::count(check.output, '\n') != 2) {
    return check.output + check.errors;
  }
  const TempDir target;
  Tool("mcopy", "-s -n :: " + Quote(target.Path()));
  return Differences(ReadHostTree(target.Path()), expected);
}

std::string FatImage::Chain(const std::string& name) const {
  const std::string line = Tool("mshowfat", Quote("::/" + name));
  return line.substr(line.find('<'), line.rfind('>') + 1 - line.find('<'));
}
