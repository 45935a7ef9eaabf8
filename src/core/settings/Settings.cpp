// SPDX-License-Identifier: Apache-2.0
#include "settings/Settings.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/Platform.h"
#include "settings/BuildConfig.h"

namespace pkv {
namespace {

std::string https(const std::string& host, const std::string& path) { return "https://" + host + path; }

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Leading "./" parts are dropped before joining, so "././a" becomes a directly under the current
// directory.
std::string absoluteAgainst(const std::string& path, const Platform& platform) {
    if (isAbsolutePath(path)) return path;
    std::string rel = path;
    while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
    return joinPath(platform.currentDirectory(), rel);
}

// Points to the newest copy owned by keptSettings(). Readers load it without the lock, so it is
// stored only once the object is complete.
std::atomic<const Settings*> installed{nullptr};
std::mutex installMutex;
// Callers hold installMutex. The vector holds pointers, so its growth does not move a Settings
// that a reader still refers to, and no entry is ever removed.
std::vector<std::unique_ptr<Settings>>& keptSettings() {
    static std::vector<std::unique_ptr<Settings>> kept;  // earlier copies stay valid for readers
    return kept;
}

}  // namespace

// An empty value, "." and "./" all mean the current directory itself and are answered before the
// join; other relative values are placed under it.
std::string resolveBaseDirectory(const std::string& value, const Platform& platform) {
    if (isAbsolutePath(value)) return value;
    std::string cwd = platform.currentDirectory();
    if (value.empty() || value == "." || value == "./") return cwd;
    std::string rel = value;
    while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
    return joinPath(cwd, rel);
}

std::string gamePlatform(const std::string& baseDir, const Platform& p) {
    if (p.isWindows() && endsWith(p.nativeArchitecture(), "64")) {
        // On 64-bit Windows, an entry with the marker's name in the base directory switches the
        // result to win32. The marker is not looked at on other systems, which report their own
        // name.
        std::string marker = absoluteAgainst(joinPath(baseDir, kUse32BitMarkerName), p);
        return p.entryExists(marker) ? "win32" : "win64";
    }
    return p.osName();
}

std::string launcherUserAgent(const std::string& version, const std::string& gamePlatform) {
    return "Brackenway/" + version + " (" + gamePlatform + ")";
}

BuildInfo BuildInfo::compiledIn() {
    BuildInfo b;
    b.version = PKV_VERSION;
    b.hosts = {PKV_WEB_HOST, PKV_DOWNLOAD_HOST, PKV_CDN_HOST, PKV_SITE_HOST, PKV_STATUS_HOST};
    b.extraCaFile = PKV_EXTRA_CA_FILE;
    std::string keys = PKV_RELEASE_KEYS;
    for (std::size_t start = 0; start < keys.size();) {
        // find() gives npos for the last key, and min() turns that into the end of the string.
        // Empty parts are skipped: "a;;b" gives a and b.
        std::size_t end = std::min(keys.find(';', start), keys.size());
        if (end > start) b.releaseKeys.push_back(keys.substr(start, end - start));
        start = end + 1;
    }
    b.packaged = PKV_PACKAGED_BUILD != 0;
    b.packagedFilesDir = PKV_PACKAGED_FILES_DIR;
    return b;
}

// The port defaults to 443. A part after the last colon counts as a port only if it is all digits;
// otherwise the host keeps it.
HostPort splitHostPort(const std::string& hostValue) {
    HostPort hp{hostValue, 443};
    auto colon = hostValue.rfind(':');
    auto bracket = hostValue.rfind(']');
    // A colon inside brackets belongs to an IPv6 address: "[::1]" keeps port 443, while
    // "[::1]:8443" gives host ::1 and port 8443.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        std::string port = hostValue.substr(colon + 1);
        if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
            hp.host = hostValue.substr(0, colon);
            hp.port = std::stoi(port);
        }
    }
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
        hp.host = hp.host.substr(1, hp.host.size() - 2);
    }
    return hp;
}

