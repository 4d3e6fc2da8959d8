// SPDX-License-Identifier: GPL-2.0-or-later
// The long options, the item and log messages on standard error, the status line, the report, the
// picture, the time limit, the list of fragmented items and the dry run, through the
// program as a user starts it; and the normal output and log left exactly as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "console/console_main.h"
#include "console/long_options.h"
#include "console/map_raster.h"
#include "console/posix/map_picture.h"
#include "tests/console/console_fixtures.h"
#include "tests/support/fat_checks.h"

namespace {

using consoletest::ProgramOptions;
using consoletest::ProgramResult;
using consoletest::ReadFile;
using consoletest::RunProgram;
using consoletest::TempDir;
using consoletest::WriteFile;

// Starts a private copy of the program with long options and compares what it prints and writes
// with a second source: a plain run, the figures of the end report, the documented field tables,
// or the FAT as separate tools read it. The fixture copies the program into a new temporary
// folder, builds images there and collects standard output and standard error apart. Images come
// from a fixed seed, so two folders hold equal volumes that can be compared after different runs.
// Tests that need a run in progress use a slow memory volume or a throttled run, and the status
// line is watched through a pseudo-terminal.
const std::string Banner = "Vantrelo v3.5\n";

// A log without its time stamps, which differ from run to run.
std::string Unstamped(const std::string& log) {
  std::string text;
  std::stringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    // A stamp is taken to be 19 characters with a tab after them; a line whose first tab is
    // elsewhere, or that has none, is kept whole.
    text += (tab == 19 ? line.substr(tab + 1) : line) + "\n";
  }
  return text;
}

// The number after a row's text in the end report, or -1.
long long ReportRow(const std::string& output, const std::string& row) {
  // The search runs from the end, so with several reports the last one counts. The newline in
  // front makes the row start a line; it is skipped again by the + 1 below, and stoll stops at the
  // first character after the digits.
  const size_t at = output.rfind("\n" + row);
  return at == std::string::npos ? -1 : std::stoll(output.substr(at + 1 + row.size()));
}

// A slow volume of many files, so that a run is still going when its time is up.
std::string SlowVolume(int files) {
  std::string text = "volume clusters=100000\ndelay 20ms\n";
  for (int i = 0; i < files; ++i) {
    // File 0 starts at cluster 100 and file 1 at 110, each 5 long, so there is a gap after each
    // file and none is fragmented.
    text += "file \\f" + std::to_string(i) + ".bin extents=" + std::to_string(100 + 10 * i) + "+5\n";
  }
  return text;
}

// googletest builds a new fixture object for each test, so neither the folder nor the program copy
// carries over from one test to the next.
class RunExtras : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart: the program refuses to
    // start beside another one of its own name.
    Cmd = Dir / ("VantreloCmd-x-" + std::to_string(getpid()));
    std::filesystem::copy_file(VANTRELO_FIXTURE_CMD, Cmd);
    std::filesystem::permissions(Cmd, std::filesystem::perms::owner_all);
  }

  // A fragmented FAT16 image in a folder of its own; the manifest lists its items.
  std::string MakeImage(const std::string& folder) {
    std::filesystem::create_directories(Dir / folder);
    const std::string image = Dir / (folder + "/disk.img");
    // Size, file count and seed are fixed, so calls for two folders give images with the same
    // content. The tests that compare two runs rest on this.
    const fatcheck::CommandResult made =
        fatcheck::Run(std::string(VANTRELO_BINARY_DIR) +
                      "/tools/make_image --fat 16 --size 8M --files 60 --fragment 0.5 "
                      "--seed 11 --manifest " +
                      fatcheck::Quote(Dir / (folder + "/manifest.txt")) + " " + fatcheck::Quote(image));
    // The ASSERT macros need a function that returns void, so a failed build is recorded here and
    // the caller goes on with the path.
    EXPECT_EQ(made.Status, 0) << made.Output;
    return image;
  }

  consoletest::SeparatedResult Run(const std::vector<std::string>& arguments, ProgramOptions options = {}) {
    // This applies only when a test sets no environment. A test that sets some other variable and
    // wants no drives has to unset VANTRELO_DRIVES itself.
    if (options.Environment.empty()) options.Unset.push_back("VANTRELO_DRIVES");
    std::vector<std::string> argv = {Cmd};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return consoletest::RunSeparated(argv, options, Dir / "stderr.txt");
  }

  ProgramOptions In(const std::string& folder) {
    ProgramOptions options;
    // Relative names such as disk.img then mean the file in that folder, and two runs in different
    // folders print the same text.
    options.WorkingDirectory = Dir / folder;
    return options;
  }

  TempDir Dir;
  std::string Cmd;
};

TEST_F(RunExtras, HelpIsTheUsageTextWithTheLongOptionsAfterIt) {
  const consoletest::SeparatedResult run = Run({"--help"});
  EXPECT_EQ(run.Result.ExitCode, 0);
  EXPECT_EQ(run.Result.Output, Banner + UsageText + LongOptionsUsage);
  EXPECT_EQ(run.Errors, "");
}

