// SPDX-License-Identifier: Apache-2.0
// The digest records: a run takes a file's digest from its record only while every field of the record
// matches the file and the record is not racy; anything else means reading the file as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "PatcherFixture.h"
#include "patcher/DigestRecords.h"
#include "patcher/ManagedFile.h"
#include "patcher/Sha1.h"
#include "platform/FileStamp.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;
using test::Route;

class DigestRecordsTest : public ::testing::Test, public test::PatcherFixture {
public:
    std::string recordsPath() const { return base + "/" + kDigestRecordsName; }

    // Sets the entry's modification time an hour back, so that no record written now is racy.
    void age(const std::string& path) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }

    DigestRecords::Records readRecords() const {
        auto records = DigestRecords::decode(test::readFile(recordsPath()));
        return records.value_or(DigestRecords::Records{});
    }

    std::unique_ptr<Patcher> makePatcher(DigestCheck check = DigestCheck::UseRecords) {
        serveManifest();
        return std::make_unique<Patcher>(
            madeConfig(), reports, [this](const http::ClientOptions&) { return server.makeClient(); }, check);
    }

    int downloads(const std::string& name) { return server.count("GET https://m1.test/patches/" + name); }
};

TEST_F(DigestRecordsTest, RunsRecordWhatTheyReadAndWhatTheyWrote) {
    publish("same.bin", "same content");
    publish("new/missing.bin", "missing content");
    publish("old.bin", "new content");
    install("same.bin", "same content");
    install("old.bin", "old content");
    makePatcher()->run(1);

    auto records = readRecords();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& [name, content] :
         {std::pair{"same.bin", "same content"}, {"new/missing.bin", "missing content"}, {"old.bin", "new content"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(records[name].digest, sha1Hex(content));
        EXPECT_EQ(records[name].stamp, regularFileStamp(base + "/" + name));
    }

    // A second run trusts them: nothing is downloaded, and the records file is not written again.
    // Files whose stamps changed get records that match them again.
    auto written = regularFileStamp(recordsPath());
    for (const char* name : {"same.bin", "new/missing.bin", "old.bin"}) age(base + "/" + name);
    makePatcher()->run(1);
    EXPECT_EQ(downloads("same.bin") + downloads("new/missing.bin") + downloads("old.bin"), 2);
    EXPECT_EQ(readRecords()["same.bin"].stamp, regularFileStamp(base + "/same.bin"));
    EXPECT_NE(regularFileStamp(recordsPath()), written);
    written = regularFileStamp(recordsPath());
    makePatcher()->run(1);
    EXPECT_EQ(regularFileStamp(recordsPath()), written) << "nothing changed, nothing written";
}

// The file holds old content; a record claims the manifest's digest for it. Only a record that holds is
// believed (and then nothing is downloaded), which shows exactly when records are trusted.
TEST_F(DigestRecordsTest, OnlyARecordThatHoldsIsTrusted) {
    struct Case {
        const char* what;
        std::function<void(FileStamp&)> changeRecord;
        std::function<void(DigestRecordsTest&)> changeWorld;
        DigestCheck check;
        bool trusted;
    };
    auto none = [](FileStamp&) {};
    auto nothing = [](DigestRecordsTest&) {};
    const Case cases[] = {
        {"every field matches", none, nothing, DigestCheck::UseRecords, true},
        {"size", [](FileStamp& s) { ++s.size; }, nothing, DigestCheck::UseRecords, false},
        {"modification time", [](FileStamp& s) { s.modifiedNs += 1; }, nothing, DigestCheck::UseRecords, false},
        {"change time", [](FileStamp& s) { s.changedNs += 1; }, nothing, DigestCheck::UseRecords, false},
        {"inode", [](FileStamp& s) { ++s.fileId; }, nothing, DigestCheck::UseRecords, false},
        {"device", [](FileStamp& s) { ++s.volume; }, nothing, DigestCheck::UseRecords, false},
        {"full verification", none, nothing, DigestCheck::ReadEveryFile, false},
        {"racy: modified in the granule the records were written in", none,
         [](DigestRecordsTest& t) { fs::last_write_time(t.recordsPath(), fs::last_write_time(t.base + "/f.bin")); },
         DigestCheck::UseRecords, false},
        {"damaged records file", none,
         [](DigestRecordsTest& t) {
             std::string bytes = test::readFile(t.recordsPath());
             bytes[bytes.size() / 2] ^= 1;
             test::writeFile(t.recordsPath(), bytes);
         },
         DigestCheck::UseRecords, false},
        {"records file of another version", none,
         [](DigestRecordsTest& t) {
             std::string bytes = test::readFile(t.recordsPath());
             std::string body = bytes.substr(0, bytes.size() - 40);
             body[std::string_view("PKV digest records\n").size()] = 2;
             test::writeFile(t.recordsPath(), body + sha1Hex(body));
         },
         DigestCheck::UseRecords, false},
        {"records file that cannot be read", none,
         [](DigestRecordsTest& t) {
             fs::remove(t.recordsPath());
             fs::create_directory(t.recordsPath());
         },
         DigestCheck::UseRecords, false},
        {"a link at the file's name, to the same content", none,
         [](DigestRecordsTest& t) {
             fs::rename(t.base + "/f.bin", t.outer.file("target"));
             fs::create_symlink(t.outer.file("target"), t.base + "/f.bin");
         },
         DigestCheck::UseRecords, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base);
        manifest = json::Json::object();
        publish("f.bin", "new content");
        install("f.bin", "old content");
        age(base + "/f.bin");
        FileStamp stamp = *regularFileStamp(base + "/f.bin");
        c.changeRecord(stamp);
        test::writeFile(recordsPath(), DigestRecords::encode({{"f.bin", {stamp, sha1Hex("new content")}}}));
        c.changeWorld(*this);
        const int before = downloads("f.bin");
        makePatcher(c.check)->run(1);
        EXPECT_EQ(downloads("f.bin") - before, c.trusted ? 0 : 1);
        EXPECT_EQ(installed("f.bin"), c.trusted ? "old content" : "new content");
        EXPECT_FALSE(fs::is_symlink(base + "/f.bin")) << "a link is replaced, never written through";
    }
}

TEST_F(DigestRecordsTest, AChangedFileIsReadAgainWhateverItsRecordSays) {
    publish("f.bin", "the right content");
    makePatcher()->run(1);
    ASSERT_EQ(readRecords().size(), 1u);
    // Same size, other bytes, written right after the records: either the stamp or the racy rule
    // tells the next run to read it.
    test::writeFile(base + "/f.bin", "the wrong content");
    makePatcher()->run(1);
    EXPECT_EQ(installed("f.bin"), "the right content");
    EXPECT_EQ(downloads("f.bin"), 2);
}

TEST_F(DigestRecordsTest, ReadingBackGivesWhatWasWrittenAndRefusesAnythingElse) {
    DigestRecords::Records records{{"a", {FileStamp{1, -5, 7, 9, 11}, std::string(40, 'a')}},
                                   {"J\xc3\xbcrgen/\xc3\xa9t\xc3\xa9 100%.txt", {FileStamp{}, sha1Hex("x")}}};
    const std::string bytes = DigestRecords::encode(records);
    EXPECT_EQ(DigestRecords::decode(bytes), records);
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, bytes.size() / 2, bytes.size() - 1}) {
        EXPECT_FALSE(DigestRecords::decode(bytes.substr(0, cut))) << cut;
    }
    EXPECT_FALSE(DigestRecords::decode(bytes + "x"));
}

}  // namespace
}  // namespace pkv
