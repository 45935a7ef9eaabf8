// SPDX-License-Identifier: Apache-2.0
// The store's five operations over a real .users file, with an in-process secret store.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "StoreTestSupport.h"
#include "errors/Error.h"
#include "platform/FileSystem.h"
#include "savedlogins/LoginStore.h"
#include "savedlogins/SavedLoginStore.h"
#include "savedlogins/SavedLoginsDecoder.h"
#include "savedlogins/XzContainer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

using Kind = SecretStoreError::Kind;
using test::FakeSecretStore;

// Runs the login store against a real file in a temporary directory, with a fake secret store that
// records its calls and fails on request. Stores made in one test share the file, the fake and the
// output stream, so a second store stands for another launcher or for the next run. A load merges
// the file into memory, a change is merged and written back as a whole, and a cookie goes to the
// secret store or, in ROT13, to the file. Failures are injected before the operation they should
// hit, and the tests then compare the return value, the file's text, the recorded calls and the
// log.
class StoreTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.file(".users"); }

    // The store gets the pointer secrets_ holds at this moment, so a test that wants a fresh fake
    // must replace secrets_ first. A null secret store means that cookies live in the file. The
    // store writes its messages to out_ through a plain pointer and must not outlive the fixture.
    std::unique_ptr<SavedLoginStore> makeStore(bool withSecretStore, SavedLoginStore::WriterFactory writer = {}) {
        return std::make_unique<SavedLoginStore>(
            SavedLoginStore::Options{path(), withSecretStore ? secrets_ : nullptr, &out_, std::move(writer)});
    }

    // Writes the file as another launcher would: xz around the given JSON text.
    void writeFileText(const std::string& text) { dir_.write(".users", compressStoreText(text)); }

    // The file's JSON text as the xz tool unpacks it.
    std::string fileText() const {
        // Unpacking with the xz tool, not with the code under test, also proves that the file is a
        // container other programs can read.
        auto r = test::xzUnpack(path());
        EXPECT_EQ(r.status, 0) << "xz cannot unpack " << path();
        return r.out;
    }

    // Empties the stream as it reads, so that each expectation sees only what was printed since
    // the last call.
    std::string printed() {
        std::string s = out_.str();
        out_.str("");
        return s;
    }

    test::TempDir dir_;
    // Shared with the stores, so a test can inject failures and look at entries while a store is
    // using it, and the entries outlast a single store.
    std::shared_ptr<FakeSecretStore> secrets_ = std::make_shared<FakeSecretStore>();
    std::ostringstream out_;
};

SavedLogins::Pairs pairsOf(const SavedLogins& logins) { return logins.pairs; }

TEST_F(StoreTest, WithTheSecretStoreTheCookieGoesThereAndTheFileHoldsNull) {
    auto store = makeStore(true);
    // With no file the load gives a default record. It also runs the probe, a read of
    // pellwick/pellwick, which is therefore the first recorded call.
    EXPECT_EQ(store->get_saved_logins(), SavedLogins{});
    EXPECT_TRUE(store->save_login("alice", "cookie-a"));

    EXPECT_EQ(secrets_->entry("alice"), "cookie-a");
    // The file is [version, index of the selected login, logins], with -1 for no selection. A null
    // cookie says that the value is not kept in the file.
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": null}])");
    EXPECT_EQ(store->get_cookie_for_login("alice"), "cookie-a");
    EXPECT_FALSE(secrets_->entry("pellwick").has_value()) << "the probe never stores";
    EXPECT_EQ(secrets_->calls().front(), "read pellwick/pellwick");
}

// ROT13 turns letters by 13 places and leaves the rest alone: "Cookie-123" becomes "Pbbxvr-123".
// An unknown name gives nullopt.
TEST_F(StoreTest, WithoutTheSecretStoreTheFileHoldsTheCookieInRot13) {
    auto store = makeStore(false);
    store->get_saved_logins();
    EXPECT_TRUE(store->save_login("alice", "Cookie-123"));

    EXPECT_EQ(fileText(), R"([3, -1, {"alice": "Pbbxvr-123"}])");
    EXPECT_EQ(store->get_cookie_for_login("alice"), "Cookie-123");
    EXPECT_EQ(store->get_cookie_for_login("bob"), std::nullopt);
    // A second launcher reads it back.
    EXPECT_EQ(makeStore(false)->get_cookie_for_login("alice"), "Cookie-123");
}

