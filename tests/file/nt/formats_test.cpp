#include "file/nt/directory_batch.h"
#include "file/nt/long_path.h"
#include "file/nt/reparse.h"
#include "file/nt/security_list.h"
#include "support/expect.h"

namespace {

TEST(LongPaths, EveryFormOfAPathHasItsLongAndNativeName) {
  const struct {
    std::u16string_view path, longPath, nativeName;
    bool network, share, volume;
  } cases[] = {
      {uR"(D:\x)", uR"(\\?\D:\x)", uR"(\??\D:\x)", false, false, false},
      {uR"(D:)", uR"(\\?\D:)", uR"(\??\D:)", false, false, true},
      {uR"(\\?\D:\x)", uR"(\\?\D:\x)", uR"(\??\D:\x)", false, false, false},
      {uR"(\\srv\sh)", uR"(\\?\UNC\srv\sh)", uR"(\??\UNC\srv\sh)", true, true, false},
      {uR"(\\?\UNC\srv\sh\f)", uR"(\\?\UNC\srv\sh\f)", uR"(\??\UNC\srv\sh\f)", true, false, false},
      {uR"(\\?\Volume{1})", uR"(\\?\Volume{1})", uR"(\??\Volume{1})", false, false, true},
      {uR"(\\?\GlobalRoot\Device\V3)", uR"(\\?\GlobalRoot\Device\V3)",
       uR"(\??\GlobalRoot\Device\V3)", false, false, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(Utf16ToUtf8(test.path));
    EXPECT_EQ(AddLongPathPrefix(test.path), test.longPath);
    EXPECT_EQ(MakeNtObjectName(test.path), test.nativeName);
    EXPECT_EQ(IsNetworkPath(test.path), test.network);
    EXPECT_EQ(IsSharePath(test.longPath), test.share);
    EXPECT_EQ(NamesVolume(test.longPath), test.volume);
  }
  EXPECT_EQ(MakeNtObjectName(uR"(\Device\V3\x)"), uR"(\Device\V3\x)");
  EXPECT_EQ(GetVolumeRootName(uR"(\\?\GLOBALROOT\device\V3\)"), u"V3");
  EXPECT_FALSE(GetVolumeRootName(uR"(\\?\GLOBALROOT\Device\V3\x\)"));
}

TEST(ReparsePoints, AJunctionStoresBothNamesOfItsTarget) {
  EXPECT_EQ(MakeJunctionData(u"D:\\"),
            FromHex("030000a0 2000 0000 0000 0e00 1000 0600"
                    "5c003f003f005c0044003a005c00 0000 44003a005c00 0000"));
  EXPECT_EQ(ParseLinkTarget(*MakeJunctionData(uR"(C:\a\b\)")), uR"(C:\a\b)");
  EXPECT_EQ(ParseLinkTarget(*MakeJunctionData(uR"(\\srv\sh\)")), uR"(\\?\UNC\srv\sh)");
  EXPECT_EQ(NtObjectNameToPath(uR"(\??\D:)"), u"D:\\");
  EXPECT_FALSE(MakeJunctionData(u"C:\\" + std::u16string(4090, u'x') + u"\\"));

  for (const auto* broken : {
           "030000a0 0a00 0000 0000 0400 0000 0000 5c00",  // The name runs past the data.
           "030000a0 0a00 0000 0000 0200 0000 0000 5c00",  // Not a native name.
           "13000080 0a00 0000 0000 0000 0000 0000",       // Not a link.
           "0c0000a0 0a00 0000 0000 0000 0000 0000",       // No flags.
       }) {
    EXPECT_THROWS_CODE(ParseLinkTarget(FromHex(broken)), FileError::Open);
  }
}

TEST(ReparsePoints, TheTagDecidesTheKindUnlessTheEntryIsOffline) {
  const struct {
    uint32_t attributes, tag;
    EntryKind kind;
  } cases[] = {
      {0x020, 0xA000000C, EntryKind::File},
      {0x420, 0xA000000C, EntryKind::FileSymLink},
      {0x410, 0xA000000C, EntryKind::DirectorySymLink},
      {0x410, 0xA0000003, EntryKind::Junction},
      {0x400, 0xA0000003, EntryKind::File},
      {0x410, 0x80000013, EntryKind::Directory},
      {0x410, 0x80000009, EntryKind::ClusterSharedVolume},
      {0x1410, 0xA0000003, EntryKind::Directory},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(EntryKindFromAttributes(test.attributes, test.tag), test.kind);
  }
}

TEST(DirectoryBatches, NothingIsReadBeyondTheBytesReturned) {
  const auto take = [](uint32_t nextOffset, uint32_t nameSize, uint8_t shortNameSize) {
    DirectoryEntryHeader header{};
    header.nextOffset = nextOffset;
    header.nameSize = nameSize;
    header.shortNameSize = shortNameSize;
    Bytes bytes(sizeof(header) + 10);
    CopyBytes(bytes, AsBytes(header));
    ConstByteSpan batch = bytes;
    return ErrorThrownBy([&] { TakeDirectoryEntry(batch, DirectoryInformation::Names); });
  };
  EXPECT_OK(take(0, 10, 24));
  EXPECT_CODE(take(0, 12, 0), FileError::Read);
  EXPECT_CODE(take(0, 2, 26), FileError::Read);
  EXPECT_CODE(take(8, 2, 0), FileError::Read);
  EXPECT_CODE(take(104, 2, 0), FileError::Read);
}

TEST(SecurityLists, HoldFourCountedParts) {
  const Bytes buffer = FromHex("01000000 da 00000000 02000000 0102 00000000");
  const auto list = SecurityDescriptorList::Deserialize(buffer);
  EXPECT_EQ(list.parts[2].kind, SecurityDescriptorList::Kind::Owner);
  EXPECT_EQ(list.parts[2].descriptor, (Bytes{1, 2}));
  EXPECT_EQ(list.Serialize(), buffer);
  for (size_t size = 0; size < buffer.size(); ++size) {
    EXPECT_THROWS_CODE(SecurityDescriptorList::Deserialize(ConstByteSpan(buffer).first(size)),
                       FileError::Corrupted);
  }
}

}  // namespace
