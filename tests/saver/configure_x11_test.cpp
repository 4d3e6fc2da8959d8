// SPDX-License-Identifier: GPL-2.0-or-later
// The configure dialog's GTK window under Xvfb: it shows the template's controls, and what is
// typed, chosen and clicked there is what the settings file then holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

#ifdef VANTRELO_PE_FIXTURES

// Runs the saver with /c on a virtual display, works its window with simulated mouse and keyboard
// input, and checks the settings file afterwards. The settings and the fake Windows folder are
// written before the process starts, the clicks wait for the window, and the file is read once the
// process has ended. Without Xvfb the test is skipped, but a missing xdotool or import fails it.
TEST(ConfigureDialogX11, ShowsTheDialogAndStoresWhatIsTypedChosenAndClicked) {
  if (Shell("command -v Xvfb").Status != 0) GTEST_SKIP() << "Xvfb is not installed";
  for (const char* tool : {"xdotool", "import"}) ASSERT_EQ(Shell(std::string("command -v ") + tool).Status, 0) << tool;
  fatcheck::ScratchDir dir;
  fs::create_directories(dir.File("config/vantrelo"));
  fs::create_directories(dir.File("windows/system32"));
  fs::copy_file(std::string(VANTRELO_PE_FIXTURES) + "/other.scr", dir.File("windows/system32/other.scr"));
  // The starting values differ from those expected at the end, so hours "3" and LastRun "0" can
  // only have been written by the dialog.
  std::ofstream(dir.File("config/vantrelo/user.reg"))
      << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"SystemRoot\"=\""
      << dir.File("windows") << "\"\n\n[HKEY_CURRENT_USER\\Control Panel\\Screen Saver.Vantrelo]\n"
      << "\"HoursToWait\"=\"1\"\n\"LastRun\"=\"1700000000\"\n";
  VirtualDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  SaverProcess dialog(VANTRELO_SAVER, {"/c"},
                      {"DISPLAY=" + display.Name(), "XDG_CONFIG_HOME=" + dir.File("config"),
                       "VANTRELO_SYSTEM_REGISTRY=" + dir.File("none.reg"), "GTK_THEME=Adwaita"});
  const std::string xdotool = "DISPLAY=" + display.Name() + " xdotool ";
  const savere2e::FoundWindow window = savere2e::WaitForWindow(display.Name(), "Vantrelo screensaver setup", 60);
  ASSERT_FALSE(window.Id.empty()) << "no dialog";
  const int width = window.Width;
  // The template's 180 x 127 units at the font's base units: about 1.5 to 2.5 pixels a unit.
  EXPECT_GT(width, 180 * 3 / 2);
  // Together with the check above: wider than 270 pixels and narrower than 450.
  EXPECT_LT(width, 180 * 5 / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Picture picture = Screenshot(display.Name(), window.Id, dir.File("configure-dialog.png"));
  ASSERT_GT(picture.Width, 0);
  // The first three bytes are the first pixel; a byte that is none of them means a second colour.
  EXPECT_NE(picture.Rgb.find_first_not_of(picture.Rgb.substr(0, 3)), std::string::npos) << "more than one colour";

  // Positions are given in the template's units, out of its 180 x 127.
  auto click = [&](int x, int y) { savere2e::ClickInDialog(display.Name(), window, x, y, 180, 127); };
  click(90, 35);  // into the edit box
  // The "--" ends xdotool's options, so the text's leading dash is typed.
  Shell(xdotool + "type --delay 20 -- '-a 2 C:'");
  // Relies on the list following the edit box in tab order and on other.scr being the entry after
  // "[black screen]".
  Shell(xdotool + "key Tab Down");  // to the list, and its next entry
  click(70, 97);                    // radio button "3"
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Screenshot(display.Name(), window.Id, dir.File("configure-dialog-filled.png"));
  Shell(xdotool + "key Escape");
  EXPECT_TRUE(dialog.EndsWithin(20));
  const std::string stored = ReadFile(dir.File("config/vantrelo/user.reg"));
  EXPECT_NE(stored.find("\"CommandLine\"=\"-a 2 C:\"\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"HoursToWait\"=\"3\"\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"LastRun\"=\"0\"\n"), std::string::npos) << stored;
  // Registry text doubles each backslash, and the C++ literal doubles it again.
  EXPECT_NE(stored.find("\"AlternateScreenSaver\"=\"" + dir.File("windows") + "\\\\system32\\\\other.scr\"\n"),
            std::string::npos)
      << stored;
}

#endif

}  // namespace
