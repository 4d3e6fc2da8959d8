// SPDX-License-Identifier: GPL-2.0-or-later
// Smoke tests of the Windows screen saver under wine on an X server of the test's own: the full
// screen window and a key, the preview in a window of another program, the log of a run, and the
// alternate saver started by its full path. Skipped where wine, Xvfb or the Windows build is
// missing, unless VANTRELO_REQUIRE_WINE is set (then a missing Windows build fails).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/saver/saver_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using fatcheck::Shell;
using savere2e::Picture;
using savere2e::ReadFile;
using savere2e::SaverProcess;
using savere2e::Screenshot;
using savere2e::VirtualDisplay;
using savere2e::WaitFor;

// Runs the Windows build from outside: settings go in through wine's registry, input through
// xdotool, and results come back as log text, pixels, exit statuses and registry values.
// SetUpTestSuite prepares one scratch folder, wine prefix and X display for all the tests, or
// notes in Missing why it cannot, and SetUp then skips or fails each test. Because the prefix is
// shared, a setting left by one test is still there for the next unless that one writes it again.
class WineSaver : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string build = VANTRELO_WINDOWS_BUILD;
    const std::string saver = build + "/saver/VantreloSaver.scr";
    const std::string host = build + "/saver/vantrelo_preview_host.exe";
    if (Shell("command -v wine").Status != 0) {
      Missing = "wine is not installed";
    } else if (Shell("command -v Xvfb").Status != 0) {
      Missing = "Xvfb is not installed";
    } else if (!fs::exists(saver) || !fs::exists(host)) {
      Missing = "the Windows build is missing (" + saver + "); build the windows preset first";
      // Only this branch can turn the skip into a failure; without wine or Xvfb the tests are
      // skipped whatever the variable says. Its presence counts, not its value.
      Required = getenv("VANTRELO_REQUIRE_WINE") != nullptr;
    }
    if (!Missing.empty()) return;
    Dir = std::make_unique<fatcheck::ScratchDir>();
    fs::create_directories(Dir->File("prefix"));
    fs::create_directories(Dir->File("bin/Program Files"));
    fs::copy_file(saver, Dir->File("bin/VantreloSaver.scr"));
    fs::copy_file(host, Dir->File("bin/preview_host.exe"));
    // The preview host also plays the alternate saver; the test of the alternate waits for the
    // record named after this copy, Other.scr.args.
    fs::copy_file(host, Dir->File("bin/Program Files/Other.scr"));
    fs::copy_file(host, Dir->File("bin/Program.exe"));  // the decoy an unquoted path would start
    Display = std::make_unique<VirtualDisplay>();
  }
  static void TearDownTestSuite() {
    // Dir is null when the set-up stopped early. The wine server has to end first, since Wine()
    // takes the prefix from Dir and the display name from Display.
    if (Dir) Wine({"wineserver", "-k"});
    Display.reset();
    Dir.reset();
  }
  void SetUp() override {
    if (!Missing.empty()) {
      if (Required) FAIL() << Missing;
      GTEST_SKIP() << Missing << "; skipped";
    }
    ASSERT_FALSE(Display->Name().empty()) << "Xvfb did not start";
  }

  static std::vector<std::string> Environment() {
    return {"WINEPREFIX=" + Dir->File("prefix"), "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=" + Display->Name()};
  }
  // By default wine maps drive Z: to the root of the Unix file system, so "/tmp/a" becomes
  // "Z:\tmp\a".
  static std::string WinePath(const std::string& path) {
    std::string out = "Z:" + path;
    for (char& c : out) c = c == '/' ? '\\' : c;
    return out;
  }
  // Each entry and word is quoted by itself, so blanks in a path survive the shell, and env sets
  // the variables for this one command. A command that hangs is ended after 300 seconds.
  static fatcheck::CommandResult Wine(const std::vector<std::string>& command) {
    std::string line = "env";
    for (const std::string& entry : Environment()) line += " " + fatcheck::Quote(entry);
    for (const std::string& word : command) line += " " + fatcheck::Quote(word);
    return Shell("timeout 300 " + line);
  }
  static void SetValue(const std::string& name, const std::string& value) {
    // "/f" overwrites an existing value without a question, which nobody here could answer.
    const fatcheck::CommandResult added =
        Wine({"wine", "reg", "add", "HKCU\\Control Panel\\Screen Saver.Vantrelo", "/v", name, "/d", value, "/f"});
    ASSERT_EQ(added.Status, 0) << added.Output;
  }
  static std::string Bin(const std::string& name) { return Dir->File("bin/" + name); }

  static std::string Missing;
  static bool Required;
  static std::unique_ptr<fatcheck::ScratchDir> Dir;
  static std::unique_ptr<VirtualDisplay> Display;
};

std::string WineSaver::Missing;
bool WineSaver::Required = false;
std::unique_ptr<fatcheck::ScratchDir> WineSaver::Dir;
std::unique_ptr<VirtualDisplay> WineSaver::Display;