TEST_F(RunExtras, VersionIsOneLineAndEndsWithZero) {
  // --version wins over what follows it: the missing image is neither opened nor complained about.
  const consoletest::SeparatedResult run = Run({"--version", "-a", "1", "nothing.img"});
  EXPECT_EQ(run.Result.ExitCode, 0);
  EXPECT_EQ(run.Result.Output, VersionLine() + "\n");
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the text.
  EXPECT_EQ(run.Result.Output.rfind("VantreloCmd 3.5", 0), 0u);
  EXPECT_EQ(run.Errors, "");
}

TEST_F(RunExtras, UnknownOptionsAreNamedOnStandardErrorAndStillIgnored) {
  const consoletest::SeparatedResult plain = Run({"-h"});
  // -a takes its value from the next argument, so "-a1" is an unknown option and not action 1. The
  // messages come in the order of the arguments.
  const consoletest::SeparatedResult typo = Run({"-a1", "-h", "--colour=red"});
  EXPECT_EQ(typo.Result.ExitCode, 0);
  EXPECT_EQ(typo.Result.Output, plain.Result.Output);
  EXPECT_EQ(typo.Errors,
            "VantreloCmd: ignoring unknown option '-a1'; see -h\n"
            "VantreloCmd: ignoring unknown option '--colour=red'; see -h\n");
  // A known option with an unusable value also gets its message on standard error, and the usage
  // text is still printed.
  const consoletest::SeparatedResult bad = Run({"--time-limit=soon", "-h"});
  EXPECT_EQ(bad.Result.Output, plain.Result.Output);
  EXPECT_NE(bad.Errors.find("--time-limit"), std::string::npos) << bad.Errors;
}

TEST_F(RunExtras, TheOutputAndTheLogAreThoseOfARunWithoutTheOptions) {
  MakeImage("plain");
  MakeImage("extras");
  const consoletest::SeparatedResult plain = Run({"-a", "3", "-d", "3", "-l", "run.log", "disk.img"}, In("plain"));
  // Both command lines use the same relative names on equal images, so any difference in the
  // output would come from the three added options.
  const consoletest::SeparatedResult extras =
      Run({"-a", "3", "-d", "3", "-l", "run.log", "--progress=always", "--map=m.png", "--report=r.json", "disk.img"},
          In("extras"));
  ASSERT_EQ(plain.Result.ExitCode, 0) << plain.Result.Output;
  EXPECT_EQ(extras.Result.ExitCode, 0);
  // Without a move the comparison below would prove little, since the move messages are what the
  // added options could disturb.
  EXPECT_NE(plain.Result.Output.find("Moving"), std::string::npos);  // the run did move things
  EXPECT_EQ(extras.Result.Output, plain.Result.Output);
  EXPECT_EQ(Unstamped(ReadFile(Dir / "extras/run.log")), Unstamped(ReadFile(Dir / "plain/run.log")));
  EXPECT_EQ(plain.Errors, "");
  EXPECT_NE(extras.Errors.find("C: fragmented items "), std::string::npos) << extras.Errors;
}

TEST_F(RunExtras, TheReportHoldsTheEndReportsFigures) {
  MakeImage("a");
  const consoletest::SeparatedResult run = Run({"-a", "3", "--report=r.json", "disk.img"}, In("a"));
  ASSERT_EQ(run.Result.ExitCode, 0) << run.Result.Output;
  const std::string& out = run.Result.Output;
  const nlohmann::json report = nlohmann::json::parse(ReadFile(Dir / "a/r.json"));
  EXPECT_EQ(report["program"], "VantreloCmd");
  EXPECT_EQ(report["version"], "3.5");
  EXPECT_EQ(report["command_line"], nlohmann::json({"-a", "3", "--report=r.json", "disk.img"}));
  EXPECT_EQ(report["stopped"], false);
  ASSERT_EQ(report["volumes"].size(), 1u);
  const nlohmann::json& volume = report["volumes"][0];
  EXPECT_EQ(volume["mount_point"], "C:");
  EXPECT_EQ(volume["file_system"], "FAT");
  // ReportRow gives -1 for a missing row, which differs from the size in the report, so a reworded
  // row shows up as a failure.
  EXPECT_EQ(volume["bytes_per_cluster"].get<long long>(), ReportRow(out, "- Bytes per cluster: "));
  const nlohmann::json& after = volume["after"];
  EXPECT_EQ(after["free_clusters"].get<long long>(), ReportRow(out, "- Free disk space: "));
  EXPECT_EQ(after["gaps"].get<long long>(), ReportRow(out, "- Number of gaps: "));
  EXPECT_EQ(after["largest_gap"].get<long long>(), ReportRow(out, "- Biggest gap: "));
  EXPECT_EQ(after["fragmented_items"].get<long long>(), ReportRow(out, "- Number of fragmented items: "));
  EXPECT_EQ(after["fragmented_clusters"].get<long long>(),
            ReportRow(out, "- Number of clusters in fragmented items: "));
  EXPECT_EQ(after["files"].get<long long>(), ReportRow(out, "- Number of files analyzed: "));
  EXPECT_EQ(after["directories"].get<long long>(), ReportRow(out, "- Number of directories analyzed: "));
  // Before: as an analysis of the same image reports it.
  EXPECT_GT(volume["before"]["fragmented_items"].get<long long>(), 0);
  // The first analysis found fragmented items and the last finds none, so figures taken from the
  // wrong moment would fail one of the two checks.
  EXPECT_EQ(after["fragmented_items"], 0);
  const long long requested = volume["moves_requested"];
  EXPECT_GT(requested, 0);
  // A requested move ends as either made or failed, so the two counts have to add up to the
  // requests.
  EXPECT_EQ(volume["moves_made"].get<long long>() + volume["moves_failed"].get<long long>(), requested);
  EXPECT_GT(volume["clusters_moved"].get<long long>(), 0);
  std::vector<int> steps;
  for (const nlohmann::json& step : volume["steps"]) steps.push_back(step["step"]);
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(volume["stopped"], false);
}

