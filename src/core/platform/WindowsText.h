// SPDX-License-Identifier: Apache-2.0
#pragma once

#ifdef _WIN32
#include <string>

namespace pkv {

// The launcher's strings are UTF-8; Windows' wide calls take UTF-16.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
// "Windows error N: <the system's text>" for a GetLastError code.
std::string windowsErrorText(unsigned long code);

}  // namespace pkv
#endif
