// SPDX-License-Identifier: Apache-2.0
// The store against the system's real secret service (gnome-keyring in a private D-Bus session), and
// where none can be reached. Run through secret-service-session.sh, which sets up each environment.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "StoreTestSupport.h"
#include "platform/SecretStore.h"
#include "savedlogins/SavedLoginStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool envSet(const char* name) { return std::getenv(name) != nullptr; }

class RealSecretStoreTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.file(".users"); }
    std::unique_ptr<SavedLoginStore> makeStore(std::chrono::milliseconds timeout = 10s) {
        return std::make_unique<SavedLoginStore>(
            SavedLoginStore::Options{path(), systemSecretStore(timeout), &out_, SavedLoginStore::WriterFactory{}});
    }
    std::string fileText() const { return test::xzUnpack(path()).out; }

    test::TempDir dir_;
    std::ostringstream out_;
};

class SecretService : public RealSecretStoreTest {
protected:
    void SetUp() override {
        if (!envSet("PKV_KEYRING_SESSION")) GTEST_SKIP() << "needs secret-service-session.sh keyring";
    }
};

TEST_F(SecretService, CookiesGoToTheKeyringAndTheFileHoldsNull) {
    auto store = makeStore();
    EXPECT_EQ(store->get_saved_logins(), SavedLogins{});
    EXPECT_TRUE(store->usesSecretStore());

    EXPECT_TRUE(store->save_login("alice", "cookie-of-alice"));
    EXPECT_TRUE(store->save_login("b\xC3\xB6rje", "cookie-of-borje"));
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": null, "b\u00f6rje": null}])");

    // Another launcher finds them in the keyring.
    auto keyring = systemSecretStore(10s);
    EXPECT_EQ(keyring->read("pellwick", "alice"), "cookie-of-alice");
    EXPECT_EQ(makeStore()->get_cookie_for_login("b\xC3\xB6rje"), "cookie-of-borje");
    EXPECT_EQ(keyring->read("pellwick", "pellwick"), std::nullopt) << "the probe stores nothing";

    EXPECT_TRUE(store->remove_login("alice"));
    EXPECT_EQ(keyring->read("pellwick", "alice"), std::nullopt);
    EXPECT_EQ(store->get_cookie_for_login("alice"), std::nullopt);
    EXPECT_EQ(fileText(), R"([3, -1, {"b\u00f6rje": null}])");
    EXPECT_EQ(out_.str(), "");
}

TEST_F(SecretService, MainThreadAndAPlainThreadAreAnsweredPromptly) {
    auto store = makeStore();
    store->get_saved_logins();
    auto useFrom = [&](const std::string& prefix) {
        std::vector<std::string> faults;
        for (int i = 0; i < 8; ++i) {
            auto started = Clock::now();
            std::string name = prefix + std::to_string(i);
            if (!store->save_login(name, "c-" + name)) faults.push_back("save " + name);
            if (store->get_cookie_for_login(name) != "c-" + name) faults.push_back("lookup " + name);
            store->select_login(name);
            if (i % 2 && !store->remove_login(name)) faults.push_back("remove " + name);
            if (Clock::now() - started > 8s) faults.push_back("slow " + name);
        }
        return faults;
    };
    // The worker is a plain thread that Qt never saw; the main thread is the application's.
    auto worker = std::async(std::launch::async, useFrom, "worker-");
    auto mainFaults = useFrom("main-");
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(worker.get(), std::vector<std::string>{});
    EXPECT_EQ(mainFaults, std::vector<std::string>{});
    auto names = store->get_saved_logins().names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"worker-0", "worker-2", "worker-4", "worker-6", "main-0", "main-2", "main-4",
                                     "main-6"}));
}

// A secret service that never answers (here: stopped) fails each call once its time is up; the store then
// keeps the cookie in the file, gives the secret store up for the rest of the run, and says so in the run
// log. The next run finds the logins of both places.
class SecretServiceUnanswered : public RealSecretStoreTest {
protected:
    void SetUp() override {
        if (!envSet("PKV_KEYRING_PID")) GTEST_SKIP() << "needs secret-service-session.sh keyring";
        pid_ = static_cast<pid_t>(std::atol(std::getenv("PKV_KEYRING_PID")));
    }
    void TearDown() override {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    pid_t pid_ = 0;
};

TEST_F(SecretServiceUnanswered, TheFileKeepsTheLoginAndTheSecretStoreIsGivenUp) {
    auto setup = makeStore(10s);  // the first connection to the bus may be slow under the sanitizers
    setup->get_saved_logins();
    ASSERT_TRUE(setup->save_login("alice", "cookie-a"));
    auto lookingUp = makeStore(1s);
    lookingUp->get_saved_logins();
    auto saving = makeStore(1s);
    saving->get_saved_logins();
    const std::string silence = "The secret store did not answer within 1 s";
    test::LogCapture log;

    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    auto started = Clock::now();
    EXPECT_EQ(lookingUp->get_cookie_for_login("alice"), std::nullopt);
    EXPECT_EQ(out_.str(), "Failed to lookup cookie for alice: " + silence + "\n");
    EXPECT_FALSE(lookingUp->usesSecretStore());
    // Bounds far above the store's 1 s and below D-Bus's own 25 s, so that load does not matter.
    EXPECT_LT(Clock::now() - started, 15s);

    started = Clock::now();
    EXPECT_TRUE(saving->save_login("bob", "cookie-b"));
    EXPECT_LT(Clock::now() - started, 15s);
    EXPECT_FALSE(saving->usesSecretStore());
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": null, "bob": "pbbxvr-o"}])");
    // Given up: no more waiting in this run.
    started = Clock::now();
    EXPECT_EQ(saving->get_cookie_for_login("bob"), "cookie-b");
    saving->get_saved_logins();
    EXPECT_TRUE(saving->remove_login("carol"));
    EXPECT_LT(Clock::now() - started, 2500ms) << "three more waits of 1 s each";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"SavedLogins WARNING " + secretStoreGivenUpLine(silence),
                                        "SavedLogins WARNING " + cookieKeptInFileLine("bob", silence, true)}));

    ASSERT_EQ(::kill(pid_, SIGCONT), 0);
    auto nextRun = makeStore(10s);
    nextRun->get_saved_logins();
    EXPECT_TRUE(nextRun->usesSecretStore());
    EXPECT_EQ(nextRun->get_cookie_for_login("alice"), "cookie-a");
    EXPECT_EQ(nextRun->get_cookie_for_login("bob"), "cookie-b");
}