// The field names that docs/report-format.md lists in the first table after a line.
std::set<std::string> DocumentedFields(const std::string& after) {
  const std::string doc = ReadFile(std::string(VANTRELO_SOURCE_DIR) + "/docs/report-format.md");
  std::set<std::string> fields;
  std::stringstream lines(doc.substr(doc.find(after) + after.size()));
  std::string line;
  bool inTable = false;
  while (std::getline(lines, line)) {
    // The heading and separator rows of a table have no backtick after the bar, so they are passed
    // over while inTable is still false.
    if (line.rfind("| `", 0) == 0) {
      inTable = true;
      // The name runs from position 3 to the next backtick: in "| `gaps` |" that one is at 7,
      // which gives 4 characters.
      fields.insert(line.substr(3, line.find('`', 3) - 3));
    } else if (inTable) {
      // The first line that is no field row ends the table; reading on would mix in the fields of
      // later tables.
      break;
    }
  }
  return fields;
}

// The keys go into a set, so the order in which the report writes its fields does not matter.
std::set<std::string> KeysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

TEST_F(RunExtras, TheReportHasExactlyTheDocumentedFields) {
  MakeImage("a");
  ASSERT_EQ(Run({"-a", "2", "--report=r.json", "disk.img"}, In("a")).Result.ExitCode, 0);
  const nlohmann::json report = nlohmann::json::parse(ReadFile(Dir / "a/r.json"));
  // Equal sets fail in both directions: for a field the program writes but the document lacks, and
  // for one documented but not written.
  EXPECT_EQ(KeysOf(report), DocumentedFields("Top level:"));
  ASSERT_EQ(report.at("volumes").size(), 1u);
  const nlohmann::json& volume = report.at("volumes").at(0);
  EXPECT_EQ(KeysOf(volume), DocumentedFields("Per volume:"));
  // One table describes the figures of both "before" and "after". The count below keeps an unread
  // table from matching two empty objects.
  const std::set<std::string> figures = DocumentedFields("Figures (");
  EXPECT_EQ(figures.size(), 7u);
  EXPECT_EQ(KeysOf(volume.at("before")), figures);
  EXPECT_EQ(KeysOf(volume.at("after")), figures);
  for (const nlohmann::json& step : volume.at("steps")) {
    EXPECT_EQ(KeysOf(step), (std::set<std::string>{"step", "name", "seconds"}));
  }
  EXPECT_TRUE(volume.at("moves_requested").is_number_unsigned());
  EXPECT_TRUE(volume.at("seconds").is_number());
  EXPECT_TRUE(volume.at("stopped").is_boolean());
  EXPECT_TRUE(volume.at("fatal_messages").is_array());
}

TEST_F(RunExtras, TheReportCountsTheMovesThatFailedAndThoseThatLandedElsewhere) {
  // \stuck refuses every move; \split lands in two pieces the first time; \fine moves.
  WriteFile(Dir / "c.txt",
            "volume clusters=2000\n"
            "file \\stuck extents=100+4,300+4 nomove\n"
            "file \\split extents=120+4,320+4 split=1\n"
            "file \\fine extents=140+4,340+4\n");
  ProgramOptions options;
  options.Environment = {"VANTRELO_DRIVES=C=memory:" + (Dir / "c.txt")};
  options.WorkingDirectory = Dir.Path();
  const consoletest::SeparatedResult run = Run({"-a", "2", "-d", "3", "--report=r.json", "C:"}, options);
  ASSERT_EQ(run.Result.ExitCode, 0) << run.Result.Output;
  const nlohmann::json volume = nlohmann::json::parse(ReadFile(Dir / "r.json"))["volumes"][0];
  size_t moves = 0;
  // At debug level 3 each requested move prints a line with this text, so counting the lines gives
  // a figure that does not come from the report.
  for (size_t at = run.Result.Output.find("  Moving "); at != std::string::npos;
       at = run.Result.Output.find("  Moving ", at + 1)) {
    ++moves;
  }
  EXPECT_EQ(volume["moves_requested"].get<size_t>(), moves) << run.Result.Output;
  EXPECT_GE(volume["moves_failed"].get<long long>(), 2) << volume.dump();  // \stuck, and \split's first move
  EXPECT_GE(volume["moves_made"].get<long long>(), 2) << volume.dump();    // \fine, and \split's last one
  // With \stuck and the first try of \split failed, and \fine and the last try of \split made, at
  // least four requests are behind this sum.
  EXPECT_EQ(volume["moves_made"].get<long long>() + volume["moves_failed"].get<long long>(),
            volume["moves_requested"].get<long long>());
  EXPECT_EQ(volume["after"]["fragmented_items"], 1);  // \stuck stays as it was
}

