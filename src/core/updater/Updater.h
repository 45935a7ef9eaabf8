// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messages/MessageQueue.h"
#include "updater/SparkleLibrary.h"

namespace pkv {

class Settings;

// The company name, application name and key file handed to WinSparkle.
inline constexpr const char* kSparkleCompanyName = "Pellwick Oskaval";
inline constexpr const char* kSparkleAppName = "Pellwick Launcher";
inline constexpr const char* kSparklePublicKeyResource = "resources/dsa_pub.pem";

// The self-update hook: configures and initialises WinSparkle, answers its two callbacks and
// closes the launcher (through launcherToGui) when WinSparkle asks. One per process, kept until exit.
class Updater {
public:
    // The hook operations a native callback can call, by the callbacks' names.
    enum class Operation { canShutdown, requestShutdown };  // NOLINT(readability-identifier-naming)
    // The C types a callback's result and arguments can have, by the C names.
    enum class CType { none, int_ };  // NOLINT(readability-identifier-naming)
    // A native entry point, stored without its signature; cast to the key's signature to call it.
    using EntryPoint = void (*)();

    // Hands the appcast, the application details, the public key and both callbacks to WinSparkle,
    // initialises it and arranges its clean-up at process exit. Throws when the key cannot be read;
    // WinSparkle then has the appcast and the details but is neither initialised nor cleaned up.
    Updater(MessageQueue& launcherToGui, std::shared_ptr<const SparkleLibrary> sparkle, const Settings& settings);
    // Frees the entry points; the launcher never destroys its hook.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void checkForUpdates();
    bool canShutdown() const;
    void requestShutdown();

    // The cached native entry point for (operation, result type, argument types), made on first request.
    EntryPoint wrapCallback(Operation operation, CType result = CType::none, std::vector<CType> arguments = {});
    std::size_t cachedEntryPoints() const;

    // Runs an operation for a native entry point: its result as a C int (0 for none).
    int invoke(Operation operation);

private:
    struct Key {
        Operation operation;
        CType result;
        std::vector<CType> arguments;
        // NOLINTNEXTLINE(modernize-use-nullptr): a false finding on a defaulted comparison
        auto operator<=>(const Key&) const = default;
    };
    struct Binding;

    MessageQueue& launcherToGui_;
    std::shared_ptr<const SparkleLibrary> sparkle_;
    // What WinSparkle was given, kept for as long as it may read it.
    std::string appcastUrl_;
    std::u16string company_, app_, version_;
    std::string publicKey_;

    mutable std::mutex cacheMutex_;
    std::map<Key, std::unique_ptr<Binding>> cache_;
};

// Reads the update-signing key as text: whole, line endings made "\n". Throws FileSystemError.
std::string readPublicKeyText(const std::string& path);

// Calls win_sparkle_cleanup once at process exit, whichever way the process ends
// (pkv::exitProcess or the C library's exit).
void cleanUpAtProcessExit(std::shared_ptr<const SparkleLibrary> sparkle);

}  // namespace pkv
