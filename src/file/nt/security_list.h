// The security of a file as four separate self-relative descriptors.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/file_error.h"

struct SecurityDescriptorList {
  // The system's information flag for each part.
  enum class Kind : uint32_t { Owner = 1, Group = 2, Dacl = 4, Sacl = 8 };

  struct Part {
    Kind kind;
    Bytes descriptor;  // Empty when the part is absent.
  };

  // For each part in order, an le32 size and the descriptor.
  Bytes Serialize() const;

  // Throws FileError::Corrupted if the buffer ends early.
  static SecurityDescriptorList Deserialize(ConstByteSpan buffer);

  // Windows only. A part that cannot be read is absent.
  static SecurityDescriptorList ReadFromFile(const std::u16string& path);

  // Windows only. Tries every part that is present and reports a failure of the access list; the
  // other parts need privileges that the caller may well lack.
  Common::Error ApplyToFile(const std::u16string& path) const;

  std::array<Part, 4> parts{
      {{Kind::Dacl, {}}, {Kind::Group, {}}, {Kind::Owner, {}}, {Kind::Sacl, {}}}};
};
