// Short names under OEM code pages other than the machine's.

#include "fat_volume.h"
// windows.h goes last: it has macros with the names of directory operations.
#include "support/windows/import_patch.h"

namespace {

// Creates a file under a code page and answers the short name that the volume then holds.
std::string StoredShortName(UINT codePage, const std::string& name) {
  const auto chosen = [&](auto real, UINT page, auto... arguments) {
    return real(page == CP_OEMCP ? codePage : page, arguments...);
  };
  FatVolume volume(kFat12);
  uint64_t position = 0;
  {
    PATCH_IMPORT(WideCharToMultiByte, chosen);
    PATCH_IMPORT(MultiByteToWideChar, chosen);
    WriteVolumeFile(*volume.Mount(), name, {});
    EXPECT_EQ(Differences(ReadTree(*volume.Mount()), {{name, {}}}), "");
    position = volume.Mount()->GetIterator()->InodeId();
  }
  return std::string(AsText(volume.Peek<fat::ShortName>(position)));
}

TEST(FatCodePages, AFirstByteThatMeansDeletedIsEscaped) {
  EXPECT_EQ(StoredShortName(850, "Õ.txt"), "\x05       TXT");
}

TEST(FatCodePages, ATwoByteCharacterIsNeverSplit) {
  EXPECT_EQ(StoredShortName(932, "aあいうえ.あい"), "A\x82\xA0\x82\xA2~1 \x82\xA0 ");
}

}  // namespace
