// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "platform/LocalTime.h"

namespace pkv {
namespace {

// Checks that an offset in minutes becomes a sign, two digits of hours and two of minutes: -330 is
// 5 hours 30 minutes behind, so -0530.
TEST(LocalTime, UtcOffsetIsASignAndFourDigits) {
    struct Case {
        int minutes;
        const char* text;
    };
    for (const Case& c : {Case{0, "+0000"}, Case{60, "+0100"}, Case{-330, "-0530"}, Case{345, "+0545"},
                          Case{-720, "-1200"}, Case{840, "+1400"}}) {
        EXPECT_EQ(utcOffsetText(c.minutes), c.text) << c.minutes;
    }
}

}  // namespace
}  // namespace pkv
