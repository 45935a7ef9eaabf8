#include <gtest/gtest.h>

#include <sstream>

#include "../../../src/tools/patch/ProgressPrinter.h"

namespace pkv {
namespace {

TEST(ProgressPrinter, PlainLinesWhenNotATerminal) {
    std::ostringstream out;
    ProgressPrinter printer(out, false);
    printer.show(statusMessage("Looking up download mirrors..."));
    printer.show(progressMessage(42, "Updated 3 / 120 (1.5 MiB/s)"));
    printer.show(progressHideMessage());
    printer.finish();
    EXPECT_EQ(out.str(), "Looking up download mirrors...\n42% Updated 3 / 120 (1.5 MiB/s)\n-1% \n");
}

TEST(ProgressPrinter, OneBarRedrawnInPlaceOnATerminal) {
    std::ostringstream out;
    ProgressPrinter printer(out, true);
    printer.show(progressMessage(50, "Updated 1 / 2 (0.0 MiB/s)"));
    printer.show(progressMessage(100, "Updated 2 / 2 (0.0 MiB/s)"));
    printer.show(statusMessage("done"));
    EXPECT_EQ(out.str(), "\r\033[K[" + std::string(15, '#') + std::string(15, '.') + "] 50% Updated 1 / 2 (0.0 MiB/s)" +
                             "\r\033[K[" + std::string(30, '#') + "] 100% Updated 2 / 2 (0.0 MiB/s)\ndone\n");
}

}  // namespace
}  // namespace pkv
