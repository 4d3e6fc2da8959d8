// SPDX-License-Identifier: GPL-2.0-or-later
// The built screen saver end to end on an X server of its own (Xvfb): full screen ended by a key,
// xscreensaver's window ended by SIGTERM, and a preview; real FAT images checked by dosfstools
// and mtools afterwards. Skipped only where Xvfb is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/saver/saver_e2e_support.h"
#include "tests/support/fat_checks.h"

// Last: its macros (None, Bool, Status) would change the names above.
#include <X11/Xlib.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using fatcheck::Quote;
using fatcheck::Shell;
using savere2e::Picture;
using savere2e::ReadFile;
using savere2e::SaverProcess;
using savere2e::Screenshot;
using savere2e::VirtualDisplay;
using savere2e::WaitFor;

const std::string Saver = VANTRELO_SAVER;
const std::string MakeImage = std::string(VANTRELO_BINARY_DIR) + "/tools/make_image";

// What a picture of a running saver shows: the white header band with text in it, and below it
// nothing but map colours, some of them green.
void ExpectRunningPicture(const Picture& picture) {
  ASSERT_GT(picture.Width, 0) << "no screenshot";
  int white = 0;
  int text = 0;
  for (int y = 0; y < 33; ++y) {
    for (int x = 0; x < picture.Width; ++x) {
      const uint32_t pixel = picture.At(x, y);
      white += pixel == 0xFFFFFF;
      text += pixel != 0xFFFFFF;
    }
  }
  // The status line covers about a fifth of a narrow window's band, more with a long step text.
  EXPECT_GT(white, picture.Width * 33 * 7 / 10) << "white header band";
  EXPECT_GT(text, 100) << "status text in the header";
  const uint32_t palette[] = {0x000000, 0x00C800, 0x00FF00, 0xFF0000, 0xFFFF00, 0xFFFFFF, 0xFF9696};
  int strangers = 0;
  int green = 0;
  for (int y = 49; y < picture.Height; ++y) {
    for (int x = 0; x < picture.Width; ++x) {
      const uint32_t pixel = picture.At(x, y);
      strangers += std::find(std::begin(palette), std::end(palette), pixel) == std::end(palette);
      green += pixel == 0x00FF00 || pixel == 0x00C800;
    }
  }
  EXPECT_EQ(strangers, 0) << "map pixels outside the palette";
  EXPECT_GT(green, 100) << "files on the map";
}

// A client connection of the test's own, to make windows for the saver to draw into.
Display* Connect(const std::string& name) {
  Display* connection = nullptr;
  WaitFor([&] { return (connection = XOpenDisplay(name.c_str())) != nullptr; }, 10);
  return connection;
}

class SaverX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v Xvfb").Status != 0) GTEST_SKIP() << "Xvfb is not installed";
    for (const char* tool : {"xdotool", "import", "fsck.fat", "mcopy"})
      ASSERT_EQ(Shell(std::string("command -v ") + tool).Status, 0) << tool << " is missing";
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(display_->Name().empty()) << "Xvfb did not start";
    image_ = dir_.File("disk.img");
    const fatcheck::CommandResult made =
        Shell(Quote(MakeImage) + " --fat 32 --size 64M --files 300 --fragment 0.5 --seed 7 --quiet --manifest " +
              Quote(dir_.File("manifest.txt")) + " " + Quote(image_));
    ASSERT_EQ(made.Status, 0) << made.Output;
    items_ = fatcheck::ManifestItems(dir_.File("manifest.txt"));
    before_ = fatcheck::Study(image_, items_, 0, true);
    ASSERT_TRUE(before_.ToolsOk);
    fs::create_directories(dir_.File("config/vantrelo"));
  }

  void WriteSettings(const std::string& values) {
    std::ofstream(dir_.File("config/vantrelo/user.reg"))
        << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Control Panel\\Screen Saver.Vantrelo]\n"
        << values;
  }
  std::string Settings() const { return ReadFile(dir_.File("config/vantrelo/user.reg")); }
  std::vector<std::string> Environment() const {
    return {"DISPLAY=" + display_->Name(), "XDG_CONFIG_HOME=" + dir_.File("config"), "VANTRELO_DRIVES=C=" + image_};
  }
  bool LogHas(const std::string& log, const std::string& text, int seconds) {
    return WaitFor([&] { return ReadFile(log).find(text) != std::string::npos; }, seconds);
  }
  void ExpectImageIntact() {
    std::string report;
    EXPECT_TRUE(fatcheck::FsckClean(image_, &report)) << report;
    const fatcheck::Snapshot after = fatcheck::Study(image_, items_, 0, true);
    EXPECT_TRUE(after.ToolsOk);
    EXPECT_EQ(after.Contents, before_.Contents);
  }

  fatcheck::ScratchDir dir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::string image_;
  std::vector<fatcheck::Item> items_;
  fatcheck::Snapshot before_;
};

