// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/gui/registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/posix/utf16_text.h"

namespace posix::registry {

namespace {

// Turns registry keys into text and back, and replaces the user's file in one step.
// ParseRegistryText and RenderRegistryText are the two directions and share one set of quoting
// rules, so a change to Quote needs its match in Unquote. LoadKeysFrom reads and parses without a
// lock. UpdateKeys makes the folder, takes the lock, loads, lets the caller edit, and hands the
// rendered text to WriteReplacing. The helpers pass errno values up, which ErrorOfErrno turns into
// Windows errors. Both maps are ordered by NameLess, which folds only a to z.
wchar_t FoldCase(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

DWORD ErrorOfErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    // Covers read failures too: the EIO that ReadWholeFile reports ends up here.
    default:
      return ERROR_CANTWRITE;
  }
}

// Works on the UTF-8 bytes. Bytes of a multi-byte character are all 0x80 or above, so none is
// taken for a quote or backslash. A line feed has to be escaped because the parser reads line by
// line. The text a"b becomes "a\"b".
std::string Quote(const std::wstring& text) {
  std::string out = "\"";
  for (const char c : Utf8Of(text)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Reads a quoted text at line[at] (the opening quote); at ends after the closing quote.
bool Unquote(const std::string& line, size_t* at, std::wstring* text) {
  if (*at >= line.size() || line[*at] != '"') return false;
  std::string bytes;
  for (size_t k = *at + 1; k < line.size(); ++k) {
    const char c = line[k];
    if (c == '"') {
      *at = k + 1;
      *text = WideOfUtf8(bytes);
      return true;
    }
    if (c == '\\') {
      // A backslash as the last character has nothing to escape, and the closing quote is missing
      // as well.
      if (++k == line.size()) return false;
      const char next = line[k];
      if (next == 'n') {
        bytes += '\n';
      } else if (next == '\\' || next == '"') {
        bytes += next;
      } else {
        // An unknown escape fails the line, and with it the parse of the whole file.
        return false;
      }
      continue;
    }
    bytes += c;
  }
  return false;
}

// The line must not be empty, since line[0] is read at once; ParseRegistryText skips empty lines
// first. A leading @ stands for the key's default value, whose name is empty.
bool ParseValueLine(const std::string& line, std::wstring* name, Value* value) {
  size_t at = 0;
  if (line[0] == '@') {
    name->clear();
    at = 1;
  } else if (!Unquote(line, &at, name)) {
    return false;
  }
  if (at >= line.size() || line[at] != '=') return false;
  ++at;
  if (at < line.size() && line[at] == '"') {
    value->Type = 1;
    // Anything after the closing quote makes the line invalid.
    return Unquote(line, &at, &value->Text) && at == line.size();
  }
  static const char Dword[] = "dword:";
  // at is at most line.size() here, which compare and substr need. In "Speed"=dword:0000000a the
  // equals sign is at 7, the prefix starts at 8, the digits start at 14, and Number becomes 10.
  if (line.compare(at, sizeof Dword - 1, Dword) != 0) return false;
  const std::string digits = line.substr(at + sizeof Dword - 1);
  // Exactly eight hexadecimal digits, as RenderRegistryText writes them. The check also keeps
  // signs, blanks and values over 32 bits away from strtoul.
  if (digits.size() != 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  value->Type = 4;
  value->Number = static_cast<DWORD>(strtoul(digits.c_str(), nullptr, 16));
  return true;
}

// *error gets the errno of a failed open, so that LoadKeysFrom can tell a missing file from other
// failures. A failure while reading is reported as EIO.
bool ReadWholeFile(const std::string& path, std::string* text, int* error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = errno;
    return false;
  }
  char chunk[8192];
  size_t got;
  text->clear();
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) text->append(chunk, got);
  const bool failed = ferror(file) != 0;
  fclose(file);
  *error = failed ? EIO : 0;
  return !failed;
}

// The path must contain a slash. "/etc/vantrelo/system.reg" gives "/etc/vantrelo".
std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Makes the folder and its parents (0700 for the ones made here).
int MakeFolders(const std::string& folder) {
  if (folder.empty()) return 0;
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  const size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents come first, because mkdir makes one level only. The recursion ends at the first
    // folder that exists, or before the root.
    const int error = MakeFolders(folder.substr(0, slash));
    if (error != 0) return error;
  }
  // Another process may make the folder between stat and mkdir, so EEXIST counts as success.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Takes the first free number from 1 to 999. When all are in use it fails with EEXIST, and
// UpdateKeys then writes nothing. UpdateKeys calls it under the lock, so two writers do not pick
// the same number.
int KeepAside(const std::string& path) {
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = path + ".damaged-" + std::to_string(n);
    if (access(aside.c_str(), F_OK) == 0) continue;
    return rename(path.c_str(), aside.c_str()) == 0 ? 0 : errno;
  }
  return EEXIST;
}

int WriteReplacing(const std::string& path, const std::string& text) {
  // The temporary file is in the same folder as the target, since rename replaces a file in one
  // step only within one file system.
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  size_t done = 0;
  int error = 0;
  // write may take only part of the text, so the loop goes on from done. An interrupted call is
  // repeated.
  while (done < text.size() && error == 0) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno != EINTR) error = errno;
    if (wrote > 0) done += static_cast<size_t>(wrote);
  }
  // The data must be on disk before the rename. Otherwise a crash could leave the final name on a
  // file whose contents were never written.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  // On an error before or at the rename the old file is still in place, and only the temporary one
  // is removed.
  if (error != 0) {
    unlink(temporary.c_str());
    return error;
  }
  // The rename itself lasts only once the folder is on disk.
  const int folder = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return 0;
}

}  // namespace