TEST_F(RunExtras, AReportOnStandardOutputLeavesItPureJson) {
  MakeImage("a");
  // A dash instead of a file name sends the report to standard output, and the normal lines,
  // banner included, move to standard error.
  const consoletest::SeparatedResult run = Run({"-a", "1", "--report=-", "disk.img"}, In("a"));
  ASSERT_EQ(run.Result.ExitCode, 0) << run.Errors;
  const nlohmann::json report = nlohmann::json::parse(run.Result.Output);  // throws on anything else
  EXPECT_EQ(report["volumes"].size(), 1u);
  EXPECT_EQ(run.Errors.rfind("Vantrelo v3.5\n", 0), 0u) << run.Errors;
  EXPECT_NE(run.Errors.find("\nFinished.\n"), std::string::npos);
}

TEST_F(RunExtras, ATimeLimitStopsASlowRunWithItsEndReportAndTheReportSaysSo) {
  WriteFile(Dir / "c.txt", SlowVolume(400));
  ProgramOptions options;
  options.Environment = {"VANTRELO_DRIVES=C=memory:" + (Dir / "c.txt")};
  options.WorkingDirectory = Dir.Path();
  const consoletest::SeparatedResult run = Run({"-a", "1", "--time-limit=2", "--report=r.json", "C:"}, options);
  // A run that reaches its time limit ends by itself with status 0, unlike one stopped by a
  // signal.
  EXPECT_EQ(run.Result.ExitCode, 0) << run.Result.Output;
  EXPECT_NE(run.Result.Output.find("\nFinished.\n"), std::string::npos) << run.Result.Output;
  EXPECT_NE(run.Result.Output.find("- Biggest gap:"), std::string::npos);
  EXPECT_LT(ReportRow(run.Result.Output, "- Number of files analyzed: "), 400);  // 400 x 20 ms would be 8 s
  const nlohmann::json report = nlohmann::json::parse(ReadFile(Dir / "r.json"));
  EXPECT_EQ(report["stopped"], true);
  EXPECT_EQ(report["volumes"][0]["stopped"], true);
}

TEST_F(RunExtras, ListsExactlyTheItemsTheFatShowsInMoreThanOneRun) {
  const std::string image = MakeImage("a");
  std::set<std::string> fragmented;
  bool toolsOk = true;
  for (const auto& item : fatcheck::ManifestItems(Dir / "a/manifest.txt")) {
    // Chain gives the runs of clusters that the FAT holds for an item, so more than one run means
    // fragmented. This reading does not involve the program under test.
    if (fatcheck::Chain(image, item.Path, &toolsOk).size() > 1) fragmented.insert(item.Path);
  }
  ASSERT_TRUE(toolsOk);
  // Two empty sets would compare equal, so the image must hold at least one fragmented item for
  // the test to mean anything.
  ASSERT_FALSE(fragmented.empty());
  const consoletest::SeparatedResult run = Run({"-a", "1", "--list-fragmented", "disk.img"}, In("a"));
  ASSERT_EQ(run.Result.ExitCode, 0);
  // The listed long paths as the short ones mtools was given, by the manifest's own pairing.
  std::map<std::string, std::string> shortOf;
  // The keys are written as the listing shows them once its backslashes are turned: the image is
  // mounted as C:, and the manifest's path follows.
  for (const fatcheck::ManifestLine& entry : fatcheck::ReadManifest(Dir / "a/manifest.txt"))
    shortOf["C:/" + entry.Path] = entry.ShortPath;
  std::set<std::string> listed;
  std::stringstream output(run.Result.Output);
  std::string line, previous;
  while (std::getline(output, line)) {
    // The path stands on the line before the "Fragmented" line, which is why the loop keeps the
    // previous line.
    if (line.rfind("  Fragmented: ", 0) == 0) {
      for (char& c : previous) c = c == '\\' ? '/' : c;
      // A path without a partner in the manifest is kept as it was printed.
      listed.insert(shortOf.count(previous) ? shortOf[previous] : previous);
    }
    previous = line;
  }
  EXPECT_EQ(listed, fragmented);
  // The set drops duplicates, so an item listed twice would make it smaller than the count in the
  // end report.
  EXPECT_EQ(static_cast<long long>(listed.size()), ReportRow(run.Result.Output, "- Number of fragmented items: "));
}

