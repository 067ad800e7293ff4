#include "file/windows/host_fixture.h"
#include "file/windows/requests/change_counter.h"
#include "file/windows/shell_item.h"

namespace {

// Replaces one operation of all COM objects of a class while it lives.
class MethodPatch {
 public:
  MethodPatch(IUnknown* object, size_t slot, void* replacement)
      : slot_(*reinterpret_cast<void***>(object) + slot), original_(Exchange(replacement)) {}
  ~MethodPatch() { Exchange(original_); }

 private:
  void* Exchange(void* function) {
    DWORD protection = 0;
    VirtualProtect(slot_, sizeof(*slot_), PAGE_EXECUTE_READWRITE, &protection);
    function = std::exchange(*slot_, function);
    VirtualProtect(slot_, sizeof(*slot_), protection, &protection);
    return function;
  }

  void** slot_;
  void* original_;
};

constexpr size_t kEnumObjectsSlot = 4;
constexpr size_t kBindToObjectSlot = 5;
constexpr size_t kGetDetailsExSlot = 17;

class Shell : public HostFolderTest {
 protected:
  static IdList ListOf(i_dir& dir, std::u16string_view name) {
    return IdList::FromBytes(dir.GetIdList(dir.GetIterator(name)->GetIdentifier().get(), false));
  }

