// SPDX-License-Identifier: Apache-2.0
#include "PatchCommand.h"

#include <algorithm>
#include <span>

#include "HelpText.h"
#include "errors/Error.h"
#include "logging/Logger.h"
#include "patcher/PatcherErrors.h"
#include "platform/FileSystem.h"
#include "releasesig/SignedRelease.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pkv::patchtool {
using tools::roffText;
using tools::wrapWords;

namespace {

// The one table of the options: the parser takes what it names and nothing else, --help and the manual
// page list it.
constexpr PatchOption kOptions[] = {
    {PatchOption::Id::Base, "-b", "--base", "DIR",
#if PKV_PATCH_DEFAULTS_TO_PLAYER_FOLDER
     "the game installation to bring up to date (default: $PATCHER_BASE, else the launcher's game folder "
     "$XDG_DATA_HOME/" PKV_PLAYER_GAME_FOLDER ", made when missing)"},
#else
     "the game installation to bring up to date (default: $PATCHER_BASE; one of the two is required)"},
#endif
    {PatchOption::Id::Verify, nullptr, "--verify", nullptr,
     "read every file to check its digest, as after a crash, instead of trusting the digests that earlier runs "
     "recorded for files that have not changed since"},
    {PatchOption::Id::ManifestUrl, nullptr, "--manifest-url", "URL",
     "for this run, read the patch manifest from URL instead of the built-in one (a staging server's, to "
     "install and test a release before it goes live)"},
    {PatchOption::Id::MirrorListUrl, nullptr, "--mirror-list-url", "URL",
     "for this run, read the mirror list from URL instead of the built-in sources; repeat for more sources, "
     "asked in order"},
    {PatchOption::Id::ExtraCa, nullptr, "--extra-ca", "FILE",
     "for this run, trust the certificates of this PEM file besides the system's, instead of the built-in "
     "one (a staging server's CA)"},
    {PatchOption::Id::ReleaseKey, nullptr, "--release-key", "FILE",
     "for this run, accept only releases signed with the Ed25519 public key in this PEM file (as openssl pkey "
     "-pubout writes it) instead of the built-in release keys, and check them even when the build has none; "
     "repeat for more keys"},
    {PatchOption::Id::Verbose, "-v", "--verbose", nullptr,
     "on failure, also print the failure's call stack (the run log always has it)"},
    {PatchOption::Id::Help, "-h", "--help", nullptr, "print this help and exit"},
    {PatchOption::Id::Version, "-V", "--version", nullptr,
     "print the version and what the build patches from (the patch manifest's URL, the mirror list's sources, "
     "the extra CA file) and the release keys it checks signed releases with, and exit"},
};

constexpr const char* kSummary =
    "Bring a Pellwick Oskaval game installation up to date from the operator's download mirrors, as the "
    "launcher does before each login: every file the patch manifest names for this platform is checked by "
    "its SHA-1 digest and patched or downloaded afresh. A file whose size, times and identity on disk are "
    "those that an earlier run recorded with its digest is not read again. One patch run per installation at a "
    "time: a second one waits for the first. A build with release keys takes a manifest only with its signed "
    "release document (the manifest's URL followed by .sig) signed by one of them, unexpired, for the manifest's "
    "exact bytes, and no older than the newest release the installation has accepted; anything else is refused "
    "before a file is touched.";

constexpr std::pair<const char*, const char*> kExitStatus[] = {
    {"0", "the installation is up to date"},
    {"1", "it is not: the reason is on standard error, the details in the run log"},
    {"2", "wrong usage"},
};

constexpr const char* kEnvironment = "PATCHER_BASE";
constexpr const char* kEnvironmentText = "the installation directory when --base is not given";
constexpr const char* kFilesText =
    "DIR/logs_launcher: the run logs, one per run, shared with the launcher. DIR/.pkv-digests: the digests "
    "recorded by the runs; removing it only makes the next run read every file. DIR/.pkv-release: the newest "
    "signed release number the installation has accepted from each release key; an older signed release is "
    "refused. Releases taken with --release-key are kept under that key and never raise the number the "
    "launcher's own keys are held to. DIR/.temp: downloads being staged, removed after a run that succeeded; "
    "a stopped run's are removed by the next.";

