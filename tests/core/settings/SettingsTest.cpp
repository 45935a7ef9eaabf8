// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/Settings.h"
#include "support/FakePlatform.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

// Checks how Settings derives the platform name, user agent, base directory, resource paths and
// URLs from a build description and a fake platform. Each test fills a FakePlatform, passes it
// with the result of build() to Settings and compares the public members. The fake must be filled
// before Settings is constructed, because the base directory and the user agent are settled there.
// Two parameterised suites hold the platform and base directory rules as tables, and the remaining
// tests cover resources, URLs and host splitting.
BuildInfo build(bool packaged) {
    BuildInfo b;
    b.version = "1.5.9";
    // Every host differs, so a URL built from the wrong one fails its test. Only one has a port,
    // which shows that a port given here is carried into the URLs.
    b.hosts = {"web.test", "dl.test:8443", "cdn.test", "site.test", "status.test"};
    b.packaged = packaged;
    b.packagedFilesDir = ".";
    return b;
}

struct PlatformCase {
    const char* label;
    const char* os;
    const char* arch;
    bool marker;
    const char* expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.label; }

class PlatformRules : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformRules, PlatformNameAndUserAgentFollowOsArchitectureAndMarker) {
    const auto& c = GetParam();
    test::TempDir exe;
    // An empty file is enough, as the marker counts by its presence. It lies beside the executable
    // because that is the base directory of a packaged build without PATCHER_BASE.
    if (c.marker) exe.write(".use_32bit", "");
    test::FakePlatform p;
    p.os = c.os;
    p.arch = c.arch;
    p.exeDir = exe.path();
    Settings s(build(true), p);
    EXPECT_EQ(s.PatcherBaseDir, exe.path());
    EXPECT_EQ(s.getPlatform(p), c.expected);
    EXPECT_EQ(s.UserAgent, std::string("Brackenway/1.5.9 (") + c.expected + ")");
}

// The marker matters only where Windows would otherwise be win64: AMD64 gives win64 without it and
// win32 with it, while x86 is win32 either way. Other systems keep their own name, so linux with a
// marker is still linux.
INSTANTIATE_TEST_SUITE_P(Settings, PlatformRules,
                         ::testing::Values(PlatformCase{"win64", "win32", "AMD64", false, "win64"},
                                           PlatformCase{"win64_marker", "win32", "AMD64", true, "win32"},
                                           PlatformCase{"arm64_windows", "win32", "ARM64", false, "win64"},
                                           PlatformCase{"win32", "win32", "x86", false, "win32"},
                                           PlatformCase{"win32_marker_changes_nothing", "win32", "x86", true, "win32"},
                                           PlatformCase{"linux", "linux", "x86_64", true, "linux"},
                                           PlatformCase{"darwin", "darwin", "arm64", false, "darwin"},
                                           PlatformCase{"other_os", "freebsd", "amd64", false, "freebsd"}),
                         [](const auto& tc) { return std::string(tc.param.label); });

TEST(Settings, MarkerDirectoryCountsAndLaterMarkerChangesPlatformButNotUserAgent) {
    test::TempDir base;
    test::FakePlatform p;
    p.os = "win32";
    p.arch = "AMD64";
    p.env["PATCHER_BASE"] = base.path();
    Settings s(build(false), p);
    EXPECT_EQ(s.getPlatform(p), "win64");
    // The marker is made after construction. getPlatform looks for it at each call and changes its
    // answer from win64 to win32, while UserAgent keeps the text it was given in the constructor.
    std::filesystem::create_directory(base.file(".use_32bit"));
    EXPECT_EQ(s.getPlatform(p), "win32");
    EXPECT_EQ(s.UserAgent, "Brackenway/1.5.9 (win64)");
}

struct BaseCase {
    const char* label;
    bool packaged;
    std::optional<std::string> patcherBase;  // relative to the fake cwd when not absolute
    std::string expectedBase;                // "<cwd>" and "<exe>" are replaced
};
void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.label; }

class BaseDirectory : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseDirectory, ChosenFromVariablePackagedExecutableOrCurrentDirectory) {
    const auto& c = GetParam();
    test::FakePlatform p;
    p.os = "linux";
    p.cwd = "/home/player/start";
    p.exeDir = "/opt/game";
    if (c.patcherBase) p.env["PATCHER_BASE"] = *c.patcherBase;
    Settings s(build(c.packaged), p);
    EXPECT_EQ(s.PatcherBaseDir, c.expectedBase);
    // The default base is kept as "./", yet the path of the user store is absolute: "./" with the
    // cwd /home/player/start gives /home/player/start/.users.
    std::string base = c.expectedBase == "./" ? "/home/player/start" : c.expectedBase;
    EXPECT_EQ(s.UsernameStore, base + "/.users");
}

