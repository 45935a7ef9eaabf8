// SPDX-License-Identifier: Apache-2.0
// The real launcher in a real window, driven by xdotool against the operator sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "AccountService.h"
#include "E2eHarness.h"
#include "messages/Texts.h"

namespace pkv::e2e {
namespace {

const char* const kPassword = "oskaval";

class LauncherEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) {
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            session.screenshot(name);
            std::cout << "screenshot: " << paths().artifacts << "/" << name << ".png\n"
                      << "run log:\n"
                      << session.runLog() << "\nengine log:\n"
                      << session.engineLog() << '\n';
        }
    }

    // The cookie digests the engine was given, in order.
    std::vector<std::string> engineCookieDigests() {
        static const std::regex digest("PKV_PLAYCOOKIE=.*sha256 ([0-9a-f]{64})\\)");
        std::vector<std::string> out;
        std::string log = session.engineLog();
        for (std::sregex_iterator it(log.begin(), log.end(), digest), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }

    // Neither the password nor any cookie the sandbox issued stands in the run log.
    void expectNoSecretsInRunLog() {
        std::string log = session.runLog();
        EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password is in the run log";
        std::set<std::string> issued;
        Json state = session.sandboxState();
        for (const auto& [d, user] : state["cookies"].items()) issued.insert(d);
        static const std::regex token("[A-Za-z0-9_-]{32}");
        for (std::sregex_iterator it(log.begin(), log.end(), token), end; it != end; ++it) {
            EXPECT_EQ(issued.count(sandbox::sha256Hex(it->str())), 0u) << "a login cookie is in the run log";
        }
    }

    Session session;
};

// A fresh install of version 1, a password login with Remember Me, the game with its environment,
// the saved account, a second login with the saved cookie, then version 2 published and patched.
TEST_F(LauncherEndToEnd, FreshInstallRememberedLoginAndPatchToNewVersion) {
    session.startSandbox({"--publish", "1"});
    session.startLauncher();
    session.login("alice", kPassword, true);
    ASSERT_TRUE(session.waitForLog("Patching concluded.", 1, 90s));
    EXPECT_EQ(session.filesNotMatchingManifest(), std::vector<std::string>{});
    EXPECT_NE(session.runLog().find("did not exist, downloading fresh..."), std::string::npos);
    ASSERT_TRUE(session.waitForGames(1, 60s));

    std::string engine = session.engineLog();
    EXPECT_NE(engine.find("cwd=" + session.install() + "\n"), std::string::npos) << engine;
    EXPECT_NE(engine.find("PKV_GAMESERVER=127.0.0.1:27015\n"), std::string::npos);
    EXPECT_NE(engine.find("PKV_PERSISTCOOKIE=1\n"), std::string::npos);
    auto digests = engineCookieDigests();
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_EQ(session.sandboxState()["cookies"].value(digests[0], ""), "alice");
    EXPECT_NE(session.usersFile().find("\"alice\""), std::string::npos) << session.usersFile();

    // The boxes still hold alice and her saved cookie: go logs in with the cookie.
    session.pressGo();
    ASSERT_TRUE(session.waitForGames(2, 60s));
    digests = engineCookieDigests();
    ASSERT_EQ(digests.size(), 2u);
    EXPECT_EQ(digests[1], digests[0]) << "the second login did not use the saved cookie";

    session.control("/publish?version=2");
    session.pressGo();
    ASSERT_TRUE(session.waitForLog("Patching concluded.", 3, 90s));
    std::string log = session.runLog();
    EXPECT_NE(log.find("Patch located! Patching..."), std::string::npos);
    EXPECT_NE(log.find("Patched file."), std::string::npos);
    EXPECT_NE(log.find("File is up to date."), std::string::npos);
    EXPECT_EQ(log.find("Patching failed!"), std::string::npos);
    EXPECT_EQ(session.filesNotMatchingManifest(), std::vector<std::string>{});
    ASSERT_TRUE(session.waitForGames(3, 60s));
    EXPECT_NE(session.engineLog().find("PKVEngine 2 started"), std::string::npos);
    expectNoSecretsInRunLog();
}