// A PNG file as 0xRRGGBB pixels, rows top to bottom; empty when it cannot be read.
struct Picture {
  uint32_t Width = 0, Height = 0;
  std::vector<uint8_t> Bytes;
  uint32_t At(uint32_t x, uint32_t y) const {
    // A pixel takes 3 bytes and rows follow each other without padding: at width 100, x 2 and y 1
    // start at byte 306. The position is not checked, so callers compare the picture's size first.
    const uint8_t* p = &Bytes[(static_cast<size_t>(y) * Width + x) * 3];
    return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
  }
};

// The header is read first, then the format is set, and only then is the buffer sized, because
// PNG_IMAGE_SIZE depends on the format. Any colour type is converted to 3 bytes per pixel. On
// failure the picture has width 0, which the callers' size check turns into a test failure.
Picture ReadPng(const std::string& path) {
  Picture picture;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return picture;
  png.format = PNG_FORMAT_RGB;
  picture.Bytes.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, picture.Bytes.data(), 0, nullptr)) return Picture();
  picture.Width = png.width;
  picture.Height = png.height;
  return picture;
}

constexpr uint32_t Black = 0x000000, DarkGreen = 0x00C800, Green = 0x00FF00, Yellow = 0xFFFF00;

// The colour each cluster must have on the map, by the test's own reading of the FAT and of the
// items' chains: free black, a fragmented item's yellow, a contiguous item's green, other used
// clusters dark green.
std::vector<uint32_t> ExpectedColours(const std::string& image, const std::string& manifest) {
  const fatcheck::FatMap fat = fatcheck::ReadFatMap(image);
  std::vector<uint32_t> colours(fat.Clusters);
  // The FAT alone gives free or used; the items found afterwards paint over this, so what stays
  // dark green belongs to no item of the manifest.
  for (uint32_t lcn = 0; lcn < fat.Clusters; ++lcn) colours[lcn] = fat.Used[lcn] ? DarkGreen : Black;
  bool ok = true;
  for (const fatcheck::Item& item : fatcheck::ManifestItems(manifest)) {
    const auto runs = fatcheck::Chain(image, item.Path, &ok);
    for (const auto& [first, last] : runs) {
      // Both ends of a run belong to it. The number of runs decides for the whole item, so a
      // fragmented item is yellow in each of its runs. FAT numbers its data clusters from 2, so
      // cluster 2 has index 0 here.
      for (uint32_t cluster = first; cluster <= last; ++cluster)
        colours[cluster - 2] = runs.size() > 1 ? Yellow : Green;
    }
  }
  EXPECT_TRUE(ok);
  return colours;
}

