// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pkv {

class Platform;

// The five operator hosts, each "host" or "host:port".
struct Hosts {
    std::string web;
    std::string download;
    std::string cdn;
    std::string site;
    std::string status;
};

// How this build was made: the deployment values compiled in.
struct BuildInfo {
    std::string version;
    Hosts hosts;
    std::string extraCaFile;  // PEM file trusted besides the system roots; empty for none
    // Ed25519 public keys that sign releases, each the base64 text of its PEM form; none: releases are
    // not checked.
    std::vector<std::string> releaseKeys;
    bool packaged = false;         // installed for players rather than run from a build tree
    std::string packagedFilesDir;  // relative to the executable's directory

    static BuildInfo compiledIn();
};

struct HostPort {
    std::string host;
    int port = 443;
};

// Files of the launcher's own in the installation: the saved-login store, the details of a fatal
// failure, and the marker that makes 64-bit Windows use the 32-bit game.
inline constexpr const char* kUsernameStoreName = ".users";
inline constexpr const char* kCrashFileName = "crash.txt";
inline constexpr const char* kUse32BitMarkerName = ".use_32bit";

// Splits "host" or "host:port" ("[v6]:port" too); port 443 when none is given.
HostPort splitHostPort(const std::string& hostValue);

// The installation directory that a PATCHER_BASE value names. A relative value is resolved once, against
// the current directory, so that the game launch's change of directory cannot move the installation; the
// empty value is the current directory.
std::string resolveBaseDirectory(const std::string& value, const Platform& platform);
// Which platform's game files the installation in `baseDir` uses; looks at its 32-bit marker file.
std::string gamePlatform(const std::string& baseDir, const Platform& platform);
// The User-Agent of the launcher's requests.
std::string launcherUserAgent(const std::string& version, const std::string& gamePlatform);

// The process-wide, read-only settings. Made once at start-up from the build and the platform seam.
class Settings {
public:
    Settings(const BuildInfo& build, const Platform& platform);

    // The settings keep the names the system gives them (UpperCamelCase).
    // NOLINTBEGIN(readability-identifier-naming)
    std::string Version;
    std::string DefaultAppcast;
    std::string DefaultJSONLauncherInfo;
    std::map<std::string, std::string> JSONLauncherDict;
    std::string DefaultDownloadLocation;
    HostPort SSLConnection;
    std::string LoginPostLocation;
    std::vector<std::string> MirrorListSources;
    std::string PatchManifestUrl;
    std::string NewsUrl;
    std::string SiteBaseUrl;
    std::string StatusPageUrl;
    std::string ResourcesBaseDir;
    std::string PatcherBaseDir;
    std::string UsernameStore;
    std::string UserAgent;
    std::string ExtraCaFile;
    // The keys a patch manifest's signed release must be signed with (BuildInfo::releaseKeys); empty: the
    // signed release is never fetched.
    std::vector<std::string> ReleaseKeys;
    // NOLINTEND(readability-identifier-naming)

    bool packagedBuild() const { return packaged_; }
    const std::string& packagedFilesDirectory() const { return packagedFilesDir_; }
    // The launcher-version information URL for an OS name (DefaultJSONLauncherInfo when it has no entry).
    const std::string& launcherInfoUrl(const std::string& osName) const;

    // Which platform's game files this installation uses; looks at the marker file on every call.
    std::string getPlatform() const;
    std::string getPlatform(const Platform& platform) const;
    // Where a resource named "resources/..." lies. Does not check that it exists.
    std::string resource_path(const std::string& name) const;

private:
    bool packaged_;
    std::string packagedFilesDir_;
};

// The settings of this process. installSettings is called once at start-up (tests may call it again).
const Settings& settings();
void installSettings(const Settings& s);

}  // namespace pkv