// An empty variable is not the same as an unset one: unset gives "./" in a development build,
// while empty resolves to the full current directory. A relative value is joined to the cwd, so
// "game/dir" becomes /home/player/start/game/dir, and a leading "./" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Settings, BaseDirectory,
    ::testing::Values(BaseCase{"dev_no_variable", false, std::nullopt, "./"},
                      BaseCase{"packaged_no_variable", true, std::nullopt, "/opt/game"},
                      BaseCase{"variable_wins_over_packaged", true, "/srv/pkv", "/srv/pkv"},
                      BaseCase{"empty_variable_is_current_directory", false, "", "/home/player/start"},
                      BaseCase{"relative_variable_resolved_once", false, "game/dir", "/home/player/start/game/dir"},
                      BaseCase{"dot_slash_relative", false, "./game", "/home/player/start/game"}),
    [](const auto& tc) { return std::string(tc.param.label); });

TEST(Settings, ResourcePathDevelopmentAndPackaged) {
    test::FakePlatform p;
    p.os = "linux";
    p.exeDir = "/opt/game";
    EXPECT_EQ(Settings(build(false), p).resource_path("resources/Background.png"), "resources/Background.png");
    // This stays set for the packaged cases below, which therefore also show that a packaged build
    // ignores it.
    p.env["RESOURCES_BASE"] = "/src/launcher";
    EXPECT_EQ(Settings(build(false), p).resource_path("resources/dsa_pub.pem"), "/src/launcher/resources/dsa_pub.pem");
    EXPECT_EQ(Settings(build(true), p).resource_path("resources/XButton/normal.png"),
              "/opt/game/resources/XButton/normal.png");
    BuildInfo sub = build(true);
    // The packaged files directory is taken relative to the executable: /opt/game and launcher
    // give /opt/game/launcher. The "." from build() leaves no trace in the path.
    sub.packagedFilesDir = "launcher";
    EXPECT_EQ(Settings(sub, p).resource_path("resources/Background.png"),
              "/opt/game/launcher/resources/Background.png");
}

TEST(Settings, UrlsAreBuiltFromTheHosts) {
    test::FakePlatform p;
    p.os = "linux";
    Settings s(build(false), p);
    // The appcast address names the windows folder although the fake platform is linux.
    EXPECT_EQ(s.DefaultAppcast, "https://dl.test:8443/launcher/windows/appcast.xml");
    EXPECT_EQ(s.launcherInfoUrl("linux"), "https://dl.test:8443/launcher/linux/pkv_launcher.json");
    EXPECT_EQ(s.launcherInfoUrl("darwin"), "https://dl.test:8443/launcher/mac/pkv_launcher.json");
    // A system with no folder of its own falls back to the windows one.
    EXPECT_EQ(s.launcherInfoUrl("sunos"), "https://dl.test:8443/launcher/windows/pkv_launcher.json");
    EXPECT_EQ(s.DefaultDownloadLocation, "https://web.test/");
    EXPECT_EQ(s.SSLConnection.host, "web.test");
    // The web host is given without a port, so the HTTPS default applies.
    EXPECT_EQ(s.SSLConnection.port, 443);
    EXPECT_EQ(s.LoginPostLocation, "/api/login?format=json");
    EXPECT_EQ(s.MirrorListSources,
              (std::vector<std::string>{"https://web.test/api/mirrors", "https://cdn.test/mirrors.txt",
                                        "https://dl.test:8443/patches/"}));
    EXPECT_EQ(s.PatchManifestUrl, "https://cdn.test/content/patchmanifest.txt");
    EXPECT_EQ(s.NewsUrl, "https://site.test/news/launcher");
    EXPECT_EQ(s.SiteBaseUrl, "https://site.test");
    EXPECT_EQ(s.StatusPageUrl, "https://status.test/status");
}

TEST(Settings, HostPortSplitting) {
    EXPECT_EQ(splitHostPort("a.test").port, 443);
    EXPECT_EQ(splitHostPort("a.test:8443").host, "a.test");
    EXPECT_EQ(splitHostPort("a.test:8443").port, 8443);
    // The colons inside the brackets belong to the IPv6 address. The brackets are taken off the
    // host, and only what follows "]:" is the port.
    EXPECT_EQ(splitHostPort("[::1]:9000").host, "::1");
    EXPECT_EQ(splitHostPort("[::1]:9000").port, 9000);
    EXPECT_EQ(splitHostPort("127.0.0.1:1").port, 1);
}

}  // namespace
}  // namespace pkv
