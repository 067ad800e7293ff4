// Runs a fuzz target over the empty input and over the files and folders named as arguments.
#include <cstdio>
#include <filesystem>

#include "support/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Replay(const std::filesystem::path& path) {
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      Replay(entry.path());
    }
  } else if (std::filesystem::exists(path)) {
    std::fprintf(stderr, "%s\n", path.c_str());
    const Bytes input = ReadHostFile(path);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint8_t nothing = 0;
  LLVMFuzzerTestOneInput(&nothing, 0);
  for (int i = 1; i < argc; ++i) {
    Replay(argv[i]);
  }
}