TEST_F(SaverX11Test, FullScreenShowsTheLiveMapAndAKeyEndsIt) {
  const std::string log = dir_.File("run.log");
  WriteSettings("\"CommandLine\"=\"-a 4 -s 1 -l " + log + " C:\"\n");
  {
    SaverProcess saver(Saver, {"/s"}, Environment());
    ASSERT_TRUE(LogHas(log, "Step 2: Free space", 60)) << ReadFile(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // two repaints at least
    ExpectRunningPicture(Screenshot(display_->Name(), "root", dir_.File("full-screen.png")));
    const auto pressed = std::chrono::steady_clock::now();
    Shell("DISPLAY=" + display_->Name() + " xdotool key a");
    EXPECT_TRUE(saver.EndsWithin(10));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(10));
  }
  EXPECT_EQ(Settings().find("LastRun"), std::string::npos) << "an interrupted run is not the last run";
  ExpectImageIntact();

  // A run allowed to finish records itself, and the window then stays black until a key.
  WriteSettings("\"CommandLine\"=\"-a 1 -l " + log + " C:\"\n");
  const long long started = static_cast<long long>(time(nullptr));
  SaverProcess saver(Saver, {"/s"}, Environment());
  ASSERT_TRUE(LogHas(log, "Finished.", 60));
  ASSERT_TRUE(WaitFor([&] { return Settings().find("\"LastRun\"=") != std::string::npos; }, 10)) << Settings();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const Picture after = Screenshot(display_->Name(), "root", dir_.File("after-run.png"));
  ASSERT_GT(after.Width, 0);
  EXPECT_EQ(after.Rgb.find_first_not_of('\0'), std::string::npos) << "all black once the engine is idle";
  Shell("DISPLAY=" + display_->Name() + " xdotool mousemove 500 400 mousemove 700 600");
  EXPECT_TRUE(saver.EndsWithin(10));
  const std::string settings = Settings();
  const size_t at = settings.find("\"LastRun\"=\"") + 11;
  const long long lastRun = std::stoll(settings.substr(at));
  EXPECT_GE(lastRun, started);
  EXPECT_LE(lastRun, static_cast<long long>(time(nullptr)));
  ExpectImageIntact();
}

TEST_F(SaverX11Test, XscreensaverWindowIsFilledAndSigtermEndsTheRunWithItsReport) {
  Display* connection = Connect(display_->Name());
  ASSERT_NE(connection, nullptr);
  const Window given = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 640, 400, 0, 0, 0);
  XMapWindow(connection, given);
  XSync(connection, False);
  const std::string log = dir_.File("run.log");
  WriteSettings("\"CommandLine\"=\"-a 4 -s 1 -l " + log + " C:\"\n");
  {
    std::vector<std::string> environment = Environment();
    environment.push_back("XSCREENSAVER_WINDOW=" + std::to_string(given));
    SaverProcess saver(Saver, {}, environment);
    ASSERT_TRUE(LogHas(log, "Step 2: Free space", 60)) << ReadFile(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const Picture picture = Screenshot(display_->Name(), std::to_string(given), dir_.File("xscreensaver.png"));
    EXPECT_EQ(picture.Width, 640);
    ExpectRunningPicture(picture);
    Shell("DISPLAY=" + display_->Name() + " xdotool key a");  // no input is read in a given window
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(saver.EndsWithin(0));
    saver.Signal(SIGTERM);
    EXPECT_TRUE(saver.EndsWithin(10));
  }
  const std::string written = ReadFile(log);
  EXPECT_NE(written.find("\tFinished.\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\t- Total disk space: "), std::string::npos) << "the volume's end report";
  EXPECT_EQ(Settings().find("LastRun"), std::string::npos) << written;
  XCloseDisplay(connection);
  ExpectImageIntact();
}

TEST_F(SaverX11Test, PreviewDeletesTheOldLogAndNeverRecordsItsRun) {
  Display* connection = Connect(display_->Name());
  ASSERT_NE(connection, nullptr);
  const Window parent = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 152, 112, 0, 0, 0);
  XMapWindow(connection, parent);
  XSync(connection, False);
  // Named like a Windows screen saver, the program logs beside itself.
  const std::string program = dir_.File("VantreloSaver.scr");
  fs::copy_file(Saver, program);
  const std::string log = dir_.File("VantreloSaver.log");
  std::ofstream(log) << "the last run's log\n";
  // An item naming an image file is mounted as the console mounts it.
  WriteSettings("\"CommandLine\"=\"-a 1 " + image_ + "\"\n");
  SaverProcess saver(program, {"/p", std::to_string(parent)},
                     {"DISPLAY=" + display_->Name(), "XDG_CONFIG_HOME=" + dir_.File("config")});
  ASSERT_TRUE(LogHas(log, "Finished.", 60)) << ReadFile(log);
  EXPECT_EQ(ReadFile(log).find("the last run's log"), std::string::npos);
  EXPECT_NE(ReadFile(log).find("\tMounted '" + image_ + "' as C:"), std::string::npos) << ReadFile(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Settings().find("LastRun"), std::string::npos);
  // The preview ends when its parent window goes.
  XDestroyWindow(connection, parent);
  XSync(connection, False);
  EXPECT_TRUE(saver.EndsWithin(10));
  XCloseDisplay(connection);
}

TEST(SaverDisplayTest, WithoutADisplayItSaysSoAndFails) {
  const fatcheck::CommandResult run = Shell("env -u DISPLAY " + Quote(Saver) + " /s");
  EXPECT_NE(run.Status, 0);
  EXPECT_EQ(run.Output, "VantreloSaver: no X display to show the screen saver on (DISPLAY is not set).\n");
}

}  // namespace
