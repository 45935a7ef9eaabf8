// SPDX-License-Identifier: Apache-2.0
#include "platform/WindowsText.h"

#ifdef _WIN32
#include <windows.h>

namespace pkv {

// Converts text between UTF-8 and UTF-16 and words system error codes. Each conversion calls
// Windows twice, first without an output buffer to learn the length, then to fill a string of
// exactly that size. windowsErrorText sends the system's UTF-16 message through narrow.
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& utf16) {
    // The conversion call fails for a source length of 0, so an empty string is answered here.
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string windowsErrorText(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n && buffer ? narrow(std::wstring(buffer, n)) : std::string();
    // FormatMessageW allocated the buffer; LocalFree accepts the null left by a failed call.
    LocalFree(buffer);
    // "Access is denied.\r\n" for code 5 becomes "Windows error 5: Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return "Windows error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

}  // namespace pkv
#endif
