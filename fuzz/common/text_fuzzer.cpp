// The text decoders and the path rules.
#include <cassert>

#include "common/bytes.h"
#include "common/text.h"
#include "file/windows_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = AsText({data, size});
  std::u16string text;
  std::u16string again;

  DecodeBocu1(text, input);
  assert(DecodeBocu1(again, EncodeBocu1(text)) && again == UpToNul<char16_t>(text));

  Utf8ToUtf16(text, input);
  assert(Utf8ToUtf16(again, Utf16ToUtf8(text)) && again == UpToNul<char16_t>(text));

  // The native build's code page maps every byte to a unit of its own.
  std::string oem;
  assert(OemToUnicode(again, input) && UnicodeToOem(oem, again) && oem == UpToNul(input));

  for (const std::u16string_view base : {u"", u"D:\\data\\", uR"(\\srv\share\)", uR"(\\?\x\y\)"}) {
    std::u16string path;
    if (CombinePath(base, path, text, /*allowStreams=*/true) && !path.empty()) {
      assert(path.ends_with(u'\\') && path.find(u"\\..\\") == path.npos);
    }
  }
  return 0;
}
