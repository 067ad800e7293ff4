// The library's one error type. It is thrown, returned, and stored in file objects.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace Common {

// Where an error was raised. A defaulted `const ErrorSite& site = {}` argument is the caller's
// statement, and so is `ErrorSite()`.
class ErrorSite {
 public:
  constexpr ErrorSite(std::source_location where = std::source_location::current())
      : where_(where) {}

  // The site that names no place.
  static constexpr ErrorSite None() { return std::source_location(); }

  // A value fixed for the source file, plus the line.
  uint64_t LocationId() const;
  // Relative to src/.
  std::string_view File() const;
  // Qualified, without result and parameters.
  std::string_view Function() const;
  uint32_t Line() const { return where_.line(); }

 private:
  std::source_location where_;
};

// An error code: the component in the high half, the error in the low. Components name their
// codes with an enumeration, which converts to this.
struct ErrorCode {
  constexpr ErrorCode(uint32_t code) : value(code) {}
  template <class Enum, class = std::enable_if_t<std::is_enum_v<Enum>>>
  constexpr ErrorCode(Enum code) : value(static_cast<uint32_t>(code)) {}

  uint32_t value;
};

// The node that wraps a system's code, as an HRESULT, in its field "code".
inline constexpr uint32_t kSystemErrorCode = 0xFFF0;
// What any constructor yields when it cannot allocate its node.
inline constexpr uint32_t kOutOfMemoryErrorCode = 0xFFF2;

// A named detail of an error, such as {"path", path}. The name must be a literal; the error keeps
// its own copy of the value. Narrow values are UTF-8.
struct ErrorField {
  enum class Kind : uint8_t { Number, Narrow, Wide };

  ErrorField(const char* name, uint64_t value) : name(name), kind(Kind::Number), number(value) {}
  ErrorField(const char* name, std::string_view value)
      : name(name), kind(Kind::Narrow), narrow(value) {}
  ErrorField(const char* name, std::u16string_view value)
      : name(name), kind(Kind::Wide), wide(value) {}

  const char* name;
  Kind kind;
  uint64_t number = 0;
  std::string_view narrow;
  std::u16string_view wide;
};

// A shared, immutable chain of nodes: the first says what went wrong, those behind it say why.
// The empty chain is success, and code 0 always makes it. Copies may live on different threads.
// Nothing here but the two text functions throws.
class Error {
 public:
  Error() = default;
  Error(const ErrorSite& site, ErrorCode code) noexcept;
  Error(const ErrorSite& site, ErrorCode code, std::string_view text) noexcept;
  Error(const ErrorSite& site, ErrorCode code, std::u16string_view text) noexcept;
  Error(const ErrorSite& site, ErrorCode code, std::u16string_view text,
        const Error& cause) noexcept;
  Error(const ErrorSite& site, ErrorCode code, std::u16string_view text,
        std::initializer_list<ErrorField> fields) noexcept;

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error() {
    if (node_ != nullptr) {
      Release(node_);
    }
  }

  static Error GetOutOfMemoryError() noexcept;
  // The value of every node's field "$module".
  static std::string_view GetModuleParameter();

  // True for a failure.
  explicit operator bool() const { return node_ != nullptr; }
  // The first node's code; 0 for success.
  uint32_t Code() const;
  bool Is(ErrorCode code) const { return Code() == code.value; }

  // Makes `cause` the cause of the first node, in place of any earlier one. An empty error becomes
  // `cause`. Other holders of the chain see no change.
  Error& Add(const Error& cause) noexcept;
  Error& AddHResult(uint32_t result) noexcept;
  Error& AddNTStatus(uint32_t status) noexcept;
  Error& AddWindowsError(uint32_t code) noexcept;
  Error& AddWindowsErrorAt(const ErrorSite& site, uint32_t code) noexcept;

  // The chain from the second node on.
  Error GetSubError() const;
  // The chain from the first node with this code on; empty when there is none.
  Error FindCode(ErrorCode code) const;
  // The system's code of the first node that carries one, as AddHResult, AddNTStatus and
  // AddWindowsError store it; none where no node does.
  std::optional<uint32_t> SystemCode() const;
  // True where that code is the Windows error `code`.
  bool IsWindowsError(uint32_t code) const;

  // Details of the first node. A field that it lacks reads as 0 or empty.
  ErrorSite Site() const;
  std::u16string Message() const;
  uint64_t GetNumericParameter(std::string_view name) const;
  std::string_view GetStringParameter(std::string_view name) const;
  std::u16string_view GetWideStringParameter(std::string_view name) const;
  // Separated by commas, ending in "$module".
  std::string GetParameterNames() const;

  // The whole chain, several lines a node, as the trace log shows it.
  std::u16string GetText() const;

 private:
  struct Node;

  static Error Share(Node* node) noexcept;
  static void Release(Node* node) noexcept;
  Error& AddSystemCode(const ErrorSite& site, uint32_t result) noexcept;

  Node* node_ = nullptr;
};

// The translation hook that every message passes through. No other language is loaded.
constexpr std::u16string_view IdentityFunction(std::u16string_view message) {
  return message;
}

}  // namespace Common