  const std::u16string path_ = folder_.DrivePath() + u"\\";
  const std::unique_ptr<i_dir> desktop_ = CreateShellRootDir();
  const std::unique_ptr<i_dir> shell_ = desktop_->OpenDir(path_);
};

TEST_F(Shell, ListsWhatTheFileSystemHolds) {
  EXPECT_TRUE(ListNames(*shell_).empty());
  Run("mkdir -p sub/deeper && touch a.txt .hidden 日本");
  EXPECT_EQ(ListNames(*shell_), ListNames(*dir_));
  EXPECT_EQ(ListNames(*shell_->OpenRioDir()), ListNames(*dir_));
  EXPECT_EQ(shell_->GetIterator(u"a.txt")->SubfolderHint(), Subfolders::NotAFolder);
  EXPECT_FALSE(shell_->OpenI(u"a.txt", false));
  EXPECT_CODE(shell_->GetError(), FileError::NotSupported);
  EXPECT_FALSE(shell_->OpenDir(u"missing"));
  EXPECT_EQ(shell_->GetError().GetWideStringParameter("filename"), u"missing");

  const auto entry = shell_->GetIterator(shell_->GetIterator(u"sub")->GetIdentifier().get());
  EXPECT_EQ(entry->FileType(), EntryKind::Directory);
  EXPECT_EQ(entry->SubfolderHint(), Subfolders::Present);
  const auto sub = shell_->OpenDir(entry.get());
  EXPECT_EQ(sub->GetPath(), path_ + u"sub\\");
  EXPECT_EQ(sub->GetSelfIterator()->FileName(), u"sub");
  EXPECT_EQ(shell_->CompareDir(shell_->OpenDir(u"sub/deeper").get()), DirRelation::Inside);
  EXPECT_EQ(shell_->CompareDir(sub->OpenDir(u"..").get()), DirRelation::Same);
  EXPECT_EQ(sub->CompareDir(shell_.get()), DirRelation::Outside);
  EXPECT_EQ(shell_->CompareDir(dir_.get()), DirRelation::Outside);
  const LocatedEntry located = desktop_->OpenParentByIdList(sub->GetIdList(nullptr, false));
  EXPECT_EQ(located.dir->GetPath(), path_);
  EXPECT_EQ(shell_->CompareIdentifiers(located.identifier.get(), entry->GetIdentifier().get()), 0);

  const the_identifier foreign(u"sub", FromHex("ff7f00"));
  EXPECT_FALSE(shell_->OpenDir(&foreign));
  EXPECT_CODE(shell_->GetError(), FileError::Open);
}

TEST_F(Shell, VirtualFoldersHaveNoPathAndLieOnTheDesktop) {
  for (const SpecialDir id : {SpecialDir::Computer, SpecialDir::Network}) {
    const auto folder = desktop_->OpenSpecialDir(id);
    ASSERT_OK(desktop_->GetError());
    EXPECT_EQ(folder->GetPath(), u"");
    EXPECT_FALSE(folder->OpenRioDir());
    EXPECT_EQ(desktop_->CompareDir(folder->OpenDir(u"..")->OpenDir(u"..").get()),
              DirRelation::Same);
    // The parent of an item that lies on the desktop is the desktop itself.
    const auto self = folder->GetSelfIterator();
    ASSERT_OK(folder->GetError());
    EXPECT_FALSE(self->FileName().empty());
    const LocatedEntry located = desktop_->OpenParentByIdList(folder->GetIdList(nullptr, false));
    ASSERT_OK(desktop_->GetError());
    EXPECT_EQ(desktop_->CompareDir(located.dir.get()), DirRelation::Same);
    EXPECT_EQ(ListNames(*located.dir), ListNames(*desktop_));
    EXPECT_EQ(located.dir->GetIterator(located.identifier.get())->FileName(), self->FileName());
  }
  EXPECT_EQ(desktop_->GetIterator(ShellClass::kComputer)->FileType(), EntryKind::Computer);
  EXPECT_EQ(desktop_->OpenSpecialDir(SpecialDir::Computer)->GetSelfIterator()->FileType(),
            EntryKind::Computer);
  EXPECT_EQ(FolderKindFromParsingName(u"::{208d2c60-3aea-1069-a2d7-08002b30309d}"),
            EntryKind::Network);
  EXPECT_EQ(desktop_->OpenDir(u"C:\\")->GetSelfIterator()->FileType(), EntryKind::FixedDrive);
  EXPECT_EQ(FolderKindFromParsingName(uR"(\\srv)"), EntryKind::NetworkServer);
  EXPECT_EQ(FolderKindFromParsingName(uR"(\\srv\share)"), EntryKind::NetworkShare);
  EXPECT_EQ(FolderKindFromParsingName(uR"(\\srv\share\dir)"), EntryKind::Directory);
}

TEST_F(Shell, AParentThatCannotBeOpenedGivesTheShellsReason) {
  dir_->CreateDir(u"sub");
  const auto sub = shell_->OpenDir(u"sub");
  const auto refuse =
      +[](void*, LPCITEMIDLIST, IBindCtx*, REFIID, void**) { return E_ACCESSDENIED; };
  const MethodPatch patch(desktop_->GetShellFolder(), kBindToObjectSlot,
                          reinterpret_cast<void*>(refuse));
  EXPECT_FALSE(sub->OpenDir(u".."));
  EXPECT_CODE(sub->GetError(), FileError::AccessDenied);
  EXPECT_EQ(sub->GetError().GetSubError().GetNumericParameter("code"), 0x80070005);
}

TEST_F(Shell, CredentialsGoWhereTheyCanBeUsed) {
  SetPasswordRequest request;
  request.password = u"secret";
  // A virtual folder has no directory to give them to.
  EXPECT_OK(Send(*desktop_->OpenSpecialDir(SpecialDir::Computer), request));

  // With the path they are for, the computer takes them.
  request.path = path_;
  const Common::Error direct = Send(*CreateRootDir(), request);
  EXPECT_EQ(Send(*desktop_->OpenSpecialDir(SpecialDir::Computer), request).Code(), direct.Code());
}

TEST_F(Shell, OnlyTheFolderOfAllUsersIsGuessedWhenTheShellCannotTell) {
  for (const auto& [id, variable] : {std::pair(SpecialDir::ProgramData, L"ProgramData"),
                                     {SpecialDir::RoamingAppData, L"APPDATA"},
                                     {SpecialDir::LocalAppData, L"LOCALAPPDATA"}}) {
    EXPECT_EQ(dir_->OpenSpecialDir(id)->GetPath(),
              AsUtf16(_wgetenv(variable)) + std::u16string(u"\\"));
  }

  dir_->CreateDir(u"All Users");
  static const Bytes strings = FromHex("0000 0100 7800 0000 0200 4100 4400");
  PATCH_IMPORT(SHGetFolderPathW, [](auto...) { return E_ACCESSDENIED; });
  PATCH_IMPORT(ExpandEnvironmentStringsW, [&](auto, LPCWSTR, LPWSTR text, DWORD) {
    return lstrlenW(lstrcpyW(text, AsWide(path_ + u"user\\"))) + 1;
  });
  PATCH_IMPORT(FindResourceExW, [](auto...) { return reinterpret_cast<HRSRC>(1); });
  PATCH_IMPORT(LoadResource, [](auto...) { return const_cast<uint8_t*>(strings.data()); });
  PATCH_IMPORT(SizeofResource, [](auto...) { return strings.size(); });
  EXPECT_FALSE(dir_->OpenSpecialDir(SpecialDir::RoamingAppData));
  EXPECT_CODE(dir_->GetError(), FileError::Open);
  const auto guessed = dir_->OpenSpecialDir(SpecialDir::CommonAppData);
  ASSERT_OK(dir_->GetError());
  EXPECT_EQ(guessed->GetPath(), path_ + u"All Users\\AD\\");
}

TEST_F(Shell, ALinkLeadsToItsTarget) {
  Run("mkdir sub && touch sub/target");
  ShellPtr<IShellLinkW> link;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             link.PutVoid()),
            S_OK);
  link->SetPath(AsWide(path_ + u"sub\\target"));
  link.Query<IPersistFile>(IID_IPersistFile)->Save(AsWide(path_ + u"link.lnk"), TRUE);

  const auto entry = shell_->GetIterator(u"link.lnk");
  EXPECT_EQ(entry->FileType(), EntryKind::ShellLink);
  for (const uint32_t flags : {0u, i_dir::kSearchMovedTarget}) {
    const LocatedEntry target = shell_->ResolveSymLinks(entry->GetIdentifier().get(), flags);
    ASSERT_OK(shell_->GetError());
    EXPECT_EQ(target.dir->GetPath(), path_ + u"sub\\");
    EXPECT_EQ(target.dir->GetIterator(target.identifier.get())->FileName(), u"target");
  }
  const auto plain = shell_->GetIterator(u"sub")->GetIdentifier();
  EXPECT_EQ(shell_->ResolveSymLinks(plain.get(), 0).dir->GetPath(), path_);
}

