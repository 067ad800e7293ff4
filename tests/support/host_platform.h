// What differs between the builds in reaching the Linux machine.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Runs a Linux program, found through PATH, and answers its exit code.
int SpawnHostProgram(const std::vector<const char*>& nullTerminatedArguments);
std::FILE* OpenHostFile(const std::string& path, bool write);
bool MakeHostFolder(const std::string& path);