TEST_F(StoreTest, Version2StoreIsUpgradedAndWrittenAsVersion3) {
    writeFileText(R"([2, 0, ["alice", "bob"]])");
    auto store = makeStore(true);

    // Version 2 lists bare names, so both logins come out without a cookie. The selected index 0
    // is carried over.
    EXPECT_EQ(store->get_saved_logins(), (SavedLogins{3, 0, {{"alice", std::nullopt}, {"bob", std::nullopt}}}));
    EXPECT_EQ(printed(), "Upgrading credentials store from 2 to 3\n");

    // The next write puts the file into the new form: bob is at position 1, and the list has
    // become an object with null cookies.
    store->select_login("bob");
    EXPECT_EQ(fileText(), R"([3, 1, {"alice": null, "bob": null}])");
}

// Older files have no version or selection around the logins, so the selection becomes -1. Their
// cookies are taken as they stand: "plain" stays "plain" and is not turned into "cynva" as a
// version 3 value would be.
TEST_F(StoreTest, BareShapesOfOldStores) {
    writeFileText(R"(["alice", "bob"])");
    EXPECT_EQ(makeStore(false)->get_saved_logins(),
              (SavedLogins{3, -1, {{"alice", std::nullopt}, {"bob", std::nullopt}}}));

    writeFileText(R"({"alice": "plain"})");
    auto store = makeStore(false);
    EXPECT_EQ(store->get_saved_logins(), (SavedLogins{3, -1, {{"alice", "plain"}}}));
    EXPECT_EQ(store->get_cookie_for_login("alice"), "plain");
}

TEST_F(StoreTest, LoadMergesFileOrderThenMemoryWithMemoryWinning) {
    auto store = makeStore(false);
    writeFileText(R"([3, 1, {"bob": "zrzbel", "carol": "pneby"}])");
    store->get_saved_logins();  // memory: bob, carol; carol selected

    // Another launcher rewrites the file.
    writeFileText(R"([3, 0, {"alice": "nyvpr", "bob": "svyr"}])");
    // The file's order comes first: alice, then bob, who keeps memory's cookie over the file's
    // "svyr" (file). Carol, known only to memory, is added at the end. She was selected at index 1
    // and is now at 2, so the index has to be worked out again after the merge; the file's own
    // selection of 0 is dropped.
    SavedLogins merged = store->get_saved_logins();

    EXPECT_EQ(merged.pairs, (SavedLogins::Pairs{{"alice", "alice"}, {"bob", "memory"}, {"carol", "carol"}}));
    EXPECT_EQ(merged.selected, 2) << "the selection is memory's account, wherever the merge puts it";
    EXPECT_EQ(merged.version, 3);
}

TEST_F(StoreTest, NoFileOrNoContainerKeepsMemory) {
    auto store = makeStore(false);
    EXPECT_EQ(store->get_saved_logins(), SavedLogins{});
    EXPECT_FALSE(std::filesystem::exists(path())) << "a load alone creates no file";

    store->save_login("alice", "a");
    store->select_login("alice");
    // From here on the file is missing, then no container, then a container with broken JSON. Each
    // load must leave alice and her selection as memory has them, since a damaged file says
    // nothing about which logins were removed.
    std::filesystem::remove(path());
    EXPECT_EQ(store->get_saved_logins(), (SavedLogins{3, 0, {{"alice", "a"}}}));

    dir_.write(".users", "not an xz stream");
    EXPECT_EQ(store->get_saved_logins(), (SavedLogins{3, 0, {{"alice", "a"}}}));
    // Unpacked bytes that are no JSON: an empty record, filled by the merge.
    dir_.write(".users", compressStoreText("{broken"));
    EXPECT_EQ(store->get_saved_logins(), (SavedLogins{3, 0, {{"alice", "a"}}}));
    // None of these loads prints anything either.
    EXPECT_EQ(printed(), "");
}