// "Couldn't connect: ..." out of a record's description line "pkv::TransportError: Couldn't connect: ...".
std::string reasonOf(const std::string& record) {
    auto newline = record.find('\n');
    if (newline == std::string::npos) return "";
    std::string description = record.substr(newline + 1, record.find('\n', newline + 1) - newline - 1);
    auto colon = description.find(": ");
    return colon == std::string::npos ? description : description.substr(colon + 2);
}

bool isEmptyTextFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return *e.what() == '\0';
    } catch (...) {
        return true;
    }
}

template <class T>
bool failureIs(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const T&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::span<const PatchOption> patchOptions() { return kOptions; }

std::variant<PatchOptions, UsageError> parseArguments(const std::vector<std::string>& arguments) {
    PatchOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // A long option with a value takes it after "=" too.
        const auto eq = a.find('=');
        const PatchOption* option = nullptr;
        for (const auto& o : kOptions) {
            if (a == o.longName || (o.shortName && a == o.shortName) ||
                (o.argument && eq != std::string::npos && a.compare(0, eq, o.longName) == 0)) {
                option = &o;
                break;
            }
        }
        if (!option) return UsageError{(a.starts_with("-") ? "unknown option " : "unexpected argument ") + a};
        std::string value;
        if (option->argument) {
            const bool inlineValue = a != option->longName && a != (option->shortName ? option->shortName : "");
            if (inlineValue) {
                value = a.substr(eq + 1);
            } else if (i + 1 == arguments.size()) {
                const std::string_view argument = option->argument;
                std::string message = "option " + a;
                message += argument == "DIR"   ? " needs a directory"
                           : argument == "URL" ? " needs a URL"
                                               : " needs a file";
                return UsageError{message};
            } else {
                value = arguments[++i];
            }
        }
        switch (option->id) {
            case PatchOption::Id::Help: options.action = PatchOptions::Action::Help; return options;
            case PatchOption::Id::Version: options.action = PatchOptions::Action::Version; return options;
            case PatchOption::Id::Verbose: options.verbose = true; break;
            case PatchOption::Id::Verify: options.verify = true; break;
            case PatchOption::Id::Base:
                if (value.empty()) return UsageError{"the installation directory is empty"};
                options.base = value;
                break;
            case PatchOption::Id::ReleaseKey:
                if (value.empty()) return UsageError{"option --release-key needs a file"};
                options.releaseKeyFiles.push_back(value);
                break;
            case PatchOption::Id::ExtraCa:
                if (value.empty()) return UsageError{"option --extra-ca needs a file"};
                options.extraCaFile = value;
                break;
            case PatchOption::Id::ManifestUrl:
            case PatchOption::Id::MirrorListUrl:
                if (!value.starts_with("https://") && !value.starts_with("http://")) {
                    return UsageError{"option " + std::string(option->longName) +
                                      " needs an https:// or http:// URL, not \"" + value + "\""};
                }
                if (option->id == PatchOption::Id::ManifestUrl) {
                    options.manifestUrl = value;
                } else {
                    options.mirrorListUrls.push_back(value);
                }
                break;
        }
    }
    return options;
}

PatcherConfig runConfig(const Settings& build, const std::string& base, const PatchOptions& options,
                        const Platform& platform) {
    PatcherConfig config;
    config.baseDir = resolveBaseDirectory(base, platform);
    config.platform = gamePlatform(config.baseDir, platform);
    config.mirrorListSources = options.mirrorListUrls.empty() ? build.MirrorListSources : options.mirrorListUrls;
    config.manifestUrl = options.manifestUrl.value_or(build.PatchManifestUrl);
    config.extraCaFile = options.extraCaFile.value_or(build.ExtraCaFile);
    if (options.releaseKeyFiles.empty()) {
        config.releaseKeys = build.ReleaseKeys;
    } else {
        for (const auto& file : options.releaseKeyFiles)
            config.releaseKeys.push_back(ReleasePublicKey::fromPemFile(file).text());
    }
    config.userAgent = launcherUserAgent(build.Version, config.platform);
    return config;
}

