#include "file/dir.h"

struct the_identifier::Block {
  std::u16string name;
  Bytes extra;
};

the_identifier::the_identifier(std::u16string_view name, ConstByteSpan extra) {
  if (name.empty() && extra.empty()) {
    return;
  }
  try {
    block_ = std::make_shared<Block>(Block{std::u16string(name), {extra.begin(), extra.end()}});
  } catch (const std::bad_alloc&) {
    // No block is the empty identifier.
  }
}

std::unique_ptr<file_identifier> the_identifier::Clone() const {
  return std::make_unique<the_identifier>(*this);
}

std::u16string_view the_identifier::Name() const {
  return block_ ? std::u16string_view(block_->name) : u"";
}

ConstByteSpan the_identifier::Extra() const {
  return block_ ? block_->extra : ConstByteSpan();
}

std::unique_ptr<rio_dir> i_dir::OpenRioDir() {
  return nullptr;
}

std::unique_ptr<i_dir> i_dir::OpenReadSpecialDir(SpecialDir) {
  SetError(FileError::NotSupported);
  return nullptr;
}

std::optional<std::u16string_view> i_dir::GetPath() {
  return std::nullopt;
}

EntryKind i_dir::GetDriveKind() {
  return EntryKind::UnknownDrive;
}

DriveSize i_dir::GetDriveSize() {
  SetError(FileError::NotSupported);
  return {};
}

std::u16string i_dir::GetVolumeLabel() {
  SetError(FileError::NotSupported);
  return {};
}

bool i_dir::IsSeparator(char16_t unit) {
  return unit == u'/' || unit == u'\\';
}

char16_t i_dir::GetSeparator() {
  return u'\\';
}

bool i_dir::IsHostDir() {
  return false;
}

void i_dir::EnableNotification(std::shared_ptr<dir_change_callback>) {
  SetError(FileError::NotSupported);
}

void i_dir::RearmNotification() {}

LocatedEntry i_dir::ResolveSymLinks(const file_identifier* entry, uint32_t) {
  return Attempt([&] {
    LocatedEntry located{OpenDir(u"."), nullptr};
    if (located.dir && entry != nullptr) {
      located.identifier = entry->Clone();
    }
    return located;
  });
}

ShellIdList i_dir::GetIdList(const file_identifier*, bool) {
  return {};
}

LocatedEntry i_dir::OpenParentByIdList(ConstByteSpan) {
  return {};
}

IShellFolder* i_dir::GetShellFolder() {
  return nullptr;
}

void o_dir::CreateHardLink(std::u16string_view, std::u16string_view) {
  SetError(FileError::NotSupported);
}

void o_dir::CreateSymLink(std::u16string_view, std::u16string_view) {
  SetError(FileError::NotSupported);
}

void o_dir::SetAccessRights(std::u16string_view, SecurityAttributesSource*) {
  SetError(FileError::NotSupported);
}

void o_dir::SetDOSAttributes(std::u16string_view, uint32_t) {
  SetError(FileError::NotSupported);
}

void o_dir::SetUnixPermissions(std::u16string_view, uint32_t) {
  SetError(FileError::NotSupported);
}

void o_dir::SetUnixOwner(std::u16string_view, uint32_t, uint32_t) {
  SetError(FileError::NotSupported);
}

void o_dir::CreateDeviceNode(std::u16string_view, EntryKind, uint32_t, int32_t, int32_t) {
  SetError(FileError::NotSupported);
}

std::unique_ptr<ro_file> o_dir::Create(std::u16string_view name, bool share,
                                       SecurityAttributesSource* security) {
  return CreateWriteFile(name, share, security);
}

std::unique_ptr<ro_dir> o_dir::OpenDir(std::u16string_view name) {
  return OpenWriteDir(name);
}

std::unique_ptr<ro_dir> o_dir::OpenDirByPath(std::u16string_view& path) {
  return OpenWriteDirByPath(path);
}

std::optional<std::u16string_view> rio_dir::NameOf(const file_identifier* entry,
                                                   const Common::ErrorSite& site) {
  if (entry == nullptr) {
    SetError(FileError::Open, site);
    return std::nullopt;
  }
  return entry->Name();
}

std::optional<std::u16string_view> rio_dir::NameOf(iterator* entry, const Common::ErrorSite& site) {
  if (entry == nullptr || entry->HasError()) {
    SetError(FileError::Open, site);
    return std::nullopt;
  }
  return entry->FileName();
}

std::unique_ptr<ri_file> rio_dir::OpenI(const file_identifier* entry, bool share) {
  const auto name = NameOf(entry);
  return name ? OpenI(*name, share) : nullptr;
}

std::unique_ptr<ri_file> rio_dir::OpenI(iterator* entry, bool share) {
  const auto name = NameOf(entry);
  return name ? OpenI(*name, share) : nullptr;
}

std::unique_ptr<ro_file> rio_dir::OpenO(const file_identifier* entry, bool share) {
  const auto name = NameOf(entry);
  return name ? OpenO(*name, share) : nullptr;
}

std::unique_ptr<ro_file> rio_dir::OpenO(iterator* entry, bool share) {
  const auto name = NameOf(entry);
  return name ? OpenO(*name, share) : nullptr;
}

std::unique_ptr<rio_file> rio_dir::OpenIO(const file_identifier* entry, bool share) {
  const auto name = NameOf(entry);
  return name ? OpenIO(*name, share) : nullptr;
}

std::unique_ptr<rio_file> rio_dir::OpenIO(iterator* entry, bool share) {
  const auto name = NameOf(entry);
  return name ? OpenIO(*name, share) : nullptr;
}

std::unique_ptr<rio_dir> rio_dir::OpenDir(const file_identifier* entry) {
  const auto name = NameOf(entry);
  return name ? OpenDir(*name) : nullptr;
}

std::unique_ptr<rio_dir> rio_dir::OpenDir(iterator* entry) {
  const auto name = NameOf(entry);
  return name ? OpenDir(*name) : nullptr;
}

std::unique_ptr<i_dir::iterator> rio_dir::GetIterator(const file_identifier* entry) {
  const auto name = NameOf(entry);
  return name ? GetIterator(*name) : nullptr;
}

std::unique_ptr<rio_dir> rio_dir::OpenSpecialDir(SpecialDir) {
  SetError(FileError::NotSupported);
  return nullptr;
}

std::unique_ptr<rio_dir> rio_dir::OpenRioDir() {
  return OpenDir(u".");
}

std::unique_ptr<i_dir> rio_dir::OpenReadDir(const file_identifier* entry) {
  return OpenDir(entry);
}

std::unique_ptr<i_dir> rio_dir::OpenReadDir(iterator* entry) {
  return OpenDir(entry);
}

std::unique_ptr<i_dir> rio_dir::OpenReadDir(std::u16string_view name) {
  return OpenDir(name);
}

std::unique_ptr<i_dir> rio_dir::OpenReadDirByPath(std::u16string_view& path) {
  return OpenDirByPath(path);
}

std::unique_ptr<i_dir> rio_dir::OpenReadSpecialDir(SpecialDir id) {
  return OpenSpecialDir(id);
}

std::unique_ptr<ro_file> rio_dir::CreateWriteFile(std::u16string_view name, bool share,
                                                  SecurityAttributesSource* security) {
  return Create(name, share, security);
}

std::unique_ptr<ro_dir> rio_dir::OpenWriteDir(std::u16string_view name) {
  return OpenDir(name);
}

std::unique_ptr<ro_dir> rio_dir::OpenWriteDirByPath(std::u16string_view& path) {
  return OpenDirByPath(path);
}
