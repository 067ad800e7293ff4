#include "support/windows/import_patch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace {

template <typename T>
T* At(HMODULE module, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(module) + offset);
}

// A module may import one name through several descriptors.
std::vector<void**> FindSlots(HMODULE module, const char* name) {
  const auto* headers = At<IMAGE_NT_HEADERS>(module, At<IMAGE_DOS_HEADER>(module, 0)->e_lfanew);
  const auto& directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<void**> slots;
  for (auto* library = At<IMAGE_IMPORT_DESCRIPTOR>(module, directory.VirtualAddress);
       library->Name != 0; ++library) {
    auto* slot = At<void*>(module, library->FirstThunk);
    for (auto* entry = At<IMAGE_THUNK_DATA>(module, library->OriginalFirstThunk);
         entry->u1.AddressOfData != 0; ++entry, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(entry->u1.Ordinal)) {
        continue;
      }
      const size_t text = entry->u1.AddressOfData + offsetof(IMAGE_IMPORT_BY_NAME, Name);
      if (std::strcmp(At<char>(module, text), name) == 0) {
        slots.push_back(slot);
      }
    }
  }
  return slots;
}

void Store(const std::vector<void**>& slots, void* function) {
  for (void** slot : slots) {
    DWORD protection = 0;
    VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &protection);
    InterlockedExchangePointer(slot, function);
    VirtualProtect(slot, sizeof(*slot), protection, &protection);
  }
}

std::mutex exportPatchesLock;
std::vector<const ExportPatch*> exportPatches;

}  // namespace

ImportPatch::ImportPatch(const char* name, void* replacement, HMODULE module)
    : slots_(FindSlots(module != nullptr ? module : GetModuleHandleW(nullptr), name)) {
  if (slots_.empty()) {
    throw std::runtime_error(std::string("The module does not import ") + name);
  }
  original_ = *slots_.front();
  Store(slots_, replacement);
}

ImportPatch::~ImportPatch() {
  Store(slots_, original_);
}

ExportPatch::ExportPatch(const char* name, void* replacement, HMODULE module)
    : name_(name),
      replacement_(replacement),
      lookup_("GetProcAddress", reinterpret_cast<void*>(&Lookup), module) {
  const std::lock_guard lock(exportPatchesLock);
  exportPatches.push_back(this);
}

ExportPatch::~ExportPatch() {
  const std::lock_guard lock(exportPatchesLock);
  std::erase(exportPatches, this);
}

FARPROC WINAPI ExportPatch::Lookup(HMODULE library, LPCSTR name) {
  std::unique_lock lock(exportPatchesLock);
  if (!IS_INTRESOURCE(name)) {
    for (auto patch = exportPatches.rbegin(); patch != exportPatches.rend(); ++patch) {
      if (std::strcmp((*patch)->name_, name) == 0) {
        return reinterpret_cast<FARPROC>((*patch)->replacement_);
      }
    }
  }
  // Only the outermost patch knows the real function.
  auto* real = reinterpret_cast<decltype(&Lookup)>(exportPatches.front()->lookup_.Original());
  lock.unlock();
  return real(library, name);
}
