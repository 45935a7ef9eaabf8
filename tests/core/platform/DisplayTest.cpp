// SPDX-License-Identifier: Apache-2.0
// The desktop's DPI read from the X resources exactly as Qt's X11 platform reads it: where the two
// differ, Qt 5 would scale the window by the screen's physical DPI instead.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Display.h"

namespace pkv {
namespace {

TEST(XResourcesDpi, ReadAsQtReadsThem) {
    struct Case {
        const char* resources;
        std::optional<int> dpi;
    } cases[] = {
        {"Xft.dpi:\t192\n", 192},
        {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1", 144},
        {"Xft.dpi:\t 120 \n", 120},
        {"Xft.dpi:\t192\nXft.dpi:\t96\n", 96},      // the last one counts
        {"Xft.dpi:\t192\nXft.dpi:\tlarge\n", 192},  // a line Qt cannot read changes nothing
        {"Xft.dpi:\t192\nXft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi: 192\n", std::nullopt},  // Qt wants the tab
        {"*Xft.dpi:\t192\n", std::nullopt},
        {"Xft.dpi:\t192.5\n", std::nullopt},
        {"Xft.dpi:\t\n", std::nullopt},
        {"Xft.dpi:\t-96\n", std::nullopt},
        {"Xft.dpi:\t99999999999\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xftDpiFromResources(c.resources), c.dpi) << c.resources;
}

}  // namespace
}  // namespace pkv