TEST_F(StoreTest, RemovalIsAppliedAfterTheMergeThatBringsTheNameBack) {
    writeFileText(R"([3, -1, {"alice": null, "bob": null}])");
    auto store = makeStore(true);
    store->get_saved_logins();

    // The file still names bob while the removal runs, and the merge before the write would put
    // him back into a memory he had already left. So the name must be taken out of the merged
    // record, just before it is written.
    EXPECT_TRUE(store->remove_login("bob"));
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": null}])");
    EXPECT_EQ(pairsOf(store->get_saved_logins()), (SavedLogins::Pairs{{"alice", std::nullopt}}));
    EXPECT_NE(std::find(secrets_->calls().begin(), secrets_->calls().end(), "remove pellwick/bob"),
              secrets_->calls().end());
}

TEST_F(StoreTest, TheSelectionFollowsItsAccountThroughARemoval) {
    struct Case {
        int selected;
        int after;
        std::optional<std::string> selectedName;
    };
    // Alice is at index 0, so the selections behind her move down by one: carol from 2 to 1, bob
    // from 1 to 0. If alice herself is selected, nothing is afterwards (-1), and -1 stays -1
    // instead of being lowered further.
    for (Case c : {Case{2, 1, "carol"}, Case{1, 0, "bob"}, Case{0, -1, std::nullopt}, Case{-1, -1, std::nullopt}}) {
        SCOPED_TRACE(c.selected);
        writeFileText("[3, " + std::to_string(c.selected) + R"(, {"alice": null, "bob": null, "carol": null}])");
        auto store = makeStore(true);
        store->get_saved_logins();
        store->remove_login("alice");

        SavedLogins now = store->get_saved_logins();
        EXPECT_EQ(now.selected, c.after);
        auto names = now.names();
        std::optional<std::string> selectedName;
        // The index may be -1, so it is checked before use; selectedName then stays empty.
        if (now.selected >= 0 && now.selected < static_cast<int>(names.size())) selectedName = names[now.selected];
        EXPECT_EQ(selectedName, c.selectedName);
        EXPECT_EQ(fileText(), "[3, " + std::to_string(c.after) + R"(, {"bob": null, "carol": null}])");
    }
}

TEST_F(StoreTest, SelectingAnUnknownNameStillWritesTheFile) {
    auto store = makeStore(false);
    store->get_saved_logins();
    store->save_login("alice", "a");
    store->select_login("alice");
    // Same content in the legacy container: a rewrite shows as an xz file again.
    dir_.write(".users", test::xzTool("--format=lzma", R"([3, 0, {"alice": "n"}])"));

    // The name is unknown, so the selection stays on alice, yet the file is written again. That
    // shows in the container, which changes from lzma to xz.
    store->select_login("nobody");
    // The xz signature. The literal is split after \xFD because the 7 that follows is itself a hex
    // digit and would be read as part of the escape; the length is given because the last byte is
    // a NUL.
    EXPECT_EQ(test::TempDir::read(path()).substr(0, 6), std::string("\xFD"
                                                                    "7zXZ\0",
                                                                    6));
    EXPECT_EQ(fileText(), R"([3, 0, {"alice": "n"}])");
}

TEST_F(StoreTest, WithTheSecretStoreACookieKeptInTheFileIsFoundThere) {
    writeFileText(R"([3, -1, {"alice": "pbbxvr", "bob": null}])");
    auto store = makeStore(true);
    secrets_->write("pellwick", "alice", "older-cookie");
    secrets_->write("pellwick", "bob", "cookie-b");
    EXPECT_EQ(store->get_cookie_for_login("alice"), "cookie") << "the file's cookie is the one saved last";
    EXPECT_EQ(store->get_cookie_for_login("bob"), "cookie-b");
    EXPECT_EQ(store->get_cookie_for_login("carol"), std::nullopt);
    // Alice is never looked up, as the file's cookie answers for her. Bob has null in the file,
    // and carol is not in it at all, so both are asked for in the secret store. Without a load
    // first there is no probe in the list.
    EXPECT_EQ(secrets_->calls(), (std::vector<std::string>{"write pellwick/alice", "write pellwick/bob",
                                                           "read pellwick/bob", "read pellwick/carol"}));
}