TEST_F(WineSaver, FullScreenIsBlackLogsTheRunAndEndsOnAKey) {
  const std::string log = Bin("run.log");
  SetValue("CommandLine", "-l " + WinePath(log) + " C:");
  // A last run at 0 makes a run due, and the empty alternate below keeps this saver on the screen
  // after it.
  SetValue("LastRun", "0");
  SetValue("AlternateScreenSaver", "");
  // SaverProcess uses execv, which does not search PATH, so env is started by its full path and
  // finds wine.
  SaverProcess saver("/usr/bin/env", {"wine", Bin("VantreloSaver.scr"), "/s"}, Environment());
  // wine answers the volume requests with error 50: the engine stops at once and says why.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Cannot defragment volume") != std::string::npos; }, 120))
      << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("at mountpoint 'C:'\r\n"), std::string::npos) << "Windows lines";
  const std::string found =
      Shell("DISPLAY=" + Display->Name() + " xdotool search --name 'Vantrelo screensaver' getwindowgeometry").Output;
  EXPECT_NE(found.find("Geometry: 1024x768"), std::string::npos) << found;
  // The window repaints on a 300 ms timer, so this leaves time for about two repaints after the
  // engine has stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const Picture picture = Screenshot(Display->Name(), "root", Dir->File("wine-full-screen.png"));
  // A failed screenshot has width 0 and may have no pixels at all, and an empty Rgb would pass the
  // check for black below.
  ASSERT_GT(picture.Width, 0);
  EXPECT_EQ(picture.Rgb.find_first_not_of('\0'), std::string::npos) << "black while no engine runs";
  Shell("DISPLAY=" + Display->Name() + " xdotool key a");
  EXPECT_TRUE(saver.EndsWithin(15));
}

TEST_F(WineSaver, PreviewFillsTheWindowItIsGivenAndEndsWithIt) {
  const fatcheck::CommandResult hosted =
      Wine({"wine", Bin("preview_host.exe"), WinePath(Bin("VantreloSaver.scr")), "3"});
  EXPECT_EQ(hosted.Status, 0) << "5: no child filling the window; 4: the saver outlived it\n" << hosted.Output;
}

TEST_F(WineSaver, AlternateWithBlanksInItsPathIsStartedByThatPath) {
  // LastRun counts seconds since 1970, so this value lies in the year 2096 and no wait can have
  // passed since.
  SetValue("LastRun", "4000000000");  // no run is due: straight to the alternate
  SetValue("AlternateScreenSaver", WinePath(Bin("Program Files/Other.scr")));
  SaverProcess saver("/usr/bin/env", {"wine", Bin("VantreloSaver.scr"), "/s"}, Environment());
  const std::string record = Bin("Program Files/Other.scr.args");
  // The file can exist before anything is written to it, so its size is checked too.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record) && fs::file_size(record) > 0; }, 120));
  EXPECT_TRUE(saver.EndsWithin(15)) << "the saver ends once the alternate has started";
  std::string line;
  // Keeps the low byte of each two-byte unit, which is right only for ASCII text; the bound k + 1
  // leaves out an odd last byte.
  for (size_t k = 0; k + 1 < ReadFile(record).size(); k += 2) line += ReadFile(record)[k];  // UTF-16 to ASCII
  EXPECT_EQ(line, "\"" + WinePath(Bin("Program Files/Other.scr")) + "\" /s");
  // Windows tries an unquoted path at each blank, so "Program Files\Other.scr" would first start
  // Program.exe. That decoy is the same host program and would leave a record of its own.
  EXPECT_FALSE(fs::exists(Bin("Program.exe.args")));
}

// Dialog 2003 opened by "/c": what is typed into the edit box and clicked is in wine's registry.
TEST_F(WineSaver, ConfigureDialogStoresWhatIsTypedAndClicked) {
  // These values differ from the ones expected at the end, so the checks prove that the dialog
  // wrote them: the hours go from 1 to 3 and LastRun from 1700000000 to 0.
  SetValue("CommandLine", "");
  SetValue("HoursToWait", "1");
  SetValue("LastRun", "1700000000");
  SaverProcess dialog("/usr/bin/env", {"wine", Bin("VantreloSaver.scr"), "/c"}, Environment());
  const savere2e::FoundWindow window = savere2e::WaitForWindow(Display->Name(), "Vantrelo screensaver setup", 120);
  ASSERT_FALSE(window.Id.empty()) << "no dialog";
  const std::string xdotool = "DISPLAY=" + Display->Name() + " xdotool ";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const Picture picture = Screenshot(Display->Name(), window.Id, Dir->File("wine-configure.png"));
  ASSERT_GT(picture.Width, 0);
  // The first three bytes are the first pixel; a byte equal to none of them must belong to a pixel
  // of another colour.
  EXPECT_NE(picture.Rgb.find_first_not_of(picture.Rgb.substr(0, 3)), std::string::npos) << "more than one colour";
  // The dialog is taken as 180 x 127 dialog units and scaled to the window's real size, so x = 90
  // is half its width whatever the font.
  auto click = [&](int x, int y) { savere2e::ClickInDialog(Display->Name(), window, x, y, 180, 127); };
  click(90, 35);  // into the edit box
  // The "--" ends xdotool's own options; without it the typed text, which starts with a dash,
  // would be read as one.
  Shell(xdotool + "type --delay 30 -- '-a 2 C:'");
  click(70, 97);   // radio button "3"
  click(90, 114);  // "OK"
  EXPECT_TRUE(dialog.EndsWithin(30));
  const std::string stored = Wine({"wine", "reg", "query", "HKCU\\Control Panel\\Screen Saver.Vantrelo"}).Output;
  EXPECT_NE(stored.find("CommandLine    REG_SZ    -a 2 C:"), std::string::npos) << stored;
  EXPECT_NE(stored.find("HoursToWait    REG_SZ    3"), std::string::npos) << stored;
  EXPECT_NE(stored.find("LastRun    REG_SZ    0"), std::string::npos) << stored;
}

}  // namespace