TEST_F(RunExtras, TheMapShowsEveryClusterInTheColourTheFatGivesIt) {
  const std::string image = MakeImage("a");
  const std::vector<uint32_t> expected = ExpectedColours(image, Dir / "a/manifest.txt");
  // The geometry and layout come from the program's own functions; the test checks the colours at
  // those places, not how the places are chosen.
  const MapGeometry geometry = GeometryFor(expected.size());
  ASSERT_EQ(geometry.Cells, expected.size());  // one cell per cluster on so small a volume
  const MapPictureLayout layout = MapPictureLayoutFor(geometry);

  ASSERT_EQ(Run({"-a", "1", "--map=m.png", "disk.img"}, In("a")).Result.ExitCode, 0);
  const Picture analysed = ReadPng(Dir / "a/m.png");
  ASSERT_EQ(analysed.Width, layout.Width);
  ASSERT_EQ(analysed.Height, layout.Height);
  size_t wrong = 0, fragmented = 0;
  // An analysis changes nothing, so the upper and the lower map must show the same colours.
  for (uint32_t top : {layout.BeforeTop, layout.AfterTop}) {
    for (uint64_t lcn = 0; lcn < expected.size(); ++lcn) {
      // The middle of the cell, so that both its edges may be off by nothing.
      const uint32_t x = layout.MapLeft + static_cast<uint32_t>(lcn % geometry.Columns) * geometry.CellSize;
      // Together with x this is the cell's top left corner: with 100 columns, cluster 250 sits in
      // column 50 of row 2. The loops below compare each pixel of the cell from there.
      const uint32_t y = top + static_cast<uint32_t>(lcn / geometry.Columns) * geometry.CellSize;
      for (uint32_t dy = 0; dy < geometry.CellSize; ++dy) {
        for (uint32_t dx = 0; dx < geometry.CellSize; ++dx) {
          // wrong is raised only on a mismatch, as && stops before it otherwise. It counts them
          // all, while only the first five are printed.
          if (analysed.At(x + dx, y + dy) != expected[lcn] && wrong++ < 5) {
            ADD_FAILURE() << "cluster " << lcn << " at " << x + dx << "," << y + dy << ": " << std::hex
                          << analysed.At(x + dx, y + dy) << " instead of " << expected[lcn];
          }
        }
      }
      // This is raised by each yellow cell in either map, to show that the image had fragmented
      // items to draw.
      fragmented += expected[lcn] == Yellow;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(fragmented, 0u);

  // An optimization: the map at the end differs from the one after the analysis and shows the
  // image as it is afterwards.
  ASSERT_EQ(Run({"-a", "3", "--map=o.png", "disk.img"}, In("a")).Result.ExitCode, 0);
  const Picture optimized = ReadPng(Dir / "a/o.png");
  ASSERT_EQ(optimized.Width, layout.Width);
  // The FAT is read again because the run has moved clusters; of the expected colours only their
  // number is still valid.
  const fatcheck::FatMap after = fatcheck::ReadFatMap(image);
  bool differs = false;
  wrong = 0;
  for (uint64_t lcn = 0; lcn < expected.size(); ++lcn) {
    const uint32_t x = layout.MapLeft + static_cast<uint32_t>(lcn % geometry.Columns) * geometry.CellSize;
    const uint32_t row = static_cast<uint32_t>(lcn / geometry.Columns) * geometry.CellSize;
    const uint32_t end = optimized.At(x, layout.AfterTop + row);
    differs = differs || end != optimized.At(x, layout.BeforeTop + row);
    // The comparison binds tighter than ||: a cell is wrong when it is black for a used cluster,
    // coloured for a free one, or yellow at all, as nothing may be fragmented after the
    // optimization. One pixel per cell is enough here, since whole cells were checked above.
    wrong += (end == Black) == after.Used[lcn] || end == Yellow;
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(RunExtras, ItemsThatNameNothingAreExplainedOnStandardErrorAndTheOutputStaysAsItWas) {
  std::filesystem::create_directories(Dir / "a/folder");
  const struct {
    const char* Item;
    const char* Why;
  } cases[] = {
      {"disk.imgg", "'disk.imgg' names no drive, image file or block device: No such file or directory\n"},
      {"folder", "'folder' is a folder of this machine, not a drive, image file or block device\n"},
      {"/dev/null", "'/dev/null' is a character device, not an image file or block device\n"},
      {"missing.img:/DIR",
       "'missing.img:/DIR' names no drive, image file or block device: No such file or directory\n"},
      {"Q:\\x",
       "'Q:\\x' is on drive Q:, which this run does not have; name an image file or block device, or "
       "define the drive in VANTRELO_DRIVES\n"},
  };
  for (const auto& c : cases) {
    const consoletest::SeparatedResult run = Run({"-a", "1", c.Item}, In("a"));
    EXPECT_EQ(run.Result.ExitCode, 0) << c.Item;
    // The comparison covers all of standard error, so a second message would fail it as well.
    EXPECT_EQ(run.Errors, std::string("VantreloCmd: ") + c.Why) << c.Item;
    // The engine's own answer is still there, on the normal output.
    EXPECT_NE(run.Result.Output.find("Cannot find volume name for mountpoint"), std::string::npos) << run.Result.Output;
  }
  MakeImage("a");
  // An image may be named bare or followed by its root folder; neither form gets an explanation.
  EXPECT_EQ(Run({"-a", "1", "disk.img", "disk.img:/"}, In("a")).Errors, "");
}

TEST_F(RunExtras, APartitionOfAnImageIsAnItem) {
  std::filesystem::create_directories(Dir / "p");
  const fatcheck::CommandResult made = fatcheck::Run(
      std::string(VANTRELO_BINARY_DIR) + "/tools/make_image --fat 16 --size 32M --mbr 2 --files 30 --quiet " +
      fatcheck::Quote(Dir / "p/disk.img"));
  ASSERT_EQ(made.Status, 0) << made.Output;
  const consoletest::SeparatedResult second = Run({"-a", "1", "disk.img@2"}, In("p"));
  EXPECT_EQ(second.Result.ExitCode, 0);
  const std::string& out = second.Result.Output;
  EXPECT_NE(out.find("\nMounted 'disk.img' partition 2 as C:\n"), std::string::npos) << out;
  // Naming partition 2 must leave its neighbour unmounted, and the single "Finished." counted
  // below shows that one volume was processed.
  EXPECT_EQ(out.find("partition 1"), std::string::npos) << out;
  size_t finished = 0;
  for (size_t at = out.find("\nFinished.\n"); at != std::string::npos; at = out.find("\nFinished.\n", at + 1))
    ++finished;
  EXPECT_EQ(finished, 1u) << out;
  const consoletest::SeparatedResult inside = Run({"-a", "1", "disk.img@1:/"}, In("p"));
  EXPECT_NE(inside.Result.Output.find("Mounted 'disk.img' partition 1 as C:\n"), std::string::npos);
  // The image has two partitions and their numbers start at 1, so 3 and 0 both name none. The
  // mount fails and no volume is processed, yet the exit status stays 0.
  for (const char* item : {"disk.img@3", "disk.img@0"}) {
    const consoletest::SeparatedResult wrong = Run({"-a", "1", item}, In("p"));
    EXPECT_EQ(wrong.Result.ExitCode, 0);
    EXPECT_NE(wrong.Result.Output.find("Cannot mount 'disk.img"), std::string::npos) << wrong.Result.Output;
    EXPECT_EQ(wrong.Result.Output.find("Finished."), std::string::npos) << wrong.Result.Output;
  }
}

TEST_F(RunExtras, ALogFileThatCannotBeOpenedIsNamedOnStandardError) {
  const consoletest::SeparatedResult missing = Run({"-l", Dir / "no/such/folder/x.log", "-h"});
  EXPECT_EQ(missing.Result.ExitCode, 0);
  EXPECT_EQ(missing.Errors, "VantreloCmd: cannot open the log file '" + (Dir / "no/such/folder/x.log") +
                                "': No such file or directory (the folder '" + (Dir / "no/such/folder") +
                                "'); the lines are printed but not logged\n");
  EXPECT_EQ(Run({"-l", Dir / "x.log", "-h"}).Errors, "");
  // An empty log name asks for no log, which is no error and gives no message.
  EXPECT_EQ(Run({"-l", "", "-h"}).Errors, "");
}

// The file comes in through standard input, so sha256sum prints no path and the results of two
// different files can be compared.
std::string Checksum(const std::string& path) { return fatcheck::Run("sha256sum < " + fatcheck::Quote(path)).Output; }

TEST_F(RunExtras, ADryRunEndsAsARealRunWouldAndLeavesTheImageAsItWas) {
  MakeImage("dry");
  MakeImage("real");
  const std::string image = Dir / "dry/disk.img";
  const std::string before = Checksum(image);
  std::filesystem::create_directories(Dir / "tmp");
  ProgramOptions options = In("dry");
  // The temporary folder belongs to this test, so anything the overlay left behind would be found
  // in it.
  options.Environment = {"TMPDIR=" + (Dir / "tmp")};
  // Needed here because Run leaves VANTRELO_DRIVES alone once an environment is given.
  options.Unset = {"VANTRELO_DRIVES"};
  const consoletest::SeparatedResult dry = Run({"-a", "4", "-d", "3", "--dry-run", "disk.img"}, options);
  const consoletest::SeparatedResult real = Run({"-a", "4", "-d", "3", "disk.img"}, In("real"));
  ASSERT_EQ(real.Result.ExitCode, 0) << real.Result.Output;
  EXPECT_EQ(dry.Result.ExitCode, 0);
  const std::string first =
      "Dry run: the volumes are only read; every change goes to a temporary copy-on-write "
      "overlay that is dropped at the end.\n";
  ASSERT_EQ(dry.Result.Output.rfind(first, 0), 0u) << dry.Result.Output;
  // Every move, message and figure of the real run, and the image not changed by one byte.
  EXPECT_EQ(dry.Result.Output.substr(first.size()), real.Result.Output);
  EXPECT_NE(real.Result.Output.find("  Moving "), std::string::npos);
  EXPECT_EQ(Checksum(image), before);
  // Both images began with the same content, so the dry image's first checksum also stands for the
  // real one; the real run must have changed it.
  EXPECT_NE(Checksum(Dir / "real/disk.img"), before);
  EXPECT_TRUE(std::filesystem::is_empty(Dir / "tmp"));
}

TEST_F(RunExtras, ADryRunStoppedBySignalLeavesNoTemporaryFileAndNoChange) {
  const std::string image = MakeImage("dry");
  const std::string before = Checksum(image);
  std::filesystem::create_directories(Dir / "tmp");
  ProgramOptions options = In("dry");
  options.Environment = {"TMPDIR=" + (Dir / "tmp")};
  options.Unset = {"VANTRELO_DRIVES"};
  // Slowed down so that the signal comes while it moves.
  consoletest::RunningProgram run({Cmd, "-a", "4", "-s", "3", "--dry-run", "disk.img"}, options);
  ASSERT_TRUE(run.WaitForOutput("Step 5: Defragment", 30));
  // The overlay is open but has no name.
  bool overlayOpen = false;
  // On Linux each open descriptor is a link in this folder, and the target of an unlinked file is
  // shown with "(deleted)" after its old name.
  const std::string fds = "/proc/" + std::to_string(run.Pid()) + "/fd";
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ignored)) {
    // If a descriptor is closed in the meantime the link cannot be read, and the empty path that
    // results matches nothing.
    const std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    overlayOpen = overlayOpen ||
                  (target.find(Dir / "tmp/vantrelo-dry-run-") == 0 && target.find("(deleted)") != std::string::npos);
  }
  EXPECT_TRUE(overlayOpen);
  // The folder is empty while the overlay is in use: the file lost its name after it was opened,
  // so the system frees it however the process ends.
  EXPECT_TRUE(std::filesystem::is_empty(Dir / "tmp"));
  const ProgramResult result = run.SignalAndWait(SIGTERM, 20);
  EXPECT_EQ(result.Signal, SIGTERM) << result.Output;
  EXPECT_NE(result.Output.find("\nFinished.\n"), std::string::npos) << result.Output;
  EXPECT_TRUE(std::filesystem::is_empty(Dir / "tmp"));
  EXPECT_EQ(Checksum(image), before);
}

// The first volume keeps the path as given. A later one adds its drive letter, or its number
// counted from 1 when the letter's path is taken or the mount point is no bare drive: index 2
// gives "-3". A dot in a folder name is not taken for the start of an extension.
TEST(MapPath, LaterVolumesGetTheirDriveLetterOrTheirNumber) {
  EXPECT_EQ(MapPathFor("out/m.png", 0, "C:", {}), "out/m.png");
  EXPECT_EQ(MapPathFor("out/m.png", 1, "D:", {"out/m.png"}), "out/m-D.png");
  EXPECT_EQ(MapPathFor("out/m.png", 2, "D:", {"out/m.png", "out/m-D.png"}), "out/m-3.png");
  EXPECT_EQ(MapPathFor("out/m.png", 1, "C:\\mnt\\data", {"out/m.png"}), "out/m-2.png");
  EXPECT_EQ(MapPathFor("dir.d/map", 1, "E:", {"dir.d/map"}), "dir.d/map-E");
}

// Runs the program with standard error on a pseudo-terminal; returns what the terminal received.
std::string RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::string* output, int* status) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // The other side can be opened only after grantpt and unlockpt.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
  const std::string slave = ptsname(master);
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    const int terminal = open(slave.c_str(), O_RDWR);
    dup2(out[1], 1);
    dup2(terminal, 2);
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    // This removes an inherited value but also one that the loop before has just set, so the
    // entries are put in once more afterwards. putenv keeps the pointers, which stay valid until
    // execv.
    unsetenv("VANTRELO_DRIVES");
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit leaves out the exit handlers and buffered output that
    // the child has inherited from the test process.
    _exit(127);
  }
  // While the parent held this end open, reading the pipe would never report its end and the loop
  // below would not finish.
  close(out[1]);
  std::string screen;
  bool outOpen = true;
  while (true) {
    pollfd fds[2] = {{master, POLLIN, 0}, {out[0], static_cast<short>(outOpen ? POLLIN : 0), 0}};
    // The wait is limited to 100 ms so that the loop comes round to waitpid even when nothing
    // arrives.
    poll(fds, 2, 100);
    char buffer[4096];
    if (fds[0].revents & POLLIN) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) screen.append(buffer, static_cast<size_t>(got));
    }
    // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and marks the
    // output as complete.
    if (outOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got > 0) {
        output->append(buffer, static_cast<size_t>(got));
      } else {
        outOpen = false;
      }
    }
    // The exit is asked for only once the output has ended, and without blocking, so the terminal
    // is still emptied meanwhile. A program stuck on a full terminal buffer could not exit.
    if (!outOpen && waitpid(pid, status, WNOHANG) == pid) break;
  }
  while (true) {  // what is still on its way
    pollfd p{master, POLLIN, 0};
    // The program is gone by now, so 100 ms of silence or a failed read means that nothing more
    // will come.
    if (poll(&p, 1, 100) <= 0) break;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    screen.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  close(master);
  return screen;
}