// A missing or silent secret store is given up for the whole run. A refusal or another error is an
// answer, so the store stays in use and nothing is logged.
TEST_F(StoreTest, ProbeGivesUpTheSecretStoreWhenItIsMissingOrSilent) {
    struct Case {
        Kind failure;
        bool stillUsesSecretStore;
        std::string logLine;
    };
    for (const Case& c :
         {Case{Kind::NoBackend, false, "SavedLogins INFO " + noSecretStoreLine("injected read failure")},
          Case{Kind::TimedOut, false, "SavedLogins WARNING " + secretStoreGivenUpLine("injected read failure")},
          Case{Kind::AccessDenied, true, ""}, Case{Kind::Other, true, ""}}) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        test::LogCapture log;
        // A new fake for each case, so that the recorded calls start empty. It has to be in place
        // before makeStore, which hands the pointer on.
        secrets_ = std::make_shared<FakeSecretStore>();
        std::filesystem::remove(path());
        auto store = makeStore(true);
        // The first load does the probing, so the failure must be set before it.
        secrets_->failReads(c.failure);
        store->get_saved_logins();
        EXPECT_EQ(store->usesSecretStore(), c.stillUsesSecretStore);
        EXPECT_EQ(log.lines(), c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});

        // Reads work again from here. A store that was given up must still not go back: the cookie
        // "abc" lands in the file as "nop".
        secrets_->failReads(std::nullopt);
        store->save_login("alice", "abc");
        EXPECT_EQ(fileText(), c.stillUsesSecretStore ? R"([3, -1, {"alice": null}])" : R"([3, -1, {"alice": "nop"}])");
        // Once off, the switch stays off and the secret store is not asked again.
        store->get_saved_logins();
        EXPECT_EQ(store->usesSecretStore(), c.stillUsesSecretStore);
        if (!c.stillUsesSecretStore) {
            // The probe is the only call there ever was: neither the save nor the second load
            // reached the secret store.
            EXPECT_EQ(secrets_->calls(), std::vector<std::string>{"read pellwick/pellwick"});
        }
    }
}

// Remember Me must not be lost to a secret store that does not answer or refuses: the cookie goes to
// the file, the run log says so, and the login is found again in this run and after a restart.
TEST_F(StoreTest, ASaveTheSecretStoreDoesNotTakeIsKeptInTheFile) {
    struct Case {
        Kind failure;
        bool givenUp;  // the file holds every login for the rest of the run
    };
    // A store that is silent or missing is given up; one that refuses stays in use, and only this
    // one cookie goes to the file. The save reports success either way.
    for (Case c : {Case{Kind::TimedOut, true}, Case{Kind::NoBackend, true}, Case{Kind::AccessDenied, false},
                   Case{Kind::Other, false}}) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        test::LogCapture log;
        secrets_ = std::make_shared<FakeSecretStore>();
        writeFileText(R"([3, -1, {"alice": null}])");
        auto store = makeStore(true);
        store->get_saved_logins();
        secrets_->write("pellwick", "alice", "cookie-a");
        // An older cookie for bob in the secret store. Since the newer one ends up in the file, a
        // lookup that asked the secret store first would return this one.
        secrets_->write("pellwick", "bob", "stale-cookie-b");

        secrets_->failWrites(c.failure);
        EXPECT_TRUE(store->save_login("bob", "Cookie-B"));
        EXPECT_EQ(fileText(), R"([3, -1, {"alice": null, "bob": "Pbbxvr-O"}])");
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"SavedLogins WARNING " +
                                           cookieKeptInFileLine("bob", "injected write failure", c.givenUp)});
        // The log names the login and the reason but must not contain the cookie itself.
        EXPECT_EQ(log.lines().front().find("Cookie-B"), std::string::npos);
        EXPECT_EQ(store->usesSecretStore(), !c.givenUp);
        EXPECT_EQ(store->get_cookie_for_login("bob"), "Cookie-B");

        // The next run, with a secret store that works again.
        secrets_->failWrites(std::nullopt);
        // A second store on the same file and the same secrets plays the restart. It probes anew,
        // so a secret store given up in the last run is used again.
        auto nextRun = makeStore(true);
        nextRun->get_saved_logins();
        EXPECT_EQ(nextRun->get_cookie_for_login("bob"), "Cookie-B");
        EXPECT_EQ(nextRun->get_cookie_for_login("alice"), "cookie-a");
        // Its next save of the name puts the cookie where it belongs.
        EXPECT_TRUE(nextRun->save_login("bob", "Cookie-B2"));
        // Once the secret store has taken the cookie, the file's copy goes back to null. If it
        // stayed, the lookup would prefer it and return the outdated value.
        EXPECT_EQ(secrets_->entry("bob"), "Cookie-B2");
        EXPECT_EQ(fileText(), R"([3, -1, {"alice": null, "bob": null}])");
        EXPECT_EQ(nextRun->get_cookie_for_login("bob"), "Cookie-B2");
    }
}

