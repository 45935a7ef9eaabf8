// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <ctime>
#include <string>

namespace pkv {

// A moment as the local clock shows it, with the offset from UTC in force then.
struct LocalTime {
    std::tm fields{};
    int utcOffsetMinutes = 0;
};

LocalTime localTime(std::time_t moment);

// The offset as a sign and four digits (hhmm): "+0100", "-0530", "+0000". strftime's "%z" gives a
// zone name instead on Windows.
std::string utcOffsetText(int minutes);

}  // namespace pkv
