// SPDX-License-Identifier: Apache-2.0
// A stand-in game for the Windows process tests: writes what it was started with to the file named by
// PKV_TEST_RECORD (UTF-8, one "key=value" a line) and exits with the code in PKV_TEST_EXIT.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string variable(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value ? utf8(value) : std::string("<absent>");
}

}  // namespace

int main() {
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    const wchar_t* recordPath = _wgetenv(L"PKV_TEST_RECORD");
    if (recordPath) {
        if (FILE* f = _wfopen(recordPath, L"wb")) {
            std::string text = "cwd=" + utf8(cwd) + "\n" + "PKV_PLAYCOOKIE=" + variable(L"PKV_PLAYCOOKIE") + "\n" +
                               "PKV_GAMESERVER=" + variable(L"PKV_GAMESERVER") + "\n" +
                               "PKV_PERSISTCOOKIE=" + variable(L"PKV_PERSISTCOOKIE") + "\n" +
                               "console=" + (GetConsoleWindow() ? "yes" : "no") + "\n";
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }
    if (_wgetenv(L"PKV_TEST_SLEEP")) Sleep(static_cast<DWORD>(_wtoi(_wgetenv(L"PKV_TEST_SLEEP"))));
    const wchar_t* code = _wgetenv(L"PKV_TEST_EXIT");
    ExitProcess(code ? static_cast<UINT>(std::wcstoul(code, nullptr, 0)) : 0u);
}
