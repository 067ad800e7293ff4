// What the tests of both kinds of archive share.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup/archive_callback.h"
#include "support/archive/new_archive.h"
#include "support/expect.h"
#include "support/host.h"
#include "support/memory_dir.h"

using Names = std::vector<std::u16string>;

// Hands each request to a function.
class ScriptedCallback : public ArchiveCallback {
 public:
  explicit ScriptedCallback(std::function<void(ArchiveCallback&)> handler)
      : handler_(std::move(handler)) {}
  void HandleRequest() override { handler_(*this); }

 private:
  std::function<void(ArchiveCallback&)> handler_;
};

inline std::unique_ptr<ArchiveCallback> Script(std::function<void(ArchiveCallback&)> handler) {
  return std::make_unique<ScriptedCallback>(std::move(handler));
}

inline Bytes Joined(Bytes first, ConstByteSpan second) {
  Append(first, second);
  return first;
}

// Keeps a mismatch of large contents from being printed.
#define EXPECT_SAME_BYTES(actual, expected) EXPECT_TRUE(EqualBytes(actual, expected))

class ArchiveTest : public testing::Test {
 protected:
  static std::u16string NumberedName(size_t number) {
    return Utf8ToUtf16("arch" + std::to_string(number) + ".ext");
  }

  Bytes& FileBytes(std::u16string_view name) { return disk_.File(name).bytes; }

  // Every file with its bytes, to tell whether anything changed.
  std::map<std::u16string, Bytes> Files() const {
    std::map<std::u16string, Bytes> files;
    for (const auto& [name, content] : disk_.files)
      files[name] = content->bytes;
    return files;
  }

  Names FileNames() const {
    Names names;
    for (const auto& [name, content] : disk_.files)
      names.push_back(name);
    return names;
  }

  // All files, taken as the volumes of one archive, in their order.
  Names VolumeNames() const {
    Names names;
    for (size_t number = 1; number <= disk_.files.size(); ++number) {
      const bool plain = number == 1 && disk_.files.contains(u"arch.ext");
      names.push_back(plain ? u"arch.ext" : NumberedName(number));
    }
    return names;
  }

  static std::string Oracle() {
    return "/usr/bin/python3 -S " + Quote(SourcePath("tests/oracle/archive.py"));
  }

  // The archive's content as the independent reader sees it.
  Bytes ReadWithOracle(ArchiveKind kind) {
    const TempDir temp;
    std::string command = "cd " + Quote(temp.Path()) + " && " + Oracle() +
                          (kind == ArchiveKind::Container ? " read-container" : " read-set") +
                          " out";
    for (const std::u16string& name : VolumeNames()) {
      WriteHostFile(temp / Utf16ToUtf8(name), disk_.files.at(name)->bytes);
      command += " " + Utf16ToUtf8(name);
    }
    RunChecked(command);
    return ReadHostFile(temp / "out");
  }

  Bytes Content(ArchiveKind kind, std::u16string_view name = u"arch.ext") {
    return ReadWholeFile(*OpenArchive(kind, dir_, name));
  }

  MemoryDir dir_;
  MemoryVolume& disk_ = dir_.Volume();
};