// Two names are equal for the maps when neither is less. "Run" and "RUN" are therefore one key,
// which keeps the spelling inserted first, while "Run" comes before "RunOnce" because the shorter
// name precedes its extensions.
bool NameLess::operator()(const std::wstring& a, const std::wstring& b) const {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t k = 0; k < common; ++k) {
    const wchar_t x = FoldCase(a[k]);
    const wchar_t y = FoldCase(b[k]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string UserFilePath() {
  const char* config = getenv("XDG_CONFIG_HOME");
  std::string folder;
  // A relative XDG_CONFIG_HOME is ignored, as an empty one is, and the folder below HOME is used.
  if (config != nullptr && config[0] == '/') {
    folder = config;
  } else {
    const char* home = getenv("HOME");
    folder = std::string(home != nullptr ? home : "") + "/.config";
  }
  return folder + "/vantrelo/user.reg";
}

// Goes line by line: the header first, then key lines that select current, then values stored into
// it. On false, *keys still holds what was read before the bad line. A text without any line is
// false too, because no header was seen.
bool ParseRegistryText(const std::string& text, Keys* keys) {
  keys->clear();
  std::istringstream lines(text);
  std::string line;
  bool header = false;
  Values* current = nullptr;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!header) {
      // A byte order mark may stand before the first line.
      if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
      if (line != "REGEDIT4") return false;
      header = true;
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Refuses an empty name, "[]", and the "[-KEY]" form, which in registry exports deletes a
      // key.
      if (line.back() != ']' || line.size() < 3 || line[1] == '-') return false;
      // Pointers to map elements stay valid while other keys are added. A key listed twice goes on
      // filling the same values, and a repeated name takes the last value.
      current = &(*keys)[WideOfUtf8(line.substr(1, line.size() - 2))];
      continue;
    }
    std::wstring name;
    Value value;
    if (current == nullptr || !ParseValueLine(line, &name, &value)) return false;
    (*current)[name] = value;
  }
  return header;
}

// Writes in the order of the maps, so equal keys give equal text. Lines starting with a semicolon
// are not kept in Keys and so do not survive a rewrite.
std::string RenderRegistryText(const Keys& keys) {
  std::string text = "REGEDIT4\n";
  for (const auto& [path, values] : keys) {
    text += "\n[" + Utf8Of(path) + "]\n";
    for (const auto& [name, value] : values) {
      text += name.empty() ? std::string("@") : Quote(name);
      if (value.Type == 4) {
        char digits[16];
        snprintf(digits, sizeof digits, "%08x", value.Number);
        text += std::string("=dword:") + digits + "\n";
      } else {
        text += "=" + Quote(value.Text) + "\n";
      }
    }
  }
  return text;
}

std::string SystemFilePath() {
  const char* path = getenv("VANTRELO_SYSTEM_REGISTRY");
  return path != nullptr && path[0] == '/' ? std::string(path) : std::string("/etc/vantrelo/system.reg");
}

DWORD LoadKeysFrom(const std::string& path, Keys* keys) {
  keys->clear();
  std::string text;
  int error = 0;
  // A missing file is success with no keys, which lets UpdateKeys start from nothing on first use.
  if (!ReadWholeFile(path, &text, &error)) return error == ENOENT ? ERROR_SUCCESS : ErrorOfErrno(error);
  return ParseRegistryText(text, keys) ? ERROR_SUCCESS : ERROR_BADDB;
}

DWORD LoadKeys(Keys* keys) { return LoadKeysFrom(UserFilePath(), keys); }

DWORD UpdateKeys(const std::function<bool(Keys&)>& change, bool* foundDamage) {
  *foundDamage = false;
  const std::string path = UserFilePath();
  int error = MakeFolders(DirectoryOf(path));
  if (error != 0) return ErrorOfErrno(error);
  // The lock lives in a file of its own: the data file is replaced by every write.
  const std::string lockPath = path + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return ErrorOfErrno(errno);
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  Keys keys;
  // Loaded only once the lock is held, so that change() edits the latest state and not a copy
  // another writer has since replaced.
  DWORD result = LoadKeys(&keys);
  if (result == ERROR_BADDB) {
    *foundDamage = true;
    error = KeepAside(path);
    result = error == 0 ? ERROR_SUCCESS : ErrorOfErrno(error);
  }
  // When change() returns false nothing is written. The same holds when loading or keeping aside
  // failed, because change() is then not called.
  if (result == ERROR_SUCCESS && change(keys)) {
    error = WriteReplacing(path, RenderRegistryText(keys));
    if (error != 0) result = ErrorOfErrno(error);
  }
  close(lock);  // also releases the lock
  return result;
}

}  // namespace posix::registry
