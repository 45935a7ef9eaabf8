// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace pkv {

// The current call stack, one demangled frame per entry, innermost first. Empty where the C library
// cannot walk the stack (Windows).
std::vector<std::string> captureStackTrace(int skipFrames = 0);

// The source form of a C++ symbol or type name; the name itself when it is not a mangled one.
std::string demangle(const char* name);

}  // namespace pkv