// A keyring that refuses (locked, and no prompter can ask for its password) answers at once: the file
// keeps the cookie, and the keyring stays in use for what it holds.
class LockedKeyring : public RealSecretStoreTest {
protected:
    void SetUp() override {
        if (!envSet("PKV_KEYRING_SESSION")) GTEST_SKIP() << "needs secret-service-session.sh keyring";
    }
};

TEST_F(LockedKeyring, RefusesAndTheFileKeepsTheLogin) {
    auto store = makeStore();
    store->get_saved_logins();
    ASSERT_TRUE(store->save_login("alice", "cookie-a"));
    auto locked = test::runShell(
        "timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null");
    ASSERT_EQ(locked.status, 0);

    test::LogCapture log;
    auto fresh = makeStore();
    fresh->get_saved_logins();
    EXPECT_TRUE(fresh->usesSecretStore());
    EXPECT_EQ(fresh->get_cookie_for_login("alice"), std::nullopt);
    EXPECT_TRUE(fresh->save_login("bob", "cookie-b"));
    EXPECT_TRUE(fresh->usesSecretStore());
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": null, "bob": "pbbxvr-o"}])");
    EXPECT_EQ(fresh->get_cookie_for_login("bob"), "cookie-b");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("SavedLogins WARNING The secret store did not take the login of bob (", 0), 0u)
        << log.lines()[0];
}

// The first secret ever stored makes gnome-keyring ask for the password of a new keyring; here nobody
// answers. Remember Me still remembers, within the production time bound.
class NewKeyringPrompt : public RealSecretStoreTest {
protected:
    void SetUp() override {
        if (!envSet("PKV_KEYRING_PROMPT")) GTEST_SKIP() << "needs secret-service-session.sh keyring-prompt";
    }
};

TEST_F(NewKeyringPrompt, SaveIsKeptInTheFileWithinTheTimeBound) {
    // The first connection to the bus may be slow under the sanitizers; the keychain's thread and its
    // connection serve every store of the process.
    EXPECT_EQ(systemSecretStore(10s)->read("pellwick", "alice"), std::nullopt);
    auto store = std::make_unique<SavedLoginStore>(
        SavedLoginStore::Options{path(), systemSecretStore(), &out_, SavedLoginStore::WriterFactory{}});
    store->get_saved_logins();
    ASSERT_TRUE(store->usesSecretStore()) << "the keyring answers reads";
    test::LogCapture log;

    auto started = Clock::now();
    EXPECT_TRUE(store->save_login("alice", "cookie-a"));
    auto took = Clock::now() - started;
    EXPECT_GE(took, kSecretStoreTimeout - 100ms) << "answered: no prompt was shown";
    EXPECT_LT(took, kSecretStoreTimeout + 15s);
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": "pbbxvr-n"}])");
    const std::string silence =
        "The secret store did not answer within " + std::to_string(kSecretStoreTimeout.count() / 1000) + " s";
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"SavedLogins WARNING " + cookieKeptInFileLine("alice", silence, true)});
    EXPECT_EQ(store->get_cookie_for_login("alice"), "cookie-a");
}

class NoSecretService : public RealSecretStoreTest {
protected:
    void SetUp() override {
        if (!envSet("PKV_NO_SECRET_SERVICE")) GTEST_SKIP() << "needs secret-service-session.sh without a service";
    }
};

TEST_F(NoSecretService, ProbeSwitchesToTheFileWithRot13Cookies) {
    auto seam = systemSecretStore(10s);
    try {
        seam->read("pellwick", "pellwick");
        ADD_FAILURE() << "a read succeeded without a secret service";
    } catch (const SecretStoreError& e) {
        EXPECT_EQ(e.kind(), SecretStoreError::Kind::NoBackend) << e.what();
    }

    test::LogCapture log;
    auto store = std::make_unique<SavedLoginStore>(
        SavedLoginStore::Options{path(), systemSecretStore(), &out_, SavedLoginStore::WriterFactory{}});
    auto started = Clock::now();
    EXPECT_EQ(store->get_saved_logins(), SavedLogins{});
    EXPECT_FALSE(store->usesSecretStore());
    EXPECT_TRUE(store->save_login("alice", "Cookie-A"));
    EXPECT_LT(Clock::now() - started, kSecretStoreTimeout);
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": "Pbbxvr-N"}])");
    EXPECT_EQ(store->get_cookie_for_login("alice"), "Cookie-A");
    EXPECT_TRUE(store->remove_login("alice"));
    EXPECT_EQ(fileText(), R"([3, -1, {}])");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("SavedLogins INFO No secret store on this system (", 0), 0u) << log.lines()[0];
}

}  // namespace
}  // namespace pkv

int main(int argc, char** argv) {
    // QtKeychain's jobs run only while the application object exists, as in the launcher.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