std::string versionText(const Settings& settings) {
    std::string out = "pellwick-patch " + settings.Version + "\n";
    out += "Patch manifest:     " + settings.PatchManifestUrl + "\n";
    for (std::size_t i = 0; i < settings.MirrorListSources.size(); ++i)
        out += std::string(i ? "                    " : "Mirror list from:   ") + settings.MirrorListSources[i] + "\n";
    out += "Extra CA file:      " + (settings.ExtraCaFile.empty() ? std::string("none") : settings.ExtraCaFile) + "\n";
    if (settings.ReleaseKeys.empty()) out += "Release keys:       none (releases are not checked)\n";
    for (std::size_t i = 0; i < settings.ReleaseKeys.size(); ++i)
        out += std::string(i ? "                    " : "Release keys:       ") + settings.ReleaseKeys[i] + "\n";
    return out;
}

std::string usageLine() {
    return "Usage: pellwick-patch [--base DIR] [--verify] [--verbose]\n"
           "                      [--manifest-url URL] [--mirror-list-url URL]... [--extra-ca FILE]\n"
           "                      [--release-key FILE]...";
}

std::string helpText() {
    std::string out = usageLine() + "\n" + wrapWords(kSummary, 0) + "\n\nOptions:\n";
    for (const auto& o : kOptions) out += tools::helpOptionRow(o.shortName, o.longName, o.argument, o.text, 22, 2);
    out += "\nEnvironment:\n  " + std::string(kEnvironment) + "  " + kEnvironmentText + "\n";
    out += "\nFiles:\n  " + wrapWords(kFilesText, 2) + "\n";
    out += "\nExit status:\n";
    for (const auto& [code, text] : kExitStatus) out += "  " + std::string(code) + "  " + text + "\n";
    return out;
}

std::string manPage(const std::string& version, const std::string& date) {
    std::string out = ".TH PELLWICK-PATCH 1 \"" + date + "\" \"pellwick-patch " + version + "\" \"User Commands\"\n";
    out += ".SH NAME\npellwick\\-patch \\- bring a Pellwick Oskaval game installation up to date\n";
    out +=
        ".SH SYNOPSIS\n.B pellwick\\-patch\n[\\fB\\-\\-base\\fR \\fIDIR\\fR] [\\fB\\-\\-verify\\fR] "
        "[\\fB\\-\\-verbose\\fR] [\\fB\\-\\-manifest\\-url\\fR \\fIURL\\fR] "
        "[\\fB\\-\\-mirror\\-list\\-url\\fR \\fIURL\\fR]... [\\fB\\-\\-extra\\-ca\\fR \\fIFILE\\fR] "
        "[\\fB\\-\\-release\\-key\\fR \\fIFILE\\fR]...\n";
    out += ".SH DESCRIPTION\n" + roffText(kSummary) + "\n.SH OPTIONS\n";
    for (const auto& o : kOptions) out += tools::manOptionEntry(o.shortName, o.longName, o.argument, o.text);
    out += ".SH ENVIRONMENT\n.TP\n.B " + roffText(kEnvironment) + "\n" + roffText(kEnvironmentText) + "\n";
    out += ".SH FILES\n" + roffText(kFilesText) + "\n.SH EXIT STATUS\n";
    for (const auto& [code, text] : kExitStatus) out += ".TP\n.B " + std::string(code) + "\n" + roffText(text) + "\n";
    return out;
}

std::optional<std::string> playerGameFolder(const Platform& platform) {
    std::string dataHome = platform.environment("XDG_DATA_HOME").value_or("");
    if (!isAbsolutePath(dataHome)) {
        std::string home = platform.environment("HOME").value_or("");
        if (home.empty()) return std::nullopt;
        dataHome = joinPath(home, ".local/share");
    }
    return joinPath(dataHome, PKV_PLAYER_GAME_FOLDER);
}

