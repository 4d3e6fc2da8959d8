// SPDX-License-Identifier: GPL-2.0-or-later
// The registry calls over the registry files. HKEY_CURRENT_USER is the user's file;
// HKEY_LOCAL_MACHINE is read only, from the system's file and the user's file (whose values win),
// so that a user can name a folder as the Windows folder without rights over the system.
#include <cstring>
#include <string>

#include "platform/posix/gui/registry_file.h"
#include "platform/win_gui.h"

namespace {

// Serves the registry calls from text files. A handle is either one of the two root constants or a
// heap KeyObject holding a full path, and FullPath joins it with a subkey name. Creating and
// opening hand out such objects, and RegCloseKey frees them. No file contents stay in memory
// between calls: reads parse the files again through LoadVisibleKeys, and writes go through
// UpdateKeys, which edits the user's file under its lock. Paths below the machine root can be
// opened and read, but creating keys or setting values there is refused.
const std::wstring MachineRoot = L"HKEY_LOCAL_MACHINE";

struct KeyObject {
  std::wstring Path;  // "HKEY_CURRENT_USER\..."
  // The mask asked for when the key was opened or created. It is stored unchecked, and
  // RegSetValueExW later tests its KEY_SET_VALUE bit.
  REGSAM Access;
};

// Compares the handle with the root constants by value and never follows it, so it must run before
// a handle is taken for a KeyObject. On false *path is untouched.
bool RootName(HKEY key, std::wstring* path) {
  if (key == HKEY_CURRENT_USER) {
    *path = L"HKEY_CURRENT_USER";
    return true;
  }
  if (key == HKEY_LOCAL_MACHINE) {
    *path = MachineRoot;
    return true;
  }
  return false;
}

// Neither name being less than the other means they are equal without regard to ASCII case. The
// root has 18 characters, so path[18] must be a backslash or the path must end there:
// "hkey_local_machine\Software" matches, "HKEY_LOCAL_MACHINE2" does not.
bool IsMachinePath(const std::wstring& path) {
  const posix::registry::NameLess less;
  const std::wstring head = path.substr(0, MachineRoot.size());
  const bool sameHead = !less(head, MachineRoot) && !less(MachineRoot, head);
  return sameHead && (path.size() == MachineRoot.size() || path[MachineRoot.size()] == L'\\');
}

// The keys a reader sees: the user's file, with the system's machine keys below it.
DWORD LoadVisibleKeys(posix::registry::Keys* keys) {
  const DWORD loaded = posix::registry::LoadKeys(keys);
  if (loaded != ERROR_SUCCESS) return loaded;
  posix::registry::Keys system;
  // A system file that cannot be read or parsed does not fail the call: the reader then sees the
  // user's keys alone.
  if (posix::registry::LoadKeysFrom(posix::registry::SystemFilePath(), &system) != ERROR_SUCCESS) return loaded;
  for (const auto& [path, values] : system) {
    if (!IsMachinePath(path)) continue;
    // The lookup creates the key even when the system's entry has no values, so that an empty key
    // can still be opened. emplace leaves a name that is already there alone, which is how the
    // user's value wins.
    posix::registry::Values& merged = (*keys)[path];
    for (const auto& [name, value] : values) merged.emplace(name, value);
  }
  return loaded;
}

// The full path of a subkey below a root or an open key.
bool FullPath(HKEY key, LPCWSTR subKey, std::wstring* path) {
  // A handle that is no root is taken for a KeyObject, so it must come from NewKey and not be
  // closed yet. Backslashes around the subkey are dropped: HKEY_CURRENT_USER with "\Control
  // Panel\" gives "HKEY_CURRENT_USER\Control Panel".
  if (!RootName(key, path)) {
    if (key == nullptr) return false;
    *path = reinterpret_cast<KeyObject*>(key)->Path;
  }
  std::wstring rest = subKey != nullptr ? subKey : L"";
  while (!rest.empty() && rest.front() == L'\\') rest.erase(0, 1);
  while (!rest.empty() && rest.back() == L'\\') rest.pop_back();
  if (!rest.empty()) *path += L"\\" + rest;
  return true;
}

// The caller owns the object behind the handle until RegCloseKey deletes it.
HKEY NewKey(const std::wstring& path, REGSAM access) { return reinterpret_cast<HKEY>(new KeyObject{path, access}); }

// Null for the root constants as well, because they point at no object. Querying, setting or
// closing through a bare root therefore gives ERROR_INVALID_HANDLE.
KeyObject* KeyOf(HKEY key) {
  if (key == nullptr || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return nullptr;
  return reinterpret_cast<KeyObject*>(key);
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, LPSECURITY_ATTRIBUTES,
                        PHKEY result, LPDWORD disposition) {
  std::wstring path;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!FullPath(key, subKey, &path) || IsMachinePath(path)) return ERROR_ACCESS_DENIED;
  posix::registry::Keys keys;
  const DWORD loaded = posix::registry::LoadKeys(&keys);
  bool created = false;
  // The first load takes no lock, so a key that already exists is opened without writing. If the
  // key is missing or the load failed, the lambda looks again under the lock, since another
  // process may have added the key in between. Its finding decides the disposition.
  if (loaded != ERROR_SUCCESS || keys.count(path) == 0) {
    bool foundDamage = false;
    const DWORD updated = posix::registry::UpdateKeys(
        [&](posix::registry::Keys& current) {
          created = current.count(path) == 0;
          if (created) current[path];
          return created;
        },
        &foundDamage);
    if (updated != ERROR_SUCCESS) return static_cast<LSTATUS>(updated);
    // The call that finds a damaged file says so once; the file is kept aside and work goes on
    // with a new one.
    if (foundDamage) return ERROR_BADDB;
  }
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewKey(path, access);
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
  std::wstring path;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!FullPath(key, subKey, &path)) return ERROR_FILE_NOT_FOUND;
  posix::registry::Keys keys;
  const DWORD loaded = LoadVisibleKeys(&keys);
  if (loaded != ERROR_SUCCESS) return static_cast<LSTATUS>(loaded);
  if (keys.count(path) == 0) return ERROR_FILE_NOT_FOUND;
  *result = NewKey(path, access);
  return ERROR_SUCCESS;
}