TEST_F(RunExtras, TheStatusLineIsDrawnInPlaceOnATerminalAndTakenAwayBeforeTheEndReport) {
  WriteFile(Dir / "c.txt", SlowVolume(60));
  const std::vector<std::string> env = {"VANTRELO_DRIVES=C=memory:" + (Dir / "c.txt")};
  std::string output;
  // The value -1 does not count as a normal exit, so the check below also fails when the terminal
  // could not be set up and status was never written.
  int status = -1;
  const std::string screen = RunOnTerminal({Cmd, "-a", "1", "C:"}, env, &output, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Drawn several times over itself during the analysis of about a second.
  size_t draws = 0;
  // The carriage return in front takes the cursor back to the start of the line, so each match is
  // one redraw over the line before.
  for (size_t at = screen.find("\rC: Step 1: Analyze"); at != std::string::npos;
       at = screen.find("\rC: Step 1: Analyze", at + 1)) {
    ++draws;
  }
  EXPECT_GE(draws, 3u) << screen;
  EXPECT_NE(screen.find(" files, "), std::string::npos);
  // Erased, then the before -> after line stands alone.
  const std::string last = "\r\x1b[KC: fragmented items 0 -> 0, gaps ";
  EXPECT_NE(screen.find(last), std::string::npos) << screen;
  // The final line ends with a line break, so it stays on the screen and is not overwritten by
  // what comes next.
  EXPECT_EQ(screen.substr(screen.size() - 1), "\n");
  // Redrawing belongs to standard error; the normal output holds no carriage return even while the
  // status line is shown.
  EXPECT_EQ(output.find('\r'), std::string::npos);
  EXPECT_NE(output.find("\nFinished.\n"), std::string::npos);

  // Standard error not a terminal: nothing of it.
  ProgramOptions options;
  options.Environment = env;
  const consoletest::SeparatedResult piped = Run({"-a", "1", "C:"}, options);
  EXPECT_EQ(piped.Result.ExitCode, 0);
  EXPECT_EQ(piped.Errors, "");
  // Both runs read the same volume, so the normal output must not depend on whether standard error
  // is a terminal.
  EXPECT_EQ(piped.Result.Output, output);
}

}  // namespace
