/*
 * Gives the tests files, temporary folders and shell commands on the Linux machine, built on the
 * three functions declared in host_platform.h. A command becomes a bash script in a temporary
 * folder; its output goes to files there, which are read back once the program has ended.
 */
#include "support/host.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/random.h"
#include "common/text.h"
#include "support/host_platform.h"

namespace {

constexpr int kCommandNotFound = 127;

using Stream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The returned stream closes itself, so an exception in a caller leaves no file open.
Stream Open(const std::string& path, bool write) {
  Stream stream(OpenHostFile(path, write), std::fclose);
  if (!stream) {
    throw std::runtime_error("cannot open " + path);
  }
  return stream;
}

}  // namespace

TempDir::TempDir() {
  const char* parent = std::getenv("TMPDIR");
  Guid guid{};
  GenerateGuid(guid);
  path_ =
      std::string(parent != nullptr ? parent : "/tmp") + "/kov-" + GuidToString(guid).substr(0, 13);
  // Making a folder that exists already fails, so two objects never share one even if their names
  // should collide.
  if (!MakeHostFolder(path_)) {
    throw std::runtime_error("cannot make " + path_);
  }
}

TempDir::~TempDir() {
  // Runs without a shell, so the path needs no quoting. The option keeps rm from entering another
  // file system that is mounted inside, and the null pointer ends the argument list.
  SpawnHostProgram({"rm", "-rf", "--one-file-system", path_.c_str(), nullptr});
}

SmallFolder::SmallFolder(uint64_t size) {
  if (std::getenv("KOV_OWN_MOUNTS") == nullptr) {
    throw std::runtime_error(
        "a small folder needs a mount namespace of its own (run-wine --own-mounts)");
  }
  RunChecked("mount -t tmpfs -o size=" + std::to_string(size) + " kov-small " + Quote(Path()));
}

// This body runs before the member folder_ is destroyed, so the unmounting comes before the
// removal of the folder.
SmallFolder::~SmallFolder() {
  RunTool("umount " + Quote(Path()));
}

void SmallFolder::FillUpTo(uint64_t room) const {
  const std::string filler = Quote(folder_ / ".filler");
  // cat is meant to fail when the space runs out, hence the semicolon and the dropped message.
  // Cutting `room` bytes off the filler then frees them: 65536 shortens it by 64 KiB. An empty
  // filler fails the command.
  RunChecked("cat /dev/zero >" + filler + " 2>/dev/null; [ -s " + filler + " ] && truncate -s -" +
             std::to_string(room) + " " + filler + " && sync");
}

void SmallFolder::Unfill() const {
  RunChecked("rm -f " + Quote(folder_ / ".filler"));
}

Bytes ReadHostFile(const std::string& path) {
  const Stream stream = Open(path, /*write=*/false);
  std::fseek(stream.get(), 0, SEEK_END);
  Bytes content(std::max(std::ftell(stream.get()), 0L));
  std::rewind(stream.get());
  // Read as a single element, so that a short read answers 0. An empty file is left out because it
  // would answer 0 as well.
  if (!content.empty() && std::fread(content.data(), content.size(), 1, stream.get()) != 1) {
    throw std::runtime_error("cannot read " + path);
  }
  return content;
}

void WriteHostFile(const std::string& path, ConstByteSpan content) {
  const Stream stream = Open(path, /*write=*/true);
  // Flushed here because a failure while the stream closes itself would go unnoticed.
  if ((!content.empty() && std::fwrite(content.data(), content.size(), 1, stream.get()) != 1) ||
      std::fflush(stream.get()) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string SourcePath(std::string_view relative) {
  return KOV_SOURCE_DIR "/" + std::string(relative);
}

std::u16string WindowsPath(std::string_view path) {
  std::u16string result = u"Z:" + Utf8ToUtf16(path);
  std::ranges::replace(result, u'/', u'\\');
  return result;
}

ToolResult RunTool(const std::string& command) {
  const TempDir folder;
  const std::string script =
      "exec </dev/null >" + Quote(folder / "output") + " 2>" + Quote(folder / "errors") +
      "\nset -o pipefail\nexport LC_ALL=C.UTF-8 PATH=$PATH:/usr/sbin:/sbin\n" + command + "\n";
  const std::string scriptPath = folder / "script";
  WriteHostFile(scriptPath, ElementBytes(script));

  ToolResult result;
  // If bash cannot be started, the output file does not exist, and reading it below throws.
  result.exitCode = SpawnHostProgram({"bash", scriptPath.c_str(), nullptr});
  result.output = AsText(ReadHostFile(folder / "output"));
  result.errors = AsText(ReadHostFile(folder / "errors"));
  if (result.exitCode == kCommandNotFound) {
    throw std::runtime_error("a tool is missing (run scripts/setup): " + result.errors);
  }
  return result;
}

std::string RunChecked(const std::string& command) {
  ToolResult result = RunTool(command);
  if (result.exitCode != 0) {
    throw std::runtime_error("exit code " + std::to_string(result.exitCode) + " from " + command +
                             "\n" + result.output.substr(0, 4000) + result.errors.substr(0, 4000));
  }
  // The move is spelled out because a member of a local variable is not moved implicitly.
  return std::move(result.output);
}

// A single quote closes the word, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty word becomes '' and still counts as an argument.
std::string Quote(std::string_view word) {
  std::string quoted = "'";
  for (const char character : word) {
    quoted += character == '\'' ? "'\\''" : std::string(1, character);
  }
  return quoted + "'";
}
