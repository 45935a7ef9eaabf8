// SPDX-License-Identifier: Apache-2.0
// pellwick-patch's command line and what it prints when a run fails.
#include <gtest/gtest.h>

#include "PatchCommand.h"
#include "core/patcher/PatcherFixture.h"
#include "patcher/PatcherErrors.h"
#include "releasesig/SignedRelease.h"
#include "support/DocumentedOption.h"
#include "support/FakePlatform.h"
#include "support/TempDir.h"

namespace pkv::patchtool {
namespace {

// The folder the launcher's start script chooses, found by the same rules.
TEST(PatchCommand, FindsTheLaunchersGameFolderAsItsStartScriptDoes) {
    // The table pins three rules. An absolute XDG_DATA_HOME wins over HOME; a relative or empty
    // one counts as unset, so "data" with HOME=/home/ann gives
    // /home/ann/.local/share/pellwick-oskaval; with neither usable there is no folder at all.
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> folder;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/data/ann"}, {"HOME", "/home/ann"}}, "/data/ann/pellwick-oskaval"},
        {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/ann"}}, "/home/ann/.local/share/pellwick-oskaval"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann"}}, "/home/ann/.local/share/pellwick-oskaval"},
        {{{"HOME", "/home/ann"}}, "/home/ann/.local/share/pellwick-oskaval"},
        {{{"XDG_DATA_HOME", "data"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::FakePlatform os;
        os.env = c.env;
        EXPECT_EQ(patchtool::playerGameFolder(os), c.folder) << testing::PrintToString(c.env);
    }
    // Only the pellwick-patch installed beside the start script takes it by default; this build does not.
    test::FakePlatform os;
    // HOME alone was enough for playerGameFolder in the fourth case, so the nullopt below shows
    // the default being withheld, not a folder that could not be worked out.
    os.env = {{"HOME", "/home/ann"}};
    EXPECT_EQ(patchtool::defaultBase(os), std::nullopt);
}

TEST(PatchCommand, ReadsItsOptionsAndRefusesWhatItDoesNotKnow) {
    using Args = std::vector<std::string>;
    // parseArguments returns either options or a usage error. std::get throws when the other one
    // is held, so a command line wrongly accepted or refused ends the test here instead of
    // comparing an empty value.
    auto options = [](const Args& a) { return std::get<PatchOptions>(parseArguments(a)); };
    auto error = [](const Args& a) { return std::get<UsageError>(parseArguments(a)).text; };
    EXPECT_EQ(options({}).action, PatchOptions::Action::Patch);
    EXPECT_FALSE(options({}).base);
    EXPECT_EQ(options({"--base", "/games/Jürgen's game"}).base, "/games/Jürgen's game");
    EXPECT_EQ(options({"--base=/g", "-v"}).base, "/g");
    EXPECT_TRUE(options({"-b", "/g", "--verbose"}).verbose);
    EXPECT_FALSE(options({"-v"}).verify);
    EXPECT_TRUE(options({"--verify", "-b", "/g"}).verify);
    // The first option that settles the outcome wins: --bogus is refused before --help is reached,
    // while --version two lines down is taken before --bogus is seen.
    EXPECT_EQ(error({"--bogus", "--help"}), "unknown option --bogus") << "options are read in order";
    EXPECT_EQ(options({"-v", "--help"}).action, PatchOptions::Action::Help);
    EXPECT_EQ(options({"--version", "--bogus"}).action, PatchOptions::Action::Version);
    EXPECT_EQ(error({"--bogus"}), "unknown option --bogus");
    EXPECT_EQ(error({"-b"}), "option -b needs a directory");
    // A value given but empty has its own message, apart from the one for -b with nothing after
    // it.
    EXPECT_EQ(error({"--base="}), "the installation directory is empty");
    EXPECT_EQ(error({"somewhere"}), "unexpected argument somewhere");

    // A staging server for one run: the built-in settings with these in place, the rest kept.
    auto staging = options({"--manifest-url", "https://staging.test:8443/m.txt", "--mirror-list-url=https://s1/l",
                            "--mirror-list-url", "http://s2/l", "--extra-ca", "/etc/staging ca.pem"});
    // A copy of the settings: the release keys changed further down affect this object only.
    Settings built = settings();
    test::FakePlatform os;
    os.cwd = "/home/ann";
    PatcherConfig run = runConfig(built, "/g", staging, os);
    EXPECT_EQ(run.manifestUrl, "https://staging.test:8443/m.txt");
    // A repeated option collects its values in the order given, whichever form each takes, and the
    // list replaces the built-in sources instead of adding to them.
    EXPECT_EQ(run.mirrorListSources, (std::vector<std::string>{"https://s1/l", "http://s2/l"}));
    EXPECT_EQ(run.extraCaFile, "/etc/staging ca.pem");
    EXPECT_EQ(run.baseDir, "/g");
    EXPECT_EQ(run.platform, os.osName());
    EXPECT_EQ(run.userAgent, "Brackenway/" + built.Version + " (" + os.osName() + ")");
    PatcherConfig unchanged = runConfig(built, "./game", options({"-b", "./game"}), os);
    EXPECT_EQ(unchanged.baseDir, "/home/ann/game") << "a relative directory is taken from where it is run";
    EXPECT_EQ(unchanged.manifestUrl, built.PatchManifestUrl);
    EXPECT_EQ(unchanged.mirrorListSources, built.MirrorListSources);
    EXPECT_EQ(unchanged.extraCaFile, built.ExtraCaFile);
    test::FakePlatform windows;
    windows.os = "win32";
    windows.arch = "AMD64";
    // The marker lies under /g only, so the same AMD64 machine reports win32 for base /g and win64
    // for base /h.
    windows.existingEntries = {"/g/.use_32bit"};
    EXPECT_EQ(runConfig(built, "/g", options({}), windows).platform, "win32") << "the 32-bit marker of --base";
    EXPECT_EQ(runConfig(built, "/h", options({}), windows).platform, "win64");
    EXPECT_EQ(error({"--manifest-url"}), "option --manifest-url needs a URL");
    EXPECT_EQ(error({"--extra-ca="}), "option --extra-ca needs a file");
    EXPECT_EQ(error({"--mirror-list-url", "staging.test/l"}),
              "option --mirror-list-url needs an https:// or http:// URL, not \"staging.test/l\"");

    std::string version = versionText(built);
    EXPECT_TRUE(version.starts_with("pellwick-patch " + built.Version + "\n")) << version;
    EXPECT_NE(version.find("Patch manifest:     " + built.PatchManifestUrl + "\n"), std::string::npos) << version;
    for (const auto& source : built.MirrorListSources) EXPECT_NE(version.find(source + "\n"), std::string::npos);

    // Release keys for one run replace the build's, whatever it has; --version lists the build's.
    test::TempDir keys;
    const auto first = ReleaseSigningKey::generate().publicKey(), second = ReleaseSigningKey::generate().publicKey();
    // Puts the key's text between PEM lines, so a key read back from the file can be compared with
    // text() directly.
    auto pem = [&](const ReleasePublicKey& key, const std::string& name) {
        return keys.write(name, "-----BEGIN PUBLIC KEY-----\n" + key.text() + "\n-----END PUBLIC KEY-----\n");
    };
    auto keyed = options({"--release-key", pem(first, "first key.pem"), "--release-key=" + pem(second, "second.pem")});
    EXPECT_EQ(keyed.releaseKeyFiles.size(), 2u);
    // A built-in key that matches neither generated one, so the next two expectations can tell a
    // replaced list from a kept one.
    built.ReleaseKeys = {"MCowBQYDK2VwAyEA" + std::string(43, 'A') + "="};
    EXPECT_EQ(runConfig(built, "/g", keyed, os).releaseKeys, (std::vector<std::string>{first.text(), second.text()}));
    EXPECT_EQ(runConfig(built, "/g", options({}), os).releaseKeys, built.ReleaseKeys);
    // A key file that cannot be found surfaces as an exception from building the configuration,
    // whereas an option without its value comes back from the parser as a UsageError.
    EXPECT_THROW(runConfig(built, "/g", options({"--release-key", keys.file("missing.pem")}), os), ReleaseKeyError);
    EXPECT_EQ(error({"--release-key"}), "option --release-key needs a file");
    EXPECT_EQ(error({"--release-key="}), "option --release-key needs a file");
    built.ReleaseKeys = {first.text(), second.text()};
    // Labels fill 20 columns: "Release keys:" is 13 characters and 7 spaces, and each further key
    // is indented by 20 spaces to stand under the first.
    EXPECT_NE(versionText(built).find("Release keys:       " + first.text() + "\n                    " + second.text() +
                                      "\n"),
              std::string::npos)
        << versionText(built);
    built.ReleaseKeys.clear();
    EXPECT_NE(versionText(built).find("Release keys:       none (releases are not checked)\n"), std::string::npos);
}

// The options are one table: each is taken in every form --help shows, and listed by --help, the usage
// line and the manual page.
TEST(PatchCommand, EveryOptionOfTheTableIsTakenAndDocumented) {
    // Keyed by the argument's placeholder in the option table. An option with a new placeholder
    // needs an entry here, or the assertion in the loop stops the test.
    const std::map<std::string, std::string> examples = {
        {"DIR", "/g"}, {"URL", "https://h.test/x"}, {"FILE", "/k.pem"}};
    const std::string help = helpText(), man = manPage("1.0", "2027-01-05"), usage = usageLine();
    // Without this an empty table would pass, since the loop would check nothing.
    ASSERT_FALSE(patchOptions().empty());
    for (const auto& o : patchOptions()) {
        SCOPED_TRACE(o.longName);
        test::expectDocumentedOption(help, man, o.shortName, o.longName, o.argument);
        const bool action = o.id == PatchOption::Id::Help || o.id == PatchOption::Id::Version;
        if (!action) {
            // The opening bracket is part of the search, so the long name must stand at the start
            // of an optional group, as in "[--base".
            EXPECT_NE(usage.find(std::string("[") + o.longName), std::string::npos) << usage;
        }

        std::vector<std::vector<std::string>> forms;
        for (const char* name : {o.shortName, o.longName}) {
            // An option may lack one of the two names, which is then a null pointer and has no
            // form to try.
            if (!name) continue;
            if (!o.argument) {
                forms.push_back({name});
                continue;
            }
            ASSERT_TRUE(examples.count(o.argument)) << "an example for " << o.argument;
            forms.push_back({name, examples.at(o.argument)});
            // Comparing pointers is enough, as name was copied from this same entry. Only the long
            // name has the "=" form: --base yields {"--base", "/g"} and {"--base=/g"}, but -b
            // yields {"-b", "/g"} alone.
            if (name == o.longName) forms.push_back({std::string(name) + "=" + examples.at(o.argument)});
        }
        for (const auto& form : forms) {
            auto parsed = parseArguments(form);
            // The streamed message is evaluated only when the expectation fails, and then a
            // UsageError is held, so std::get does not throw on a form that parses.
            EXPECT_TRUE(std::holds_alternative<PatchOptions>(parsed))
                << testing::PrintToString(form) << ": " << std::get<UsageError>(parsed).text;
        }
    }
}

// The fixture supplies the fake server, manifest, config and patcher factory. GoogleTest builds a
// new object for each test, so a killed mirror or altered hash does not reach the next one.
class PatchFailureReport : public ::testing::Test, public test::PatcherFixture {};

TEST_F(PatchFailureReport, EveryMirrorIsListedWithItsReasonAndTheTraceOnlyWhenVerbose) {
    FailureNotes notes;
    publish("a file.bin", "content");
    server.kill("https://m1.test/");
    server.kill("https://m2.test/");
    // Keeps the exception alive after the catch block, so the same failure can be reported twice,
    // plain and verbose.
    std::exception_ptr failure;
    try {
        // Making the patcher is already expected to fail, so nothing is run. Should it succeed,
        // failure stays null and the assertion below stops the test before report() is given a
        // null pointer.
        makePatcher();
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    auto lines = notes.report(failure, false);
    // One heading and one line for each of the two mirrors; an assertion, because the lines are
    // indexed next.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "every download mirror failed:");
    EXPECT_TRUE(lines[1].starts_with("  https://m1.test/patches/: ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("  https://m2.test/files: ")) << lines[2];
    EXPECT_GT(lines[1].size(), std::string("  https://m1.test/patches/: ").size()) << "a reason is given";
    auto verbose = notes.report(failure, true);
    EXPECT_GT(verbose.size(), lines.size());
    // The plain report fills indexes 0 to 2, so index 3 is the first line that verbose adds, where
    // the trace starts.
    EXPECT_TRUE(verbose[3].starts_with("    at ")) << verbose[3];
}

TEST_F(PatchFailureReport, EachMirrorListSourceIsListedWhenNoneAnswers) {
    FailureNotes notes;
    for (const auto& url : config.mirrorListSources) server.kill(url);
    std::exception_ptr failure;
    try {
        makePatcher();
    } catch (...) {
        failure = std::current_exception();
    }
    auto lines = notes.report(failure, false);
    ASSERT_EQ(lines.size(), 1 + config.mirrorListSources.size());
    EXPECT_EQ(lines[0], "no mirror list could be fetched:");
    for (std::size_t i = 0; i < config.mirrorListSources.size(); ++i) {
        EXPECT_TRUE(lines[1 + i].starts_with("  " + config.mirrorListSources[i] + ": ")) << lines[1 + i];
    }
}

TEST_F(PatchFailureReport, AFailureWithoutTextIsNamedWithTheWarningBeforeIt) {
    // Must exist before the run: the warning expected in the second line arises during it, and the
    // test hands report() nothing but the exception.
    FailureNotes notes;
    publish("a", "content");
    // Forty zeros have the length of a SHA-1 digest but are not the digest of "content", so the
    // file is served and then fails its check.
    manifest["a"]["hash"] = std::string(40, '0');
    std::exception_ptr failure;
    try {
        makePatcher()->run(1);
    } catch (...) {
        failure = std::current_exception();
    }
    auto lines = notes.report(failure, false);
    ASSERT_EQ(lines.size(), 2u);
    // The exception has no text of its own, so its type name takes the heading's place and the
    // earlier warning follows, indented by two spaces.
    EXPECT_EQ(lines[0], "pkv::HashMismatchException");
    EXPECT_TRUE(lines[1].starts_with("  Hash mismatch, expected 0000")) << lines[1];
}

}  // namespace
}  // namespace pkv::patchtool
