// SPDX-License-Identifier: GPL-2.0-or-later
// The exFAT tests' standard image and helpers to run the console program on it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/exfat_checks.h"
#include "tests/support/fat_fault.h"

namespace exfattest {

using exfatcheck::WriteStep;

// Folders several deep with long and non-ASCII names, files appended to in turn (fragmented and
// chained), files written at once (contiguous, NoFatChain), an empty file, and holes left by
// removed files.
inline std::vector<WriteStep> StandardSteps(size_t clusterBytes) {
  std::vector<WriteStep> steps = {{WriteStep::Dir, "Photos"},
                                  {WriteStep::Dir, "Photos/2024 Ünïcödé 日本"},
                                  {WriteStep::Dir, "Photos/2024 Ünïcödé 日本/deeper"},
                                  {WriteStep::Dir, "Photos/2024 Ünïcödé 日本/deeper/and deeper still"},
                                  {WriteStep::Dir, "empty folder"},
                                  {WriteStep::Append, "empty.txt", 0}};
  for (int round = 0; round < 5; ++round)
    for (int i = 0; i < 6; ++i)
      steps.push_back({WriteStep::Append, "Photos/IMG_" + std::to_string(1000 + i) + ".JPG",
                       clusterBytes * size_t(1 + (i + round) % 3)});
  for (int i = 0; i < 24; ++i)
    steps.push_back(
        {WriteStep::Append, "Photos/2024 Ünïcödé 日本/small " + std::to_string(i) + ".dat", 700 + size_t(i) * 611});
  const std::string longName = "a rather long file name that needs several name entries to hold it, ";
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 3; ++i)
      steps.push_back({WriteStep::Append,
                       "Photos/2024 Ünïcödé 日本/deeper/and deeper still/" + longName + std::to_string(i) + ".html",
                       clusterBytes * 2 + 100});
  steps.push_back({WriteStep::Append, "contiguous.bin", clusterBytes * 9});
  for (int i = 0; i < 4; ++i) steps.push_back({WriteStep::Append, "Photos/IMG_1001.JPG", clusterBytes});
  for (const char* removed : {"Photos/IMG_1003.JPG", "Photos/2024 Ünïcödé 日本/small 3.dat",
                              "Photos/2024 Ünïcödé 日本/small 11.dat", "Photos/2024 Ünïcödé 日本/small 17.dat"})
    steps.push_back({WriteStep::Remove, removed});
  return steps;
}

// Runs the console program, with `environment` ("NAME=VALUE ...") before it; its output, and its
// exit status in *status.
inline std::string RunCmd(const std::string& arguments, int* status = nullptr, const std::string& environment = "") {
  const fatfault::CommandResult r =
      fatfault::RunCommand(environment + (environment.empty() ? "" : " ") + VANTRELO_CMD + " " + arguments);
  if (status) *status = r.Status;
  return r.Output;
}

// The number after "- NAME: " in the last report of an output.
inline long long Row(const std::string& output, const std::string& name) {
  const size_t at = output.rfind("- " + name + ": ");
  if (at == std::string::npos) return -1;
  return std::stoll(output.substr(at + name.size() + 4));
}

#define SKIP_WITHOUT_FUSE()                                                                                  \
  do {                                                                                                       \
    if (!exfatcheck::FuseAvailable()) GTEST_SKIP() << "skipped: no loop device or FUSE for exfat-fuse here"; \
  } while (0)

}  // namespace exfattest
