/*
 * Starts programs and opens files with plain POSIX calls, passing paths on unchanged.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/host_platform.h"

int SpawnHostProgram(const std::vector<const char*>& arguments) {
  pid_t child = 0;
  int status = 0;
  if (posix_spawnp(&child, arguments[0], nullptr, nullptr, const_cast<char**>(arguments.data()),
                   environ) != 0 ||
      waitpid(child, &status, 0) != child) {
    return -1;
  }
  // A program ended by a signal has no exit code and counts as -1, like one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::FILE* OpenHostFile(const std::string& path, bool write) {
  return std::fopen(path.c_str(), write ? "wb" : "rb");
}

bool MakeHostFolder(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0;
}
