// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "errors/Error.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

// Checks how log records are formatted, filtered by level, escaped and written to a file. The
// format tests fix the process's time zone for their scope and pass UTC instants, so the expected
// local times do not depend on the machine. The other tests send records through named loggers and
// read them back, either from a capture or from a file opened on the sink. That sink is shared by
// all loggers, so the tests using a file open it first, and close it before reading.
class FixedZone {
public:
    explicit FixedZone(const char* tz) {
        // The old value is copied before setenv, which may invalidate the pointer getenv gave.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the changed TZ; without it local time conversions may go on
        // using the earlier zone.
        tzset();
    }
    ~FixedZone() {
        // An unset TZ is not the same as an empty one, so the absence of a value is remembered and
        // restored too.
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms) {
    // The fields count years from 1900 and months from 0, so January 2024 becomes 124 and 0.
    // timegm reads them as UTC whatever TZ says, where mktime would apply the zone under test.
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(ms);
}

TEST(LogLine, FormatHasOffsetAndMillisecondsWithoutLeadingZeros) {
    // POSIX zone strings count westwards, so CET-1 lies one hour east of UTC: 14:45:02 UTC prints
    // as 15:45:02+0100.
    FixedZone zone("CET-1");
    auto when = utc(2024, 1, 31, 14, 45, 2, 57);
    EXPECT_EQ(formatLogLine(when, "root", LogLevel::Info, "Starting v1.5.9"),
              "2024-01-31T15:45:02+0100,57 root INFO Starting v1.5.9");
    EXPECT_EQ(formatLogLine(utc(2024, 1, 31, 14, 45, 2, 0), "Patcher", LogLevel::Warning, "x"),
              "2024-01-31T15:45:02+0100,0 Patcher WARNING x");
    EXPECT_EQ(formatLogLine(utc(2024, 1, 31, 14, 45, 2, 999), "ManagedFile.a/b.bin", LogLevel::Error, "y"),
              "2024-01-31T15:45:02+0100,999 ManagedFile.a/b.bin ERROR y");
}

TEST(LogLine, NegativeOffset) {
    // Five and a half hours west of UTC, so midnight on 1 June is 18:30 on 31 May and the date
    // changes too.
    FixedZone zone("XST+5:30");
    EXPECT_EQ(formatLogLine(utc(2024, 6, 1, 0, 0, 0, 5), "root", LogLevel::Critical, ""),
              "2024-05-31T18:30:00-0530,5 root CRITICAL ");
}

TEST(Logger, ThresholdDropsBelowInfoAndFailuresCarryDescriptionAndTrace) {
    test::LogCapture capture;
    Logger log("PKVLauncher");
    log.log(LogLevel::Debug, "hidden");
    log.info("shown");
    std::exception_ptr failure;
    try {
        throw TransportError("Could not connect", "https://x.test/");
    } catch (...) {
        failure = std::current_exception();
    }
    log.error("Exception occurred during patching", failure);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "PKVLauncher INFO shown");
    EXPECT_EQ(lines[1], "PKVLauncher ERROR Exception occurred during patching");
    // The full record goes on after the message with the failure's type, text and trace, which
    // lines() does not show.
    std::string record = capture.records()[1];
    EXPECT_NE(record.find("\npkv::TransportError: Could not connect\n    at "), std::string::npos) << record;
}

// A server's text reaches the run log (a mirror's error page, a manifest's names) and standard error: a
// terminal showing either must not obey escape codes in it, and it must not start a line of its own.
TEST(Logger, ControlCharactersFromOutsideAreWrittenEscaped) {
    // The C1 case is split into two literals because a hex escape would swallow the digits of
    // "31m". U+009B is the two bytes c2 9b and is escaped as one character, while c2 a0, just past
    // the C1 range, stays.
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {
        {"clear \x1b[2J\x1b]0;title\x07", "clear \\x1b[2J\\x1b]0;title\\x07"},
        {"line\n2027-01-05T00:00:00+0000,0 root INFO forged", "line\\x0a2027-01-05T00:00:00+0000,0 root INFO forged"},
        {"back\rspace\bdel\x7f", "back\\x0dspace\\x08del\\x7f"},
        {"C1 CSI \xc2\x9b"
         "31m",
         "C1 CSI \\u009b31m"},
        {"tab\tand Caf\xc3\xa9 \xc2\xa0stay", "tab\tand Caf\xc3\xa9 \xc2\xa0stay"},
    };
    test::TempDir dir;
    const std::string path = dir.file("run.log");
    LogSink::openFile(path);
    std::exception_ptr failure;
    try {
        throw Error("mirror said \x1b[31mred\nnew line");
    } catch (...) {
        failure = std::current_exception();
    }
    // The logger's name carries an escape code as well, since names are also built from file
    // names.
    for (const auto& c : cases) Logger("ManagedFile.a\x1b[1m").info(c.text);
    Logger::root().error("failed", failure);
    LogSink::close();
    std::istringstream in(test::TempDir::read(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One line per case, then the "failed" record, then its failure text; trace lines may follow,
    // hence no exact count.
    ASSERT_GE(lines.size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Only the end is compared, because each line begins with the time of writing.
        const std::string end = std::string(" ManagedFile.a\\x1b[1m INFO ") + cases[i].written;
        EXPECT_TRUE(lines[i].ends_with(end)) << lines[i];
    }
    EXPECT_EQ(lines[std::size(cases) + 1], "pkv::Error: mirror said \\x1b[31mred\\x0anew line");
    EXPECT_EQ(escapeControlCharacters("\x1b"), "\\x1b");
}

TEST(Logger, RecordsFromManyThreadsAreWrittenWhole) {
    test::TempDir dir;
    std::string path = dir.file("run.log");
    LogSink::openFile(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            Logger log("T" + std::to_string(t));
            // Each thread repeats a letter of its own, so a record torn by another thread shows up
            // as mixed letters.
            for (int i = 0; i < 500; ++i) log.info(std::string(200, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    LogSink::close();
    std::istringstream in(test::TempDir::read(path));
    // The back-reference asks for the first letter 199 times more, 200 in all.
    std::regex whole(R"(^\S+ T([0-3]) INFO ([a-d])\2{199}$)");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        // Ties the letter to the logger's name: T2 must carry c.
        EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
        ++count;
    }
    EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace pkv