TEST_F(LauncherEndToEnd, TwoStepCodeLoginQueueAndRejections) {
    session.startSandbox();
    session.startLauncher();

    session.login("carol", kPassword, false);
    ASSERT_TRUE(session.answerDialog(texts::GUI_TFA, "111111", 90s)) << "no two-step dialog";
    ASSERT_TRUE(session.answerDialog(texts::GUI_TFA, sandbox::kDemoTwoStepCode)) << "a wrong code was not asked again";
    ASSERT_TRUE(session.waitForGames(1, 60s));
    EXPECT_EQ(session.filesNotMatchingManifest(), std::vector<std::string>{});
    EXPECT_NE(session.engineLog().find("PKV_PERSISTCOOKIE=<unset>"), std::string::npos);

    session.login("dave", kPassword, false);
    ASSERT_TRUE(session.waitForGames(2, 90s)) << "the queue did not lead into the game";
    auto out = session.sandboxOutput();
    std::size_t posts = 0;
    for (auto p = out.find("web POST /api/login 200"); p != std::string::npos;
         p = out.find("web POST /api/login 200", p + 1))
        ++posts;
    EXPECT_GE(posts, 2u + 4u);  // carol's two answers and her code, then dave's login and three checks

    session.login("bob", kPassword, false);
    EXPECT_TRUE(session.answerDialog(texts::GUI_Error, "", 60s)) << "no error box for the banner";
    session.login("erin", kPassword, false);
    EXPECT_TRUE(session.answerDialog(texts::GUI_Error, "", 60s)) << "no error box for the service being down";
    EXPECT_NE(session.sandboxOutput().find("web POST /api/login 503"), std::string::npos);
    session.login("alice", "wrong", false);
    EXPECT_TRUE(session.answerDialog(texts::GUI_Error, "", 60s)) << "no error box for a wrong password";
    EXPECT_TRUE(session.launcherRunning());
    expectNoSecretsInRunLog();
}

// The content host down at the first Go: the update fails, the controls come back, and once the host
// is back a second Go patches and plays without a restart. Then a wrong password, mended by typing
// alone: the focus is back in the password box with its text selected.
TEST_F(LauncherEndToEnd, AFailedUpdateIsNoDeadEndAndTheKeyboardMendsAWrongPassword) {
    session.startSandbox({"--fault", "down:cdn"});
    session.startLauncher();
    session.login("alice", kPassword, false);
    ASSERT_TRUE(session.waitForLog("Exception occurred during patching", 1, 90s));
    session.control("/fault?clear=down:cdn");
    std::this_thread::sleep_for(1s);  // the window takes the controls back on its next tick
    session.pressGo();
    ASSERT_TRUE(session.waitForLog("Patching concluded.", 1, 120s)) << "Go did not start a new attempt";
    ASSERT_TRUE(session.waitForGames(1, 90s));

    session.login("alice", "not-her-password", false);
    ASSERT_TRUE(session.answerDialog(texts::GUI_Error, "", 90s)) << "no error box for a wrong password";
    std::this_thread::sleep_for(500ms);
    session.type(kPassword);
    session.key("Return");
    ASSERT_TRUE(session.waitForGames(2, 90s)) << "typing after the rejection did not replace the password";
    expectNoSecretsInRunLog();
}

TEST_F(LauncherEndToEnd, Exit19ForgetsTheAccountAndACrashIsRetried) {
    session.startSandbox();
    session.startLauncher();

    session.login("frank", kPassword, true);
    // Saved before the game starts, forgotten after it ends with 19.
    EXPECT_TRUE(waitUntil([&] { return session.usersFile().find("\"frank\"") != std::string::npos; }, 90s));
    ASSERT_TRUE(session.waitForGames(1, 90s));
    EXPECT_NE(session.engineLog().find("exiting with 19"), std::string::npos);
    EXPECT_EQ(session.usersFile().find("\"frank\""), std::string::npos) << session.usersFile();

    session.login("grace", kPassword, false);
    ASSERT_TRUE(session.waitForGames(2, 90s));
    EXPECT_NE(session.engineLog().find("crashing"), std::string::npos);
    ASSERT_TRUE(session.answerDialog(texts::GUI_CrashedTitle, "", 30s)) << "no retry question after the crash";
    ASSERT_TRUE(session.waitForGames(3, 90s)) << "try again did not start the game again";
    EXPECT_NE(session.engineLog().find("exiting with 0"), std::string::npos);
    EXPECT_TRUE(session.launcherRunning());
    expectNoSecretsInRunLog();
}

TEST_F(LauncherEndToEnd, AMirrorThatDiesDuringTheRunIsDroppedForTheOther) {
    session.startSandbox({"--fault", "broken:mirror1"});
    session.startLauncher();
    session.login("alice", kPassword, false);
    ASSERT_TRUE(session.waitForLog("Patching concluded.", 1, 120s));
    EXPECT_NE(session.runLog().find("Mirror https://127.0.0.1:18448/pkv/ failed integrity checks, removing..."),
              std::string::npos);
    EXPECT_EQ(session.filesNotMatchingManifest(), std::vector<std::string>{});
    ASSERT_TRUE(session.waitForGames(1, 60s));
    expectNoSecretsInRunLog();
}

}  // namespace
}  // namespace pkv::e2e
