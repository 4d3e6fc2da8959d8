// SPDX-License-Identifier: GPL-2.0-or-later
// Other programs' files loaded as data, for their resources: LoadLibraryExW with
// LOAD_LIBRARY_AS_DATAFILE, LoadStringW, FindResourceW, FreeLibrary.
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/posix/gui/pe_resources.h"
#include "platform/posix/utf16_text.h"
#include "platform/win_gui.h"

namespace {

// Bigger files are no screen savers worth reading whole.
constexpr std::streamoff FileLimit = 64 << 20;

// Allocated by LoadLibraryExW and freed by FreeLibrary; the module handle is simply its address.
// It holds a copy of the whole file, so later lookups never go back to the disk.
struct ModuleObject {
  posix::gui::PeResources Resources;
};

ModuleObject* ModuleOf(HMODULE module) { return static_cast<ModuleObject*>(module); }

// A resource name is a number when the pointer's value is below 65536, so it must not be
// dereferenced. Null counts as number 0.
bool IsNumber(LPCWSTR name) { return (reinterpret_cast<uintptr_t>(name) >> 16) == 0; }
uint16_t NumberOf(LPCWSTR name) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name)); }

// Found resources stay valid while their module is loaded, as on Windows.
HRSRC Found() { return reinterpret_cast<HRSRC>(static_cast<uintptr_t>(1)); }

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD flags) {
  if (fileName == nullptr || (flags & LOAD_LIBRARY_AS_DATAFILE) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only data files: nothing of theirs runs here
    return nullptr;
  }
  std::string path = posix::Utf8Of(fileName);
  // Replacing single bytes is sound in UTF-8, because a backslash byte never occurs inside a
  // multi-byte character.
  for (char& c : path) c = c == '\\' ? '/' : c;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg gives -1 on failure, so the sign is tested before the size is used for the allocation.
  if (size < 0 || size > FileLimit) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    SetLastError(ERROR_READ_FAULT);
    return nullptr;
  }
  // A PE file without resources still loads; only the later lookups in it fail.
  auto resources = posix::gui::ReadPeResources(std::move(bytes));
  if (!resources) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  return new ModuleObject{std::move(*resources)};
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
  ModuleObject* module = ModuleOf(instance);
  if (module == nullptr || buffer == nullptr || size <= 0) return 0;
  const auto text = posix::gui::FindPeString(module->Resources, static_cast<uint16_t>(id));
  if (!text) {
    buffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // One unit is kept back for the terminator: with size 5, a string of 9 units is cut to 4 and 4
  // is returned.
  const size_t units = std::min(text->size(), static_cast<size_t>(size - 1));
  for (size_t k = 0; k < units; ++k) buffer[k] = static_cast<wchar_t>((*text)[k]);
  buffer[units] = 0;
  return static_cast<int>(units);
}

HRSRC FindResourceW(HMODULE handle, LPCWSTR name, LPCWSTR type) {
  ModuleObject* module = ModuleOf(handle);
  // Our files name their resources by number only.
  if (module == nullptr || !IsNumber(name) || !IsNumber(type)) return nullptr;
  // The lookup serves only as a test of existence; the bytes it returns are dropped.
  if (!posix::gui::FindPeResource(module->Resources, NumberOf(type), NumberOf(name))) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return Found();
}

// The handle dangles after this and must not be passed to LoadStringW, FindResourceW or
// FreeLibrary again.
BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) return FALSE;
  delete ModuleOf(module);
  return TRUE;
}