TEST_F(StoreTest, LookupFailures) {
    auto store = makeStore(true);
    store->get_saved_logins();
    store->save_login("alice", "a");

    // A refusal is answered: the store stays in use.
    test::LogCapture log;
    secrets_->failReads(Kind::AccessDenied);
    // A failed lookup gives nullopt and one printed line, not an exception.
    EXPECT_EQ(store->get_cookie_for_login("alice"), std::nullopt);
    EXPECT_EQ(printed(), "Failed to lookup cookie for alice: injected read failure\n");
    EXPECT_TRUE(store->usesSecretStore());
    EXPECT_EQ(log.lines(), std::vector<std::string>{});

    // Silence is not waited for twice.
    secrets_->failReads(Kind::TimedOut);
    EXPECT_EQ(store->get_cookie_for_login("alice"), std::nullopt);
    EXPECT_EQ(printed(), "Failed to lookup cookie for alice: injected read failure\n");
    EXPECT_FALSE(store->usesSecretStore());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"SavedLogins WARNING " + secretStoreGivenUpLine("injected read failure")});
    // Counted after the timeout: the next lookup must leave the number as it is, because a store
    // that was given up is not called and costs no second wait.
    auto calls = secrets_->calls().size();
    EXPECT_EQ(store->get_cookie_for_login("alice"), std::nullopt);
    EXPECT_EQ(secrets_->calls().size(), calls);
}

TEST_F(StoreTest, RemovalTakesTheLoginFromBothPlaces) {
    auto store = makeStore(true);
    store->get_saved_logins();
    store->save_login("alice", "a");
    // Bob's write is refused, so his cookie ends up in the file while alice's is in the secret
    // store. The two removals below then cover one place each.
    secrets_->failWrites(Kind::AccessDenied);
    store->save_login("bob", "b");  // kept in the file
    secrets_->failWrites(std::nullopt);

    EXPECT_TRUE(store->remove_login("alice"));
    EXPECT_EQ(secrets_->entry("alice"), std::nullopt);
    EXPECT_TRUE(store->remove_login("bob")) << "nothing to delete in the secret store is no failure";
    EXPECT_EQ(store->get_cookie_for_login("bob"), std::nullopt);
    EXPECT_EQ(fileText(), R"([3, -1, {}])");

    // A deleting failure: the name is gone from memory and from the file all the same.
    store->save_login("carol", "c");
    // The return value speaks for the secret store: false says that the cookie may still be there.
    // The name is dropped from memory and file regardless, so the login does not come back with
    // the next load.
    secrets_->failRemoves(Kind::AccessDenied);
    EXPECT_FALSE(store->remove_login("carol"));
    EXPECT_TRUE(store->usesSecretStore());
    EXPECT_FALSE(store->get_saved_logins().has("carol"));
    EXPECT_EQ(fileText(), R"([3, -1, {}])");
    // One that never answers gives the secret store up.
    store->save_login("dave", "d");
    // A timeout while deleting counts like one while reading or writing, and the secret store is
    // given up for the rest of the run.
    secrets_->failRemoves(Kind::TimedOut);
    EXPECT_FALSE(store->remove_login("dave"));
    EXPECT_FALSE(store->usesSecretStore());
    EXPECT_EQ(fileText(), R"([3, -1, {}])");
}

// No get_saved_logins() comes first here. A save that started from an empty memory and did not
// read the file would drop alice, bob and the selection.
TEST_F(StoreTest, OperationsBeforeTheFirstLoadStartFromTheFile) {
    writeFileText(R"([3, 1, {"alice": null, "bob": null}])");
    auto store = makeStore(false);
    EXPECT_TRUE(store->save_login("carol", "c"));
    EXPECT_EQ(fileText(), R"([3, 1, {"alice": null, "bob": null, "carol": "p"}])");
}

// ---- writing the file: atomic replacement and permissions ----

