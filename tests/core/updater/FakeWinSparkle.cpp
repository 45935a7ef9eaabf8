// SPDX-License-Identifier: Apache-2.0
// A stand-in for WinSparkle with the eight functions the launcher calls. Every call is appended as
// one line to the file named by FAKE_WINSPARKLE_RECORD at its first call: the function's name, then each argument as
// the hex of its bytes up to and including the terminating NUL (callbacks: their address in hex).
// With FAKE_WINSPARKLE_ON_CHECK=shutdown, the update check asks from a thread of its own whether the
// launcher may close and, on 1, asks it to close (as when an update is ready to install).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using CanShutdown = int (*)();
using ShutdownRequest = void (*)();

// Heap objects, never destroyed: the launcher calls win_sparkle_cleanup while the process ends.
std::mutex& recordMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::thread*& worker() {
    static std::thread* t = nullptr;
    return t;
}
CanShutdown canShutdown = nullptr;
ShutdownRequest shutdownRequest = nullptr;

std::string hex(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string narrowArg(const char* s) { return hex(s, std::strlen(s) + 1); }

std::string wideArg(const char16_t* s) {
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return hex(s, (n + 1) * sizeof(char16_t));
}

template <typename F>
std::string pointerArg(F f) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(f)));
    return buffer;
}

// The record file is fixed by this copy's first call, so that a copy loaded by an earlier test and
// cleaned up at exit writes to its own file.
void record(const std::string& line) {
    std::lock_guard lock(recordMutex());
    static std::string* path = nullptr;
    if (!path) {
        const char* named = std::getenv("FAKE_WINSPARKLE_RECORD");
        if (!named) return;
        path = new std::string(named);
    }
    if (FILE* f = std::fopen(path->c_str(), "ab")) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

void joinWorker() {
    if (worker() && worker()->joinable()) worker()->join();
    delete worker();
    worker() = nullptr;
}

}  // namespace

FAKE_EXPORT void win_sparkle_set_appcast_url(const char* url) { record("set_appcast_url " + narrowArg(url)); }

FAKE_EXPORT void win_sparkle_set_app_details(const char16_t* company, const char16_t* app, const char16_t* version) {
    record("set_app_details " + wideArg(company) + " " + wideArg(app) + " " + wideArg(version));
}

FAKE_EXPORT void win_sparkle_set_dsa_pub_pem(const char* pem) { record("set_dsa_pub_pem " + narrowArg(pem)); }

FAKE_EXPORT void win_sparkle_set_can_shutdown_callback(CanShutdown callback) {
    canShutdown = callback;
    record("set_can_shutdown_callback " + pointerArg(callback));
}

FAKE_EXPORT void win_sparkle_set_shutdown_request_callback(ShutdownRequest callback) {
    shutdownRequest = callback;
    record("set_shutdown_request_callback " + pointerArg(callback));
}

FAKE_EXPORT void win_sparkle_init() { record("init"); }

FAKE_EXPORT void win_sparkle_check_update_without_ui() {
    record("check_update_without_ui");
    const char* mode = std::getenv("FAKE_WINSPARKLE_ON_CHECK");
    if (!mode || std::strcmp(mode, "shutdown") != 0) return;
    joinWorker();
    worker() = new std::thread([] {
        int answer = canShutdown();
        record("can_shutdown_callback -> " + std::to_string(answer) + " on the library's thread");
        if (answer == 1) {
            shutdownRequest();
            record("shutdown_request_callback on the library's thread");
        }
    });
}

FAKE_EXPORT void win_sparkle_cleanup() {
    joinWorker();
    record("cleanup");
}

// For the tests: waits for the check's thread to finish.
FAKE_EXPORT void fake_winsparkle_join() { joinWorker(); }
