// SPDX-License-Identifier: GPL-2.0-or-later
// Every test program runs the programs it starts in an instance scope of its own, so that the
// instance check of a program under test meets only the programs that this test process started,
// never those of another test run or of a user on the same machine.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

struct InstanceScope {
  InstanceScope() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string scope = "test-" + std::to_string(getpid()) + "-" + std::to_string(now);
    setenv("VANTRELO_TEST_INSTANCE_SCOPE", scope.c_str(), 1);
  }
};

const InstanceScope Scope;

}  // namespace
