// SPDX-License-Identifier: GPL-2.0-or-later
// Program entry of VantreloCmd.
#include "console/console_main.h"
#include "engine/front_end.h"

#ifdef _WIN32

int wmain(int argc, wchar_t** argv) { return ConsoleMain(argc, argv, RunEngine); }

#else

#include <string>
#include <vector>

#include "engine/text.h"

// Arguments become UTF-16 units; bytes that are not UTF-8 travel as lone surrogates and come
// back as the same bytes, so any host path survives.
int main(int argc, char** argv) {
  std::vector<std::wstring> wide;
  wide.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) wide.push_back(WideText(argv[i]));
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& argument : wide) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  return ConsoleMain(argc, pointers.data(), RunEngine);
}

#endif
