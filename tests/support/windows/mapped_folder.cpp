#include "support/windows/mapped_folder.h"

#include "common/text.h"

namespace {

const std::string kEnterDevices = "cd \"$WINEPREFIX/dosdevices\" && ";

std::string Links(const std::string& name) {
  return "unc/server/" + name + " globalroot/Device/" + name;
}

}  // namespace

MappedFolder::MappedFolder() : name_(Path().substr(Path().rfind('/') + 1)) {
  RunChecked(kEnterDevices + "mkdir -p unc/server globalroot/Device && for link in " +
             Links(name_) + "; do ln -sfn " + Quote(Path()) + " $link; done");
}

MappedFolder::~MappedFolder() {
  RunTool(kEnterDevices + "rm -f " + Links(name_));
}

std::u16string MappedFolder::DrivePath() const {
  return WindowsPath(Path());
}

std::u16string MappedFolder::UncPath() const {
  return uR"(\\server\)" + Widen(name_);
}

std::u16string MappedFolder::DevicePath() const {
  return uR"(\Device\)" + Widen(name_);
}

std::u16string MappedFolder::GlobalRootPath() const {
  return uR"(\\?\GLOBALROOT)" + DevicePath();
}
