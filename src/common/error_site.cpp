#include "common/error.h"

namespace Common {

uint64_t ErrorSite::LocationId() const {
  constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325;
  constexpr uint64_t kFnvPrime = 0x100000001B3;
  const std::string_view file = File();
  if (file.empty()) {
    return 0;
  }
  uint64_t hash = kFnvOffsetBasis;
  for (const char character : file) {
    hash = (hash ^ static_cast<uint8_t>(character)) * kFnvPrime;
  }
  return hash + Line();
}

std::string_view ErrorSite::File() const {
  // The compiler spells the root of the source tree alike for every file, this one included.
  constexpr std::string_view kOwnPath = std::source_location::current().file_name();
  constexpr std::string_view kRoot = kOwnPath.substr(0, kOwnPath.rfind("src/common/"));
  constexpr std::string_view kSources = "src/";
  std::string_view file = where_.file_name();
  if (file.starts_with(kRoot)) {
    file.remove_prefix(kRoot.size());
  }
  if (file.starts_with(kSources)) {
    file.remove_prefix(kSources.size());
  }
  return file;
}

std::string_view ErrorSite::Function() const {
  // Clang's spelling; GCC writes "{anonymous}".
  constexpr std::string_view kAnonymousNamespace = "(anonymous namespace)";
  const std::string_view signature = where_.function_name();
  size_t start = 0;
  int templateDepth = 0;
  for (size_t i = 0; i < signature.size(); ++i) {
    const char character = signature[i];
    if (signature.substr(i).starts_with(kAnonymousNamespace)) {
      i += kAnonymousNamespace.size() - 1;
    } else if (character == '<') {
      ++templateDepth;
    } else if (character == '>') {
      --templateDepth;
    } else if (templateDepth == 0 && character == '(') {
      return signature.substr(start, i - start);
    } else if (templateDepth == 0 && (character == ' ' || character == '*' || character == '&')) {
      start = i + 1;
    }
  }
  return signature;
}

}  // namespace Common
