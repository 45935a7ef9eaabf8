// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgressPrinter.h"

namespace pkv {
namespace {

// Off a terminal each report becomes a line of its own without control codes. A percentage of -1
// is printed as it stands, and an empty text still leaves the space after "%".
TEST(ProgressPrinter, PlainLinesWhenNotATerminal) {
    std::ostringstream out;
    ProgressPrinter printer(out, false);
    printer.status("Looking up download mirrors...");
    printer.progress(42, "Updated 3 / 120 (1.5 MiB/s)");
    printer.progress(-1, "");
    // Adds nothing here, since no 100% was held back.
    printer.finish();
    EXPECT_EQ(out.str(), "Looking up download mirrors...\n42% Updated 3 / 120 (1.5 MiB/s)\n-1% \n");
}

// "\r\033[K" goes back to the first column and clears the line. The bar has 30 cells, so 50% fills
// 15, and it gets no newline of its own: the status that follows must end its line first.
TEST(ProgressPrinter, OneBarRedrawnInPlaceOnATerminal) {
    std::ostringstream out;
    ProgressPrinter printer(out, true);
    printer.progress(50, "Updated 1 / 2 (0.0 MiB/s)");
    printer.status("done");
    EXPECT_EQ(out.str(),
              "\r\033[K[" + std::string(15, '#') + std::string(15, '.') + "] 50% Updated 1 / 2 (0.0 MiB/s)\ndone\n");
}

TEST(ProgressPrinter, HundredPercentOnlyOnceTheRunHasEnded) {
    for (bool terminal : {true, false}) {
        std::ostringstream out;
        ProgressPrinter printer(out, terminal);
        printer.progress(100, "Updated 2 / 2 (0.0 MiB/s)");
        printer.progress(103, "Updated 2 / 2 (0.0 MiB/s)");
        // Marks where the running output ends, so that what finish() writes can be compared alone.
        // Both 100 and 103 must have shown as 99% by then.
        std::string running = out.str();
        EXPECT_EQ(running.find("100%"), std::string::npos) << running;
        EXPECT_NE(running.find("99% Updated 2 / 2"), std::string::npos) << running;
        printer.finish(true);
        std::string ended = out.str().substr(running.size());
        EXPECT_EQ(ended, terminal ? "\r\033[K[" + std::string(30, '#') + "] 100% Updated 2 / 2 (0.0 MiB/s)\n"
                                  : "100% Updated 2 / 2 (0.0 MiB/s)\n");
    }
    std::ostringstream failed;
    ProgressPrinter printer(failed, false);
    printer.progress(100, "Updated 1 / 2 (0.0 MiB/s)");
    // A failed run never shows 100%: the line stays at 99% and finish(false) writes nothing more.
    printer.finish(false);
    EXPECT_EQ(failed.str(), "99% Updated 1 / 2 (0.0 MiB/s)\n");
}

// The pool's threads report at once: every line still comes out whole.
TEST(ProgressPrinter, ReportsFromManyThreadsComeOutAsWholeLines) {
    std::ostringstream out;
    ProgressPrinter printer(out, false);
    constexpr int kThreads = 4;
    constexpr int kReports = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&printer, t] {
            for (int i = 0; i < kReports; ++i) {
                if (i % 2 == 0) printer.progress(t, "Updated " + std::to_string(i) + " / 9 (0.0 MiB/s)");
                else printer.status("status " + std::to_string(t));
            }
        });
    }
    // The stream is read without a lock below, so every writer must have ended first.
    for (auto& thread : threads) thread.join();
    printer.finish();
    std::istringstream lines(out.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Both tests rely on a one-digit t, so kThreads may not exceed 10. Torn or merged lines
        // fail them or upset the count of 4 * 200 = 800.
        bool progress = line.size() > 3 && line[1] == '%' && line.ends_with(" / 9 (0.0 MiB/s)");
        bool status = line.starts_with("status ") && line.size() == 8;
        EXPECT_TRUE(progress || status) << line;
    }
    EXPECT_EQ(count, kThreads * kReports);
}

}  // namespace
}  // namespace pkv