TEST_F(Shell, DetailsComeOnlyFromCompleteFindData) {
  Put("f");
  static ULONG size;
  const auto details = +[](void*, LPCITEMIDLIST, const SHCOLUMNID* column, VARIANT* value) {
    if (column->pid != 0) {
      value->vt = VT_UI8;
      value->ullVal = 5 * kGiB;
    } else {
      value->vt = VT_ARRAY | VT_UI1;
      value->parray = SafeArrayCreateVector(VT_UI1, 0, size);
      auto* data = static_cast<WIN32_FIND_DATAW*>(value->parray->pvData);
      data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
      data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    }
    return S_OK;
  };
  const MethodPatch patch(shell_->GetShellFolder(), kGetDetailsExSlot,
                          reinterpret_cast<void*>(details));
  size = sizeof(WIN32_FIND_DATAW);
  EXPECT_EQ(shell_->GetIterator()->Size(), 5 * kGiB);
  EXPECT_EQ(shell_->GetIterator()->FileType(), EntryKind::FileSymLink);
  --size;
  EXPECT_EQ(shell_->GetIterator()->Size(), 0u);
}

TEST_F(Shell, ACrashInsideTheShellIsAFailureOfTheCall) {
  const auto crash =
      +[](void*, HWND noWindow) { return *reinterpret_cast<volatile int*>(noWindow); };
  const MethodPatch patch(shell_->GetShellFolder(), kEnumObjectsSlot,
                          reinterpret_cast<void*>(crash));
  EXPECT_FALSE(shell_->GetIterator());
  EXPECT_EQ(shell_->GetError().GetSubError().GetNumericParameter("code"), 0xC0000005);
  EXPECT_TRUE(
      FAILED(ShellGuard([] { return RaiseException(RPC_S_CALL_FAILED, 0, 0, nullptr), S_OK; })));
}