// The order matters towards the end: the store path and the user agent both read PatcherBaseDir,
// so it has to be settled first, and the user agent needs Version too.
Settings::Settings(const BuildInfo& build, const Platform& platform) : packaged_(build.packaged) {
    const Hosts& h = build.hosts;
    Version = build.version;
    DefaultAppcast = https(h.download, "/launcher/windows/appcast.xml");
    DefaultJSONLauncherInfo = https(h.download, "/launcher/windows/pkv_launcher.json");
    JSONLauncherDict = {
        {"win32", https(h.download, "/launcher/windows/pkv_launcher.json")},
        {"linux", https(h.download, "/launcher/linux/pkv_launcher.json")},
        {"darwin", https(h.download, "/launcher/mac/pkv_launcher.json")},
    };
    DefaultDownloadLocation = https(h.web, "/");
    SSLConnection = splitHostPort(h.web);
    LoginPostLocation = "/api/login?format=json";
    MirrorListSources = {https(h.web, "/api/mirrors"), https(h.cdn, "/mirrors.txt"), https(h.download, "/patches/")};
    PatchManifestUrl = https(h.cdn, "/content/patchmanifest.txt");
    NewsUrl = https(h.site, "/news/launcher");
    SiteBaseUrl = "https://" + h.site;
    StatusPageUrl = https(h.status, "/status");
    ExtraCaFile = build.extraCaFile;
    ReleaseKeys = build.releaseKeys;

    ResourcesBaseDir = platform.environment("RESOURCES_BASE").value_or("");

    std::string exeDir = platform.executableDirectory();
    packagedFilesDir_ = build.packagedFilesDir.empty() || build.packagedFilesDir == "."
                            ? exeDir
                            : joinPath(exeDir, build.packagedFilesDir);
    // PATCHER_BASE wins even in a packaged build, which otherwise uses the executable's directory.
    // A build that is not packaged works relative to the current directory.
    if (auto base = platform.environment("PATCHER_BASE")) {
        PatcherBaseDir = resolveBaseDirectory(*base, platform);
    } else if (packaged_) {
        PatcherBaseDir = exeDir;
    } else {
        PatcherBaseDir = "./";
    }
    // Made absolute once, here, so a later change of the working directory does not move the store
    // even when PatcherBaseDir is "./".
    UsernameStore = absoluteAgainst(joinPath(PatcherBaseDir, kUsernameStoreName), platform);
    UserAgent = launcherUserAgent(Version, getPlatform(platform));
}

// A system name without an entry gets the default address, which is the same as the win32 one.
const std::string& Settings::launcherInfoUrl(const std::string& osName) const {
    auto it = JSONLauncherDict.find(osName);
    return it == JSONLauncherDict.end() ? DefaultJSONLauncherInfo : it->second;
}

std::string Settings::getPlatform() const { return getPlatform(platform()); }

std::string Settings::getPlatform(const Platform& p) const { return gamePlatform(PatcherBaseDir, p); }

// Packaged builds ignore RESOURCES_BASE and look in the directory worked out from the executable's
// place.
std::string Settings::resource_path(const std::string& name) const {
    if (packaged_) return joinPath(packagedFilesDir_, name);
    return joinPath(ResourcesBaseDir, name);
}

// The usual call is one atomic load. The returned reference stays valid after a later
// installSettings(), but goes on showing the old values.
const Settings& settings() {
    const Settings* s = installed.load(std::memory_order_acquire);
    if (!s) {
        std::lock_guard lock(installMutex);
        s = installed.load();
        // Checked again under the lock, since another thread may have installed settings in the
        // meantime. The constructor runs with installMutex held, so it must not call settings() or
        // installSettings().
        if (!s) {
            keptSettings().push_back(std::make_unique<Settings>(BuildInfo::compiledIn(), platform()));
            s = keptSettings().back().get();
            installed.store(s, std::memory_order_release);
        }
    }
    return *s;
}

// Stores a copy, so the caller's object may go away. Later settings() calls see the new values,
// and if this runs before the first of them, the compiled-in settings are never built.
void installSettings(const Settings& value) {
    std::lock_guard lock(installMutex);
    keptSettings().push_back(std::make_unique<Settings>(value));
    installed.store(keptSettings().back().get(), std::memory_order_release);
}

}  // namespace pkv