// Writes through a ReplacementFile as the store's but fails once `limit` bytes have gone through.
class FailingWriter : public FileWriter {
public:
    // Passes out the temporary file's name at construction, since the store owns the writer and
    // the test cannot ask it later. tempPath must stay valid until the writer is made.
    FailingWriter(const std::string& path, std::size_t limit, std::string* tempPath)
        : real_(path, SavedLoginStore::fileReplacement()), limit_(limit) {
        *tempPath = real_.path();
    }
    // Lets the part that still fits through before it throws, so a half-written file really
    // exists. With a limit of 40 and 30 bytes written, a block of 20 has room for 10: these are
    // written, then it throws. Taking the minimum first keeps the unsigned subtraction from
    // wrapping below zero.
    void write(std::string_view bytes) override {
        std::size_t room = limit_ - std::min(limit_, written_);
        real_.write(bytes.substr(0, room));
        written_ += std::min(room, bytes.size());
        if (bytes.size() > room) throw FileSystemError("injected write failure", "", 28);
    }
    void commit() override { real_.commit(); }

private:
    // Destroyed without a commit when a write throws; the test expects the temporary file to be
    // gone after that.
    ReplacementFile real_;
    std::size_t limit_;
    std::size_t written_ = 0;
};

// Sorted because directory iteration has no fixed order. Names with a leading dot are included,
// and the temporary files have one.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(StoreTest, WriteFailingHalfWayLeavesThePreviousFileIntact) {
    auto store = makeStore(false);
    store->get_saved_logins();
    ASSERT_TRUE(store->save_login("alice", "a"));
    const std::string before = test::TempDir::read(path());

    std::string tempPath;
    // Half the size of the present file is less than the new one needs, so the failure strikes in
    // the middle of the data. The lambda holds references to `before` and tempPath, which both
    // outlive the store.
    auto failing = makeStore(
        false, [&](const std::string& p) { return std::make_unique<FailingWriter>(p, before.size() / 2, &tempPath); });
    failing->get_saved_logins();
    EXPECT_FALSE(failing->save_login("bob", "b"));

    // Proves that the failing writer was used; otherwise the checks below could pass without a
    // write ever having begun.
    EXPECT_FALSE(tempPath.empty());
    EXPECT_EQ(test::TempDir::read(path()), before);
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": "n"}])");
    EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{".users"}) << "the temporary file is gone";
    // The change stays in memory and goes out with the next successful write.
    EXPECT_TRUE(failing->get_saved_logins().has("bob"));
    EXPECT_TRUE(store->get_saved_logins().has("alice"));
}

// The store lives in the installation, where a patch run removes the new files that stopped game-file
// writes left, while the window may be saving an account.
TEST_F(StoreTest, ASaveInProgressIsNoLeftoverOfTheGameFiles) {
    std::string tempPath;
    auto store = makeStore(false, [&](const std::string& p) {
        auto writer = std::make_unique<ReplacementFile>(p, SavedLoginStore::fileReplacement());
        tempPath = writer->path();
        // Runs at the one moment that matters, when the temporary file exists and is not yet
        // committed. If the cleanup took it for a leftover, the commit would have nothing to put
        // in place and the save would fail.
        removeReplacementLeftovers(dir_.path());
        return writer;
    });
    store->get_saved_logins();
    EXPECT_TRUE(store->save_login("alice", "a"));
    // The prefix sets the store's temporary files apart from those the cleanup looks for.
    EXPECT_TRUE(std::filesystem::path(tempPath).filename().string().starts_with(".users.")) << tempPath;
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": "n"}])");
}