TEST_F(Shell, AChangeIsDeliveredOnceUntilTheFolderIsRearmed) {
  Run("mkdir watched other && touch watched/f");
  const auto watched = shell_->OpenDir(u"watched");
  const auto other = shell_->OpenDir(u"other");
  const auto callback = std::make_shared<ChangeCounter>(
      [&](i_dir& changed) { EXPECT_EQ(changed.GetPath(), path_ + u"watched\\"); });
  const auto witness =
      std::make_shared<ChangeCounter>([](i_dir& changed) { changed.RearmNotification(); });
  // Wine tells of the items of a folder only when the whole tree is watched.
  PATCH_IMPORT(SHChangeNotifyRegister, [](auto real, HWND window, int sources, LONG events,
                                          UINT message, int, const SHChangeNotifyEntry* entry) {
    const SHChangeNotifyEntry tree{entry->pidl, TRUE};
    return real(window, sources, events, message, 1, &tree);
  });
  watched->EnableNotification(callback);
  ASSERT_OK(watched->GetError());
  other->EnableNotification(witness);

  // Messages arrive in order, so the witness tells when the event has been handled.
  const auto callsAfter = [&](LONG event, const IdList& item) {
    const int seen = witness->count;
    SHChangeNotify(event, SHCNF_IDLIST, item.Get(), nullptr);
    SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_IDLIST, ListOf(*shell_, u"other").Get(), nullptr);
    EXPECT_TRUE(witness->Reaches(seen + 1));
    return callback->count.load();
  };
  const IdList file = ListOf(*watched, u"f");
  EXPECT_EQ(callsAfter(SHCNE_ATTRIBUTES, file), 0);
  EXPECT_EQ(callsAfter(SHCNE_UPDATEDIR, file.Parent()), 1);
  EXPECT_EQ(callsAfter(SHCNE_CREATE, file), 1);
  watched->RearmNotification();
  EXPECT_EQ(callsAfter(SHCNE_DELETE, file), 2);
  watched->RearmNotification();
  watched->EnableNotification(nullptr);
  EXPECT_EQ(callsAfter(SHCNE_DELETE, file), 2);
  EXPECT_EQ(callback.use_count(), 1);
}

// The proxy starts once in a process, so this looks at its start in a process of its own.
TEST(ShellProxy, KeepsTheCodeOfItsThreadLoaded) {
  const auto startProxy = [] {
    DWORD flags = 0;
    HMODULE pinned = nullptr;
    PATCH_IMPORT(GetModuleHandleExA, [&](auto real, DWORD asked, LPCSTR name, HMODULE* module) {
      const BOOL found = real(asked, name, module);
      flags |= asked;
      pinned = found ? *module : nullptr;
      return found;
    });
    const auto desktop = CreateShellRootDir();
    desktop->EnableNotification(std::make_shared<ChangeCounter>());
    const bool started = !desktop->GetError();
    const bool askedToPin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
    const HMODULE kept = pinned;
    WNDCLASSEXA proxy{sizeof(proxy)};
    HMODULE code = nullptr;
    const bool ok = started && askedToPin &&
                    GetClassInfoExA(GetModuleHandleA(nullptr), "ShellNotificationProxy", &proxy) &&
                    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       reinterpret_cast<LPCSTR>(proxy.lpfnWndProc), &code) &&
                    kept == code;
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(startProxy(), testing::ExitedWithCode(0), "");
}

}  // namespace
