// SPDX-License-Identifier: GPL-2.0-or-later
// The configure dialog driven through the POSIX dialog layer: the four settings, the list of
// other screen savers read from real Windows program files, and files that are no such thing.
#include "saver/configure_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/posix/gui/dialog_model.h"
#include "platform/posix/gui/pe_resources.h"
#include "platform/posix/gui/registry_file.h"
#include "platform/posix/utf16_text.h"
#include "saver/configure_template.h"
#include "saver/saver_library.h"
#include "tests/saver/saver_fixture.h"

namespace {

namespace fs = std::filesystem;
using posix::gui::ComboEntries;
using posix::gui::ComboSelection;

// Drives the configure dialog's procedure with simulated clicks, typing and choices, and compares
// the dialog's controls with what the registry files then hold. The fixture builds a scratch home
// with a Windows folder in it and points the settings there, so a test stores values first, then
// opens a dialog, acts on it and loads the stored keys afresh. The order matters because the
// dialog takes its starting state from the settings when it opens. The tests that list screen
// savers or read program files are built only where VANTRELO_PE_FIXTURES names the folder of such
// files.
constexpr int CommandLineBox = 1003;
constexpr int SaverList = 1005;
// The radio buttons have consecutive ids, so n hours belong to id 1008 + n: "4" marks 1012, and a
// click on 1011 stores "3".
constexpr int FirstHours = 1008;
constexpr int LastHours = 1014;
const wchar_t MachineKey[] = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const wchar_t UserKey[] = L"HKEY_CURRENT_USER\\Control Panel\\Screen Saver.Vantrelo";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no failure of its own.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The settings folders are handed over in environment variables and Saver is a global, so the
// tests of one process must run one after another.
class ConfigureDialogTest : public saver_test::SaverTest {
 protected:
  void SetUp() override {
    SaverTest::SetUp();
    // The process id keeps test programs running side by side out of each other's folders;
    // remove_all clears what an earlier run with the same id left behind.
    home_ = fs::temp_directory_path() / ("vantrelo-dialog-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "windows" / "system32");
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    // The file is named but not created, so a test starts without machine-wide values unless it
    // writes system.reg itself.
    setenv("VANTRELO_SYSTEM_REGISTRY", (home_ / "system.reg").c_str(), 1);
  }
  void TearDown() override {
    // Dialogs go first, while the settings folder and the base fixture's state are still there;
    // the base class is torn down last, the reverse of SetUp.
    for (HWND dialog : dialogs_) posix::gui::DestroyDialog(dialog);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("VANTRELO_SYSTEM_REGISTRY");
    fs::remove_all(home_);
    SaverTest::TearDown();
  }

  // The Windows folder as its registry value names it: a host folder, with Windows separators
  // after it.
  std::wstring Root() const { return posix::WideOfUtf8((home_ / "windows").string()); }
  fs::path System32() const { return home_ / "windows" / "system32"; }
  fs::path Windows() const { return home_ / "windows"; }

  // Adds the key if it is missing and replaces a value of the same name. ASSERT_EQ returns from
  // this helper only, so after a failure the calling test runs on.
  static void SetValue(const std::wstring& key, const std::wstring& name, const std::wstring& text) {
    bool damage = false;
    ASSERT_EQ(posix::registry::UpdateKeys(
                  [&](posix::registry::Keys& keys) {
                    keys[key][name] = posix::registry::Value{REG_SZ, text, 0};
                    return true;
                  },
                  &damage),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  // Goes into the user's settings file even though the key is a machine key; a value there takes
  // precedence over the one in system.reg.
  void SetSystemRoot() { SetValue(MachineKey, L"SystemRoot", Root()); }
  static void SetSetting(const std::wstring& name, const std::wstring& text) { SetValue(UserKey, name, text); }
  // The stored text, or "<none>".
  static std::wstring Setting(const std::wstring& name) {
    posix::registry::Keys keys;
    EXPECT_EQ(posix::registry::LoadKeys(&keys), static_cast<DWORD>(ERROR_SUCCESS));
    const auto key = keys.find(UserKey);
    // A missing key and a missing value give different texts, so a test can tell "nothing was ever
    // stored" from "this one value was not".
    if (key == keys.end()) return L"<no key>";
    const auto value = key->second.find(name);
    return value != key->second.end() ? value->second.Text : L"<none>";
  }

#ifdef VANTRELO_PE_FIXTURES
  static fs::path Fixture(const char* name) { return fs::path(VANTRELO_PE_FIXTURES) / name; }
  static void Install(const char* fixture, const fs::path& target) {
    fs::copy_file(Fixture(fixture), target, fs::copy_options::overwrite_existing);
  }
#endif

  // The handle stays valid until TearDown, which destroys every dialog in dialogs_; a test may
  // therefore have several open at once.
  HWND Open() {
    dialogs_.push_back(posix::gui::CreateDialogFrom(ConfigureDialogTemplate(), ScreenSaverConfigureDialog));
    return dialogs_.back();
  }
  // A dialog whose procedure does nothing, for calling ListScreenSavers by hand.
  HWND OpenQuiet() {
    // The real procedure never sees the creation messages, so the list is still empty on return
    // and a test can set fields of Saver before it is filled.
    dialogs_.push_back(posix::gui::CreateDialogFrom(ConfigureDialogTemplate(),
                                                    [](HWND, UINT, WPARAM, LPARAM) -> BOOL { return FALSE; }));
    return dialogs_.back();
  }

  // Collects every marked button instead of stopping at the first, so a click that failed to take
  // the old mark away would show as two ids.
  static std::vector<int> Marked(HWND dialog) {
    std::vector<int> marked;
    for (int id = FirstHours; id <= LastHours; ++id) {
      if (IsDlgButtonChecked(dialog, id) == BST_CHECKED) marked.push_back(id);
    }
    return marked;
  }
  static std::wstring Selected(HWND dialog) {
    // CB_ERR is negative and must be caught before the cast to size_t, which would turn it into a
    // huge index.
    const int index = ComboSelection(dialog, SaverList);
    return index == CB_ERR ? L"<none>" : ComboEntries(dialog, SaverList)[static_cast<size_t>(index)];
  }

  // Holds both the settings (as XDG_CONFIG_HOME) and the "windows" folder that SystemRoot is made
  // to name.
  fs::path home_;
  std::vector<HWND> dialogs_;
};

// No settings key exists beforehand. Opening the dialog creates it with LastRun, while CommandLine
// stays absent because nothing was typed. With an empty Windows folder the list holds only its
// fixed first entry.
TEST_F(ConfigureDialogTest, FirstUseShowsTheDefaultsAndLeavesTheKeyWithLastRunZero) {
  SetSystemRoot();
  HWND dialog = Open();
  EXPECT_EQ(posix::gui::ControlText(dialog, CommandLineBox), L"");
  EXPECT_EQ(ComboEntries(dialog, SaverList), std::vector<std::wstring>{L"[black screen]"});
  EXPECT_EQ(Selected(dialog), L"[black screen]");
  EXPECT_EQ(Marked(dialog), std::vector<int>{FirstHours});
  EXPECT_EQ(Setting(L"LastRun"), L"0");
  EXPECT_EQ(Setting(L"CommandLine"), L"<none>");
}

TEST_F(ConfigureDialogTest, TheStoredHoursMarkTheirButtonAndAClickMovesTheMark) {
  struct Case {
    const wchar_t* Stored;
    std::vector<int> MarkedAtStart;
  };
  // Text without a number counts as 0 and marks the first button. 7 and 9 are numbers without a
  // button, so nothing is marked until the user clicks.
  const Case cases[] = {
      {L"", {1008}}, {L"0", {1008}}, {L"4", {1012}}, {L"6", {1014}}, {L"abc", {1008}}, {L"7", {}}, {L"9", {}},
  };
  // The dialogs of earlier rounds stay open, and each round overwrites the "3" that the click of
  // the round before stored.
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "HoursToWait \"" << posix::Utf8Of(test.Stored) << "\"");
    SetSetting(L"HoursToWait", test.Stored);
    HWND dialog = Open();
    EXPECT_EQ(Marked(dialog), test.MarkedAtStart);
    posix::gui::UserClicks(dialog, 1011);
    EXPECT_EQ(Setting(L"HoursToWait"), L"3");
    EXPECT_EQ(Marked(dialog), std::vector<int>{1011});
  }
}

TEST_F(ConfigureDialogTest, ChangesAreStoredAtOnceAndCancelUndoesNothing) {
  SetSetting(L"CommandLine", L"-a 3 C:");
  HWND dialog = Open();
  EXPECT_EQ(posix::gui::ControlText(dialog, CommandLineBox), L"-a 3 C:");
  // Half-typed text is stored as well, trailing space included: there is no later moment at which
  // the dialog would save.
  for (const wchar_t* typed : {L"-a 3 C", L"-a 3 ", L"-a 3 D", L"-a 3 D:"}) {
    posix::gui::UserTypes(dialog, CommandLineBox, typed);
    EXPECT_EQ(Setting(L"CommandLine"), typed);
  }
  // The click stores "6" before the cancel, so the value must survive it.
  posix::gui::UserClicks(dialog, 1014);
  posix::gui::UserCancels(dialog);
  intptr_t result = -1;
  ASSERT_TRUE(posix::gui::DialogEnded(dialog, &result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Setting(L"HoursToWait"), L"6");
  EXPECT_EQ(Setting(L"CommandLine"), L"-a 3 D:");

  HWND second = Open();
  // Button 1015 ends the dialog with the same result, 0, as cancelling does; the result does not
  // tell the two apart.
  posix::gui::UserClicks(second, 1015);
  ASSERT_TRUE(posix::gui::DialogEnded(second, &result));
  EXPECT_EQ(result, 0);
  // The standard OK command is not this dialog's "OK".
  EXPECT_FALSE(ScreenSaverConfigureDialog(second, WM_COMMAND, IDOK, 0));
  EXPECT_FALSE(ScreenSaverConfigureDialog(second, WM_COMMAND, 1002, 0));
}

TEST_F(ConfigureDialogTest, WithoutSystemRootTheListStaysEmptyAndStoresNothing) {
  SetSetting(L"AlternateScreenSaver", L"/some/where/other.scr");
  // Level 3 lets the detailed messages through; it goes back to 0 right after the call so that the
  // later steps run quietly.
  DebugLevel.store(3);
  HWND dialog = Open();
  DebugLevel.store(0);
  EXPECT_TRUE(ComboEntries(dialog, SaverList).empty());
  EXPECT_EQ(ComboSelection(dialog, SaverList), CB_ERR);
  // With nothing selected, a command from the list must not replace the stored choice by an empty
  // one.
  posix::gui::UserClicks(dialog, SaverList);
  EXPECT_EQ(Setting(L"AlternateScreenSaver"), L"/some/where/other.scr");
  DebugLevel.store(3);
  ListScreenSavers(dialog, 1);
  DebugLevel.store(0);
  // The [2] is ERROR_FILE_NOT_FOUND. StatusLines[5] is the message line, the last of the six.
  EXPECT_EQ(Saver.StatusLines[5],
            "Getting key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRoot\": [2] "
            "The system cannot find the file specified.");
}

TEST_F(ConfigureDialogTest, TheMachineKeyComesFromTheSystemFileAndCannotBeWritten) {
  // The host path has forward slashes only, so it can be written as it is; backslashes inside a
  // quoted value would have to be doubled.
  std::ofstream(home_ / "system.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\"
                                         "CurrentVersion]\n\"SystemRoot\"=\""
                                      << (home_ / "windows").string() << "\"\n";
  HWND dialog = Open();
  EXPECT_EQ(ComboEntries(dialog, SaverList), std::vector<std::wstring>{L"[black screen]"});
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  // Opening succeeds even with KEY_ALL_ACCESS; it is the write below that is refused.
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_ALL_ACCESS, &key),
      ERROR_SUCCESS);
  const wchar_t other[] = L"/elsewhere";
  EXPECT_EQ(RegSetValueExW(key, L"SystemRoot", 0, REG_SZ, reinterpret_cast<const BYTE*>(other), sizeof other),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  // The user's file names another folder over the system's.
  SetValue(MachineKey, L"SystemRoot", L"/somewhere/of/mine");
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  wchar_t root[64] = {};
  // The size goes in as bytes, not characters. The array starts zeroed, so the text is terminated
  // for the comparison below.
  DWORD size = sizeof root;
  EXPECT_EQ(RegQueryValueExW(key, L"SystemRoot", nullptr, nullptr, reinterpret_cast<BYTE*>(root), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(root, L"/somewhere/of/mine");
  RegCloseKey(key);
}

#ifdef VANTRELO_PE_FIXTURES

TEST_F(ConfigureDialogTest, ListsTheScreenSaversWithADialogUnderTheirNames) {
  SetSystemRoot();
  Install("other.scr", System32() / "other.scr");
  Install("nameless.scr", System32() / "nameless.scr");
  Install("no_dialog.scr", System32() / "no_dialog.scr");
  Install("other.scr", System32() / "other.txt");  // not a screen saver by its name
  // Under another name the program's own file is listed like any other screen saver, as "Vantrelo
  // screensaver".
  Install("VantreloSaver.scr", Windows() / "copy.scr");
  Install("other32.scr", Windows() / "other32.scr");
  // Truncated and mangled copies are skipped.
  const std::string whole = ReadFile(Fixture("other.scr"));
  std::ofstream(System32() / "short.scr", std::ios::binary) << whole.substr(0, whole.size() / 2);
  std::string mangled = whole;
  // Byte 0x3C begins the DOS header's offset of the PE header, so the header is now looked for in
  // the wrong place.
  mangled[0x3C] = '\x7F';
  std::ofstream(System32() / "mangled.scr", std::ios::binary) << mangled;
  std::ofstream(System32() / "empty.scr", std::ios::binary);
  // A folder whose name ends in ".scr" must not be listed either.
  fs::create_directories(System32() / "folder.scr");

  HWND dialog = Open();
  // The order ignores case: "nameless.scr" comes before "Other saver", though a capital O has the
  // lower code. That file is shown under its file name, the others under the name stored inside
  // them.
  EXPECT_EQ(ComboEntries(dialog, SaverList),
            (std::vector<std::wstring>{L"[black screen]", L"nameless.scr", L"Other saver", L"Other saver",
                                       L"Vantrelo screensaver"}));
  EXPECT_EQ(Selected(dialog), L"[black screen]");
  // A file without dialog 2003 is logged at level 0 (a program named without ".scr" or ".exe", as
  // this test is, has no log of its own).
  Saver.LogFileName = (home_ / "dialog.log").string();
  // A second dialog takes this listing, so the entries of the first, which are chosen from below,
  // stay as they are.
  ListScreenSavers(OpenQuiet(), 1);
  const std::string log = ReadFile(Saver.LogFileName);
  const std::string path = (home_ / "windows").string() + "\\system32\\no_dialog.scr";
  EXPECT_NE(log.find("Screensaver has no 2003 dialog: " + path), std::string::npos) << log;
  // The message is for files that load but lack the dialog; a file that cannot be loaded is passed
  // over without it.
  EXPECT_EQ(log.find("short.scr"), std::string::npos) << log;

  // The same name twice: the one found last wins, the Windows folder's after system32's.
  posix::gui::UserChooses(dialog, SaverList, 2);
  EXPECT_EQ(Setting(L"AlternateScreenSaver"), Root() + L"\\other32.scr");
  posix::gui::UserChooses(dialog, SaverList, 1);
  EXPECT_EQ(Setting(L"AlternateScreenSaver"), Root() + L"\\system32\\nameless.scr");
  posix::gui::UserChooses(dialog, SaverList, 0);
  // The fixed first entry stores an empty text.
  EXPECT_EQ(Setting(L"AlternateScreenSaver"), L"");

  // The stored choice, in another case, is selected when the dialog opens again.
  SetSetting(L"AlternateScreenSaver", Root() + L"\\SYSTEM32\\NAMELESS.SCR");
  EXPECT_EQ(Selected(Open()), L"nameless.scr");
}

// Dialog 2003 as compiled into the program, read back from the file: the template the POSIX
// layer builds its dialog from, control by control.
TEST_F(ConfigureDialogTest, TheCompiledDialogIsTheTemplateOfThePosixLayer) {
  std::ifstream in(Fixture("VantreloSaver.scr"), std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto pe = posix::gui::ReadPeResources(file);
  ASSERT_TRUE(pe);
  EXPECT_EQ(posix::gui::FindPeString(*pe, 1), std::u16string(u"Vantrelo screensaver"));
  // Type 5 is the standard resource type for dialogs.
  const auto bytes = posix::gui::FindPeResource(*pe, 5, 2003);
  ASSERT_TRUE(bytes);
  // The readers below share this position and move it forward, so they must be called in the order
  // of the template's fields; a field of no interest still has to be read to get past it.
  size_t at = 0;
  auto word = [&] {
    EXPECT_LE(at + 2, bytes->size());
    // Values are little-endian. Past the end the check above fails and 0 is returned, which also
    // ends the loop in text(), so a short resource cannot make it run on.
    const uint16_t value = at + 2 <= bytes->size() ? static_cast<uint16_t>((*bytes)[at] | ((*bytes)[at + 1] << 8)) : 0;
    at += 2;
    return value;
  };
  auto dword = [&] { return static_cast<uint32_t>(word() | (static_cast<uint32_t>(word()) << 16)); };
  auto text = [&] {
    std::wstring read;
    // 0xFFFF introduces a number in place of a text: FFFF 0080 reads as "#128". Otherwise the text
    // runs to a zero word, and an empty one is that zero word alone.
    if (at + 2 <= bytes->size() && (*bytes)[at] == 0xFF && (*bytes)[at + 1] == 0xFF) {
      word();
      return L"#" + std::to_wstring(word());
    }
    for (uint16_t unit = word(); unit != 0; unit = word()) read += static_cast<wchar_t>(unit);
    return read;
  };
  const posix::gui::DialogTemplate& expected = ConfigureDialogTemplate();
  EXPECT_EQ(dword(), expected.Style);
  EXPECT_EQ(expected.Style, 0x80C800C0u);  // popup, caption, system menu, modal frame, font
  dword();                                 // extended style
  const uint16_t count = word();
  EXPECT_EQ(count, expected.Controls.size());
  // Braces evaluate their items from left to right, so the four reads come in file order: x, y,
  // width and height.
  EXPECT_EQ((std::vector<int>{word(), word(), word(), word()}), (std::vector<int>{6, 18, 180, 127}));
  EXPECT_EQ(text(), L"");  // no menu
  EXPECT_EQ(text(), L"");  // the standard class
  EXPECT_EQ(text(), L"Vantrelo screensaver setup");
  // The point size and the typeface after it are present only because the style contains the font
  // flag.
  EXPECT_EQ(word(), 8);
  EXPECT_EQ(text(), L"MS Shell Dlg");
  // The standard control classes are stored as numbers, while the template names them.
  const std::map<std::wstring, std::wstring> classes = {
      {L"#128", L"BUTTON"}, {L"#129", L"EDIT"}, {L"#130", L"STATIC"}, {L"#133", L"COMBOBOX"}};
  // Both bounds are needed: if the counts differ, the check above reports it and the loop still
  // stays inside the table.
  for (size_t k = 0; k < count && k < expected.Controls.size(); ++k) {
    const posix::gui::DialogControl& control = expected.Controls[k];
    SCOPED_TRACE(control.Id);
    // Each control starts on a multiple of four bytes from the start of the resource: 70 becomes
    // 72, and 72 stays.
    at = (at + 3) & ~size_t{3};
    EXPECT_EQ(dword(), control.Style);
    dword();
    EXPECT_EQ((std::vector<int>{word(), word(), word(), word()}),
              (std::vector<int>{control.X, control.Y, control.Width, control.Height}));
    EXPECT_EQ(word(), control.Id);
    const std::wstring kind = text();
    EXPECT_EQ(classes.count(kind) != 0 ? classes.at(kind) : kind, control.Class);
    EXPECT_EQ(text(), control.Text);
    word();  // no creation data
  }
  // A few rows of the table as numbers: the combo box, a radio button and "OK".
  EXPECT_EQ(expected.Controls[4].Style, 0x50210103u);
  // The low 4 is the plain radio button style, not the automatic one, so the dialog procedure has
  // to move the mark itself.
  EXPECT_EQ(expected.Controls[13].Style, 0x50000004u);
  EXPECT_EQ(expected.Controls[13].Text, L"6 hours ago");
  EXPECT_EQ(expected.Controls[14].Id, 1015);
}

// The paths in Saver differ from those found on disk in case and, for the long one, in the kind of
// slash, so the comparison has to ignore both. They are set before ListScreenSavers runs, hence
// the quiet dialog.
TEST_F(ConfigureDialogTest, TheProgramNeverListsItselfUnderItsLongOrShortName) {
  SetSystemRoot();
  Install("VantreloSaver.scr", System32() / "VantreloSaver.scr");
  Install("VantreloSaver.scr", System32() / "VANTRE~1.SCR");
  Install("other.scr", System32() / "other.scr");
  HWND dialog = OpenQuiet();
  Saver.ModuleLongPath = Root() + L"/System32/vantrelosaver.scr";
  Saver.ModuleShortPath = Root() + L"\\SYSTEM32\\VANTRE~1.SCR";
  ListScreenSavers(dialog, 1);
  EXPECT_EQ(ComboEntries(dialog, SaverList), (std::vector<std::wstring>{L"[black screen]", L"Other saver"}));
}

TEST_F(ConfigureDialogTest, ResourcesOfTruncatedAndMangledFilesAreReadWithinTheFile) {
  // Every cut of the file and every byte of its first 2 KiB spoilt: each reads or not, and what
  // reads is read without touching anything outside it (the sanitizers watch). The listing test
  // shows such files skipped through LoadLibraryExW.
  for (const char* name : {"VantreloSaver.scr", "other32.scr"}) {
    const std::string whole = ReadFile(Fixture(name));
    ASSERT_GT(whole.size(), 512u);
    auto probe = [&](const std::string& bytes) {
      // The bytes are copied into a vector of just their size, so that a read beyond the file is a
      // read beyond the allocation, which the sanitizers notice.
      const auto pe = posix::gui::ReadPeResources(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      if (!pe) return 0;
      const auto name = posix::gui::FindPeString(*pe, 1);
      // The intact file must score more than 1, so the name has to be found: "Vantrelo
      // screensaver" gives 20 characters plus 1 for the dialog.
      return (name ? static_cast<int>(name->size()) : 0) + (posix::gui::FindPeResource(*pe, 5, 2003) ? 1 : 0);
    };
    EXPECT_GT(probe(whole), 1) << name;
    // Starts with the empty file. The results are dropped, since a cut file may or may not still
    // read.
    for (size_t cut = 0; cut < whole.size(); ++cut) probe(whole.substr(0, cut));
    for (size_t at = 0; at < std::min<size_t>(whole.size(), 2048); ++at) {
      for (char spoilt : {'\0', '\xFF', '\x80'}) {
        // A fresh copy each time, so exactly one byte is spoilt per probe.
        std::string bytes = whole;
        bytes[at] = spoilt;
        probe(bytes);
      }
    }
  }
}

#endif

}  // namespace
