// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

namespace pkv {

class Settings;

// File name of the auto-update library the launcher uses on Windows.
inline constexpr const char* kSparkleLibraryName = "WinSparkle.dll";

// The eight WinSparkle functions the launcher calls, resolved from a loaded library. The library is
// never unloaded: WinSparkle's thread may run until its clean-up at process exit.
// Wide strings are UTF-16 (Windows' wchar_t), spelled char16_t so that the stand-in used by the
// tests on other systems receives the same bytes.
struct SparkleLibrary {
    using CanShutdownCallback = int (*)();
    using ShutdownRequestCallback = void (*)();

    std::string location;
    // Each named after its entry point, "win_sparkle_" + the name.
    // NOLINTBEGIN(readability-identifier-naming)
    void (*set_appcast_url)(const char* url) = nullptr;
    void (*set_app_details)(const char16_t* company, const char16_t* app, const char16_t* version) = nullptr;
    void (*set_dsa_pub_pem)(const char* pem) = nullptr;
    void (*set_can_shutdown_callback)(CanShutdownCallback) = nullptr;
    void (*set_shutdown_request_callback)(ShutdownRequestCallback) = nullptr;
    void (*init)() = nullptr;
    void (*check_update_without_ui)() = nullptr;
    void (*cleanup)() = nullptr;
    // NOLINTEND(readability-identifier-naming)
};

// Where the library is loaded from: in a packaged build the copy among the packaged files; in a
// development run PatcherBaseDir + "/" + the name.
std::string sparkleLibraryLocation(const Settings& settings, const std::string& libraryName = kSparkleLibraryName);

// Loads the library and resolves all eight functions. Throws Error when the library cannot be loaded
// or lacks one of them.
std::shared_ptr<const SparkleLibrary> loadSparkleLibrary(const std::string& location);

}  // namespace pkv