TEST_F(StoreTest, FileSizeLimitDuringTheWriteLeavesThePreviousFileIntact) {
    auto store = makeStore(false);
    store->get_saved_logins();
    ASSERT_TRUE(store->save_login("alice", "a"));
    const std::string before = test::TempDir::read(path());

    // A file system that takes no more than 40 bytes per file: every write past that fails (EFBIG).
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it leaves
    // the write to fail with EFBIG, an error the store can handle.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, as a process without privileges could
    // not raise it again afterwards.
    small.rlim_cur = 40;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later: the limit holds for the whole process, so only the
    // save runs under it, and the limit and the signal handler are put back first.
    bool saved = store->save_login("bob", std::string(64, 'b'));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    EXPECT_EQ(test::TempDir::read(path()), before);
    EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{".users"});
    EXPECT_TRUE(store->save_login("carol", "c"));
    // Bob's failed save was kept in memory, so carol's save writes both of them. His 64 b's are 64
    // o's in ROT13.
    EXPECT_EQ(fileText(), R"([3, -1, {"alice": "n", "bob": ")" + std::string(64, 'o') + R"(", "carol": "p"}])");
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. If
// stat fails the mode is 0 and the test is marked failed.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST_F(StoreTest, FileIsReadableByItsOwnerOnlyOnEveryWrite) {
    // With no umask the mode is the store's own doing. A strict mask would turn a file created as
    // 0666 into 0600 and hide the mistake.
    mode_t oldMask = ::umask(0);
    auto store = makeStore(false);
    store->get_saved_logins();
    store->save_login("alice", "a");
    ::umask(oldMask);
    EXPECT_EQ(modeOf(path()), 0600u);

    // A store left readable by everyone by an older launcher is tightened on its next rewrite.
    ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
    // The rewrite must not copy the mode of the file it replaces, or 0644 would live on for good.
    store->select_login("alice");
    EXPECT_EQ(modeOf(path()), 0600u);
    EXPECT_EQ(fileText(), R"([3, 0, {"alice": "n"}])");
}

// Another user who can write the installation links the store to a file of the player's: a login must
// neither overwrite it nor read it as accounts, and the run log says why nothing is saved.
TEST_F(StoreTest, ALinkAtTheStoreIsNeitherReadNorWritten) {
    test::LogCapture log;
    const std::string victim = dir_.write("victim/notes.txt", "the player's own file");
    std::filesystem::create_symlink(victim, path());
    auto store = makeStore(false);
    store->get_saved_logins();
    // Replacing the link by a file of its own would also spare the target, but the save must fail
    // and leave the link in place. The login then lives in memory only.
    EXPECT_FALSE(store->save_login("alice", "a"));
    EXPECT_TRUE(store->get_saved_logins().has("alice")) << "kept for this run";
    EXPECT_EQ(store->get_cookie_for_login("alice"), "a");

    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_EQ(*readFileBytes(victim), "the player's own file");
    // Loads and a save have all met the link by now, and the log still has the line just once.
    EXPECT_EQ(log.count(std::string("SavedLogins WARNING ") + refusedStoreLine(path(), true)), 1);
}

TEST_F(StoreTest, PathTakenByADirectoryMakesSaveFail) {
    auto store = makeStore(false);
    store->get_saved_logins();
    std::filesystem::create_directory(path());  // the store's path is taken by a directory
    // The directory stands in the way of the write, so the save reports failure instead of
    // throwing, and memory keeps the login.
    EXPECT_FALSE(store->save_login("alice", "a"));
    EXPECT_TRUE(store->get_saved_logins().has("alice"));
}

}  // namespace
}  // namespace pkv

namespace pkv {
namespace {

// The process-wide store is set up once per process, and other tests may already have done so. The
// test therefore starts its own program again, and the environment variable tells the child which
// part to play.
TEST(ProcessStore, TheSecretStoreFacilityLineIsPrintedOnceWhenTheStoreIsInitialised) {
    // Run in a child of this test program, so that nothing before has initialised the store.
    if (std::getenv("PKV_PROCESS_STORE_CHILD")) {
        std::cout << "before\n";
        // Three calls that each need the store, to show that only the first prints the line.
        initialiseLoginStore();
        initialiseLoginStore();
        loginStore();
        std::cout << "after" << std::endl;
        // Ends the child at once, before the test framework can print its result after "after".
        // _Exit does not flush streams, hence the std::endl on the line above.
        std::_Exit(0);
    }
    // The parent's process id is written into the path because /proc/self/exe would be resolved by
    // the shell and name the shell's own program. The filter keeps the child to this one test.
    auto r = test::runShell(
        "PKV_PROCESS_STORE_CHILD=1 /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=ProcessStore.TheSecretStoreFacilityLineIsPrintedOnceWhenTheStoreIsInitialised");
    // The child's framework prints its banner first, so the comparison starts at "before" and runs
    // to the end of the output. That way a second copy of the line anywhere after it fails the
    // test.
    auto from = r.out.find("before\n");
    ASSERT_NE(from, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(from), "before\nUSE_SECRET_STORE = true\nafter\n");
}

}  // namespace
}  // namespace pkv
