// SPDX-License-Identifier: GPL-2.0-or-later
// A Windows program that says it is ready and then sleeps: a stand-in for another defragmenter
// in the smoke tests under wine. Started under the name the test gives its copy.
#include <windows.h>

#include <cstdio>

int main() {
  printf("ready\n");
  fflush(stdout);
  Sleep(120000);
  return 0;
}
