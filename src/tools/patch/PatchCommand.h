// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "patcher/PatcherConfig.h"
#include "platform/Platform.h"
#include "settings/Settings.h"

namespace pkv::patchtool {

using pkv::Settings;

// What the command line asked for.
struct PatchOptions {
    enum class Action { Patch, Help, Version };
    Action action = Action::Patch;
    std::optional<std::string> base;  // --base; otherwise PATCHER_BASE
    bool verbose = false;
    bool verify = false;  // --verify: read every file, trust no recorded digest
    // For this run only, in place of what the build has (a staging server's, say).
    std::optional<std::string> manifestUrl;
    std::vector<std::string> mirrorListUrls;  // the sources of the mirror list, in order
    std::optional<std::string> extraCaFile;
    std::vector<std::string> releaseKeyFiles;  // PEM public keys in place of the build's release keys
};

// One option of the command line, as the parser takes it and --help and the manual page show it.
struct PatchOption {
    enum class Id { Base, Verify, ManifestUrl, MirrorListUrl, ExtraCa, ReleaseKey, Verbose, Help, Version };
    Id id;
    const char* shortName;  // nullptr: none
    const char* longName;
    const char* argument;  // nullptr: takes none; "DIR", "URL" or "FILE"
    const char* text;
};
// Every option, in the order --help lists them.
std::span<const PatchOption> patchOptions();

// A command line that cannot be run; its text is for standard error, after which the usage follows.
struct UsageError {
    std::string text;
};

// Reads the arguments after the program's name. Returns the options or a UsageError.
std::variant<PatchOptions, UsageError> parseArguments(const std::vector<std::string>& arguments);

// The patch run's configuration: the installation `base` (resolved as PATCHER_BASE is), the build's hosts,
// files and keys with the run-time overrides of the options in place. Throws ReleaseKeyError for a
// --release-key file that holds no Ed25519 public key.
PatcherConfig runConfig(const Settings& build, const std::string& base, const PatchOptions& options,
                        const Platform& platform);

// What --version prints: the version and the hosts, files and release keys the build has.
std::string versionText(const Settings& settings);

std::string usageLine();
// The text of --help; the man page is made from the same parts.
std::string helpText();
// The manual page, section 1, in man(7) format.
std::string manPage(const std::string& version, const std::string& date);

// The game folder the launcher's start script gives each player: $XDG_DATA_HOME/pellwick-oskaval, or
// ~/.local/share/pellwick-oskaval when XDG_DATA_HOME is not an absolute path. No value without HOME then.
std::optional<std::string> playerGameFolder(const Platform& platform);
// The installation when neither --base nor PATCHER_BASE names one: the player's game folder for the
// pellwick-patch installed beside the start script, none for any other build (one of the two is required).
std::optional<std::string> defaultBase(const Platform& platform);

// Why the installation directory cannot be patched (missing, not a directory, not writable), or no value.
std::optional<std::string> baseDirectoryProblem(const std::string& base);

// Collects, from the run log's records while it lives, what a failure report needs: each mirror and
// mirror-list source that failed with its reason, and the last warning.
class FailureNotes {
public:
    FailureNotes();
    ~FailureNotes();
    FailureNotes(const FailureNotes&) = delete;
    FailureNotes& operator=(const FailureNotes&) = delete;

    // The lines to print for a failed run (without the program's name); with `verbose`, the failure's
    // call stack follows its description.
    std::vector<std::string> report(std::exception_ptr failure, bool verbose) const;

private:
    struct Place {
        std::string where, reason;
    };
    void note(const std::string& message, const std::string& record, bool warning);
    // The failure is the last mirror-list source's (so every source failed).
    bool failedSource(std::exception_ptr failure) const;

    int observer_ = 0;
    mutable std::mutex mutex_;
    std::vector<Place> mirrors_, sources_;
    std::string lastWarning_;
};

}  // namespace pkv::patchtool
