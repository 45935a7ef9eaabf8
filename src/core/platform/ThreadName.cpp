// SPDX-License-Identifier: Apache-2.0
#include "platform/ThreadName.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/WindowsText.h"
#elif defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace pkv {
namespace {
thread_local std::string threadName;
}

void setCurrentThreadName(const std::string& name) {
    threadName = name;
#if defined(_WIN32)
    // SetThreadDescription exists from Windows 10 on; importing it would stop the launcher starting
    // on older systems, so it is looked up.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        auto proc = reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription"));
        if (proc) reinterpret_cast<SetDescription>(proc)(GetCurrentThread(), widen(name).c_str());
    }
#elif defined(__linux__)
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
    pthread_setname_np(name.substr(0, 63).c_str());
#endif
}

std::string currentThreadName() { return threadName; }

}  // namespace pkv
