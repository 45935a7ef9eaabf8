// SPDX-License-Identifier: Apache-2.0
#include "platform/LocalTime.h"

#include <cstdio>
#include <cstdlib>

namespace pkv {

// Breaks a moment into local clock fields with its UTC offset, and formats such offsets as text.
LocalTime localTime(std::time_t moment) {
    LocalTime result;
#ifdef _WIN32
    localtime_s(&result.fields, &moment);
    // _mkgmtime may modify its argument, so it gets a copy.
    std::tm copy = result.fields;
    result.utcOffsetMinutes = static_cast<int>((_mkgmtime(&copy) - moment) / 60);
#else
    localtime_r(&moment, &result.fields);
    result.utcOffsetMinutes = static_cast<int>(result.fields.tm_gmtoff / 60);
#endif
    return result;
}

std::string utcOffsetText(int minutes) {
    char text[8];
    int magnitude = std::abs(minutes);
    // The sign is taken separately: -330 gives magnitude 330, then 5 and 30, so "-0530".
    std::snprintf(text, sizeof text, "%c%02d%02d", minutes < 0 ? '-' : '+', (magnitude / 60) % 100, magnitude % 60);
    return text;
}

}  // namespace pkv