std::optional<std::string> defaultBase([[maybe_unused]] const Platform& platform) {
#if PKV_PATCH_DEFAULTS_TO_PLAYER_FOLDER
    return playerGameFolder(platform);
#else
    return std::nullopt;
#endif
}

std::optional<std::string> baseDirectoryProblem(const std::string& base) {
    std::error_code ec;
    auto status = std::filesystem::status(pathFromUtf8(base), ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return "the installation directory " + base + " does not exist";
    if (ec) return "the installation directory " + base + " cannot be examined: " + ec.message();
    if (status.type() != std::filesystem::file_type::directory) return base + " is not a directory";
#ifdef _WIN32
    (void)0;  // Windows' access bits say little; a write failure reports itself
#else
    if (::access(base.c_str(), W_OK | X_OK) != 0) return "the installation directory " + base + " is not writable";
#endif
    return std::nullopt;
}

FailureNotes::FailureNotes() {
    observer_ = LogSink::addObserver(
        [this](const std::string&, LogLevel level, const std::string& message, const std::string& record) {
            if (level == LogLevel::Error || level == LogLevel::Warning)
                note(message, record, level == LogLevel::Warning);
        });
}

FailureNotes::~FailureNotes() { LogSink::removeObserver(observer_); }

void FailureNotes::note(const std::string& message, const std::string& record, bool warning) {
    static const std::string kMirror = "Mirror ", kMirrorEnd = " failed integrity checks, removing...";
    static const std::string kSource = "Error fetching from ";
    std::lock_guard lock(mutex_);
    if (warning) {
        lastWarning_ = message;
        return;
    }
    auto add = [&](std::vector<Place>& places, const std::string& where) {
        bool known = std::any_of(places.begin(), places.end(), [&](const Place& p) { return p.where == where; });
        if (!known) places.push_back({where, reasonOf(record)});
    };
    if (message.starts_with(kMirror) && message.ends_with(kMirrorEnd)) {
        add(mirrors_, message.substr(kMirror.size(), message.size() - kMirror.size() - kMirrorEnd.size()));
    } else if (message.starts_with(kSource)) {
        add(sources_, message.substr(kSource.size()));
    }
}

bool FailureNotes::failedSource(std::exception_ptr failure) const {
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkError& e) {
        return std::any_of(sources_.begin(), sources_.end(), [&](const Place& p) { return p.where == e.url(); });
    } catch (...) {
        return false;
    }
}

std::vector<std::string> FailureNotes::report(std::exception_ptr failure, bool verbose) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    if (failureIs<NoMirrorsException>(failure) && !mirrors_.empty()) {
        lines.push_back("every download mirror failed:");
        for (const auto& m : mirrors_) lines.push_back("  " + m.where + ": " + m.reason);
    } else if (failedSource(failure)) {
        lines.push_back("no mirror list could be fetched:");
        for (const auto& s : sources_) lines.push_back("  " + s.where + ": " + s.reason);
    } else if (failureIs<NoMirrorsException>(failure)) {
        lines.push_back("the mirror list holds no mirror");
    } else if (failureIs<ReleaseRefusedError>(failure)) {
        try {
            std::rethrow_exception(failure);
        } catch (const ReleaseRefusedError& e) {
            lines.push_back(e.what());
        }
    } else {
        std::string description = describeFailure(failure);
        if (isEmptyTextFailure(failure) && description.ends_with(": ")) description.resize(description.size() - 2);
        lines.push_back(description);
        if (isEmptyTextFailure(failure) && !lastWarning_.empty()) lines.push_back("  " + lastWarning_);
    }
    if (verbose) {
        auto rendered = renderFailure(failure);
        lines.insert(lines.end(), rendered.begin() + 1, rendered.end());
    }
    return lines;
}

}  // namespace pkv::patchtool