// Works in one or two calls: with null data only the type and the needed size come back, and the
// caller can then pass a buffer of that size. "abc" needs four wchar_t units.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  KeyObject* object = KeyOf(key);
  if (object == nullptr) return ERROR_INVALID_HANDLE;
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  posix::registry::Keys keys;
  const DWORD loaded = LoadVisibleKeys(&keys);
  if (loaded != ERROR_SUCCESS) return static_cast<LSTATUS>(loaded);
  const auto found = keys.find(object->Path);
  if (found == keys.end()) return ERROR_FILE_NOT_FOUND;
  const auto value = found->second.find(valueName != nullptr ? valueName : L"");
  if (value == found->second.end()) return ERROR_FILE_NOT_FOUND;
  // Sizes count bytes of wchar_t units, the terminator included.
  const posix::registry::Value& stored = value->second;
  const DWORD needed =
      stored.Type == REG_DWORD ? sizeof(DWORD) : static_cast<DWORD>((stored.Text.size() + 1) * sizeof(wchar_t));
  if (type != nullptr) *type = stored.Type;
  if (dataSize == nullptr) return ERROR_SUCCESS;
  // The caller's size is saved before it is overwritten with the needed one. A buffer that is too
  // small stays untouched, and the caller learns from *dataSize how much to bring.
  const DWORD room = *dataSize;
  *dataSize = needed;
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < needed) return ERROR_MORE_DATA;
  if (stored.Type == REG_DWORD) {
    memcpy(data, &stored.Number, sizeof(DWORD));
  } else {
    memcpy(data, stored.Text.c_str(), needed);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
  KeyObject* object = KeyOf(key);
  if (object == nullptr) return ERROR_INVALID_HANDLE;
  if ((object->Access & KEY_SET_VALUE) == 0 || IsMachinePath(object->Path)) return ERROR_ACCESS_DENIED;
  posix::registry::Value value;
  value.Type = type;
  if (type == REG_SZ) {
    // The division drops bytes that do not fill a whole unit. The text then ends at the first null
    // unit, so "42" is stored alike with or without its terminator, and RegQueryValueExW adds one
    // on reading. Null data gives an empty text.
    std::wstring text(dataSize / sizeof(wchar_t), L'\0');
    if (data != nullptr) memcpy(text.data(), data, text.size() * sizeof(wchar_t));
    const size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    value.Text = text;
  } else if (type == REG_DWORD && dataSize == sizeof(DWORD) && data != nullptr) {
    memcpy(&value.Number, data, sizeof(DWORD));
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  const std::wstring name = valueName != nullptr ? valueName : L"";
  bool foundDamage = false;
  const DWORD updated = posix::registry::UpdateKeys(
      [&](posix::registry::Keys& keys) {
        // Creates the key again if it has gone from the file since the handle was opened.
        keys[object->Path][name] = value;
        return true;
      },
      &foundDamage);
  return static_cast<LSTATUS>(updated);
}

LSTATUS RegCloseKey(HKEY key) {
  KeyObject* object = KeyOf(key);
  if (object == nullptr) return ERROR_INVALID_HANDLE;
  delete object;
  return ERROR_SUCCESS;
}
