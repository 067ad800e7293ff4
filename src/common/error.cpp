#include "common/error.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

#include "common/platform.h"
#include "common/text.h"

namespace Common {
namespace {

constexpr std::string_view kModuleField = "$module";
constexpr const char* kSystemCodeField = "code";
constexpr uint32_t kWin32FacilityFailure = 0x80070000;

// How a Windows error code is kept: as a failure of the Win32 facility, unless it is one already.
constexpr uint32_t StoredWindowsCode(uint32_t code) {
  const bool isResultAlready = static_cast<int32_t>(code) <= 0;
  return isResultAlready ? code : kWin32FacilityFailure | (code & 0xFFFF);
}

// Copies a text to `next`, moves `next` behind it and returns the copy.
template <class Char>
std::basic_string_view<Char> CopyText(std::basic_string_view<Char> text, char*& next) {
  auto* copy = reinterpret_cast<Char*>(next);
  std::copy(text.begin(), text.end(), copy);
  next += text.size() * sizeof(Char);
  return {copy, text.size()};
}

}  // namespace

// One allocation holds the node, then its fields, then the wide texts, then the narrow ones.
struct Error::Node {
  // Null when memory is exhausted. It bypasses operator new, whose handler may throw an Error.
  static Node* Make(const ErrorSite& site, uint32_t code, std::u16string_view wideText,
                    std::string_view narrowText, std::span<const ErrorField> fields) noexcept {
    size_t size = sizeof(Node) + fields.size_bytes() + 2 * wideText.size() + narrowText.size();
    for (const ErrorField& field : fields) {
      size += 2 * field.wide.size() + field.narrow.size();
    }
    void* block = std::malloc(size);
    if (block == nullptr) {
      return nullptr;
    }
    auto* node = new (block) Node{.code = code, .site = site};
    const std::span copies(reinterpret_cast<ErrorField*>(node + 1), fields.size());
    std::uninitialized_copy(fields.begin(), fields.end(), copies.begin());
    node->fields = copies;

    auto* next = reinterpret_cast<char*>(copies.data() + copies.size());
    node->wideText = CopyText(wideText, next);
    for (ErrorField& field : copies) {
      field.wide = CopyText(field.wide, next);
    }
    node->narrowText = CopyText(narrowText, next);
    for (ErrorField& field : copies) {
      field.narrow = CopyText(field.narrow, next);
    }
    return node;
  }

  static Node* OutOfMemory() noexcept {
    // Its first reference is never released.
    static constinit Node node{.code = kOutOfMemoryErrorCode, .site = ErrorSite::None()};
    node.references.fetch_add(1, std::memory_order_relaxed);
    return &node;
  }

  static Node* MakeHead(const ErrorSite& site, ErrorCode code, std::u16string_view wideText,
                        std::string_view narrowText, std::span<const ErrorField> fields) noexcept {
    if (code.value == 0) {
      return nullptr;
    }
    Node* node = Make(site, code.value, wideText, narrowText, fields);
    return node != nullptr ? node : OutOfMemory();
  }

  static const ErrorField* Find(const Node* node, std::string_view name) {
    if (node != nullptr) {
      for (const ErrorField& field : node->fields) {
        if (name == field.name) {
          return &field;
        }
      }
    }
    return nullptr;
  }

  std::atomic<uint32_t> references = 1;
  uint32_t code = 0;
  Node* next = nullptr;
  ErrorSite site;
  std::u16string_view wideText;
  std::string_view narrowText;
  std::span<const ErrorField> fields;
};

Error::Error(const ErrorSite& site, ErrorCode code) noexcept
    : node_(Node::MakeHead(site, code, {}, {}, {})) {}

Error::Error(const ErrorSite& site, ErrorCode code, std::string_view text) noexcept
    : node_(Node::MakeHead(site, code, {}, text, {})) {}

Error::Error(const ErrorSite& site, ErrorCode code, std::u16string_view text) noexcept
    : node_(Node::MakeHead(site, code, text, {}, {})) {}

Error::Error(const ErrorSite& site, ErrorCode code, std::u16string_view text,
             const Error& cause) noexcept
    : Error(site, code, text) {
  Add(cause);
}

Error::Error(const ErrorSite& site, ErrorCode code, std::u16string_view text,
             std::initializer_list<ErrorField> fields) noexcept
    : node_(Node::MakeHead(site, code, text, {}, {fields.begin(), fields.size()})) {}

Error::Error(const Error& other) noexcept : Error(Share(other.node_)) {}

Error& Error::operator=(const Error& other) noexcept {
  return *this = Share(other.node_);
}

Error& Error::operator=(Error&& other) noexcept {
  Release(std::exchange(node_, std::exchange(other.node_, nullptr)));
  return *this;
}

Error Error::Share(Node* node) noexcept {
  if (node != nullptr) {
    node->references.fetch_add(1, std::memory_order_relaxed);
  }
  Error error;
  error.node_ = node;
  return error;
}

void Error::Release(Node* node) noexcept {
  while (node != nullptr && node->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::free(std::exchange(node, node->next));
  }
}

Error Error::GetOutOfMemoryError() noexcept {
  Error error;
  error.node_ = Node::OutOfMemory();
  return error;
}

std::string_view Error::GetModuleParameter() {
  return "kov_divedir_2592";
}

uint32_t Error::Code() const {
  return node_ != nullptr ? node_->code : 0;
}

Error& Error::Add(const Error& cause) noexcept {
  if (node_ == nullptr) {
    return *this = cause;
  }
  // Taken first, so that adding an error to itself finds the node shared and makes no cycle.
  Error held = cause;
  if (node_->references.load(std::memory_order_acquire) != 1) {
    Node* clone =
        Node::Make(node_->site, node_->code, node_->wideText, node_->narrowText, node_->fields);
    if (clone == nullptr) {
      return *this;
    }
    Release(std::exchange(node_, clone));
  }
  std::swap(node_->next, held.node_);
  return *this;
}

Error& Error::AddSystemCode(const ErrorSite& site, uint32_t result) noexcept {
  return Add(Error(site, kSystemErrorCode, u"", {{kSystemCodeField, uint64_t{result}}}));
}

Error& Error::AddHResult(uint32_t result) noexcept {
  return AddSystemCode(ErrorSite(), result);
}

Error& Error::AddNTStatus(uint32_t status) noexcept {
  return AddSystemCode(ErrorSite(), status | platform::kNtStatusFacilityBit);
}

Error& Error::AddWindowsError(uint32_t code) noexcept {
  return AddWindowsErrorAt(ErrorSite(), code);
}

Error& Error::AddWindowsErrorAt(const ErrorSite& site, uint32_t code) noexcept {
  return AddSystemCode(site, StoredWindowsCode(code));
}

Error Error::GetSubError() const {
  return Share(node_ != nullptr ? node_->next : nullptr);
}

Error Error::FindCode(ErrorCode code) const {
  Node* node = node_;
  while (node != nullptr && node->code != code.value) {
    node = node->next;
  }
  return Share(node);
}

std::optional<uint32_t> Error::SystemCode() const {
  const Error system = FindCode(kSystemErrorCode);
  if (!system) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(system.GetNumericParameter(kSystemCodeField));
}

bool Error::IsWindowsError(uint32_t code) const {
  return SystemCode() == StoredWindowsCode(code);
}

ErrorSite Error::Site() const {
  return node_ != nullptr ? node_->site : ErrorSite::None();
}

std::u16string Error::Message() const {
  if (node_ == nullptr) {
    return {};
  }
  if (node_->code != kSystemErrorCode) {
    return std::u16string(node_->wideText) + Widen(node_->narrowText);
  }
  std::u16string text =
      platform::SystemMessage(static_cast<uint32_t>(GetNumericParameter(kSystemCodeField)));
  std::erase(text, u'\r');
  if (text.ends_with(u'\n')) {
    text.pop_back();
  }
  if (text.ends_with(u'.') && text.find(u'\n') == text.npos) {
    text.pop_back();
  }
  return text;
}

uint64_t Error::GetNumericParameter(std::string_view name) const {
  const ErrorField* field = Node::Find(node_, name);
  return field != nullptr ? field->number : 0;
}

std::string_view Error::GetStringParameter(std::string_view name) const {
  if (name == kModuleField) {
    return GetModuleParameter();
  }
  const ErrorField* field = Node::Find(node_, name);
  return field != nullptr ? field->narrow : std::string_view();
}

std::u16string_view Error::GetWideStringParameter(std::string_view name) const {
  const ErrorField* field = Node::Find(node_, name);
  return field != nullptr ? field->wide : std::u16string_view();
}

std::string Error::GetParameterNames() const {
  std::string names;
  if (node_ != nullptr) {
    for (const ErrorField& field : node_->fields) {
      names.append(field.name).append(",");
    }
  }
  return names.append(kModuleField);
}

namespace {

void AppendIndented(std::u16string& text, std::u16string_view value) {
  for (const char16_t unit : value) {
    text += unit;
    if (unit == u'\n') {
      text += u"| ";
    }
  }
}

void AppendDetail(std::u16string& text, std::u16string_view label, std::u16string_view value) {
  text.append(u"\n| ").append(label).append(u": ");
  AppendIndented(text, value);
}

void AppendSite(std::u16string& text, const ErrorSite& site) {
  AppendDetail(text, IdentityFunction(u"line"), FormatHex(site.LocationId()));
  if (!site.File().empty()) {
    AppendDetail(text, IdentityFunction(u"file"),
                 Widen(site.File()) + u":" + FormatDecimal(site.Line()));
  }
  if (!site.Function().empty()) {
    AppendDetail(text, IdentityFunction(u"function"), Widen(site.Function()));
  }
}

std::u16string FieldText(const ErrorField& field) {
  if (field.kind == ErrorField::Kind::Number) {
    return FormatHex(field.number);
  }
  return std::u16string(field.wide) + Utf8ToUtf16(field.narrow);
}

}  // namespace

std::u16string Error::GetText() const {
  if (node_ == nullptr) {
    return std::u16string(IdentityFunction(u"Success"));
  }
  std::u16string text;
  for (Error link = *this; link; link = link.GetSubError()) {
    if (text.empty()) {
      text = IdentityFunction(u"Error");
    } else {
      text.append(u"\n|\n| ").append(IdentityFunction(u"error"));
    }
    text.append(u" ").append(FormatHex(link.Code()));
    if (const std::u16string message = link.Message(); !message.empty()) {
      text += u": ";
      AppendIndented(text, message);
    }
    AppendSite(text, link.Site());
    for (const ErrorField& field : link.node_->fields) {
      AppendDetail(text, Widen(field.name), FieldText(field));
    }
    AppendDetail(text, Widen(kModuleField), Widen(GetModuleParameter()));
  }
  return text;
}

}  // namespace Common
