// SPDX-License-Identifier: Apache-2.0
#include "messages/Texts.h"

#include "settings/Settings.h"

namespace pkv::texts {

std::string GUI_UpdateCheckFailed(const std::string& statusPageUrl) {
    return std::string(GUI_UpdateCheckFailedPrefix) + statusPageUrl + GUI_UpdateCheckFailedSuffix;
}

std::string GUI_UpdateCheckFailed() { return GUI_UpdateCheckFailed(settings().StatusPageUrl); }

// Both placeholders insert the next argument as it stands, and inserted text isn't scanned again.
// When the arguments run out, a placeholder stays in the text: "%s needs %s" with only "A" gives
// "A needs %s". "%%" becomes a single "%".
std::string fill(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            char k = format[i + 1];
            if ((k == 's' || k == 'd') && next < args.size()) {
                out += args[next++];
                ++i;
                continue;
            }
            if (k == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string fill(const std::string& format, const std::string& arg) { return fill(format, std::vector{arg}); }
std::string fill(const std::string& format, long long number) {
    return fill(format, std::vector{std::to_string(number)});
}

std::string fillNamed(const std::string& format, const std::map<std::string, std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format.compare(i, 2, "%(") == 0) {
            auto close = format.find(")s", i + 2);
            if (close != std::string::npos) {
                auto it = values.find(format.substr(i + 2, close - i - 2));
                if (it != values.end()) {
                    out += it->second;
                    // Stops on the closing "s", which the loop's ++i then passes. A name absent
                    // from the map skips this, so its placeholder is copied out as written.
                    i = close + 1;
                    continue;
                }
            }
        }
        out += format[i];
    }
    return out;
}

std::string jsonParseError() { return fill(ERR001, ERR_JSONParseError); }
std::string non200Response(long statusCode) {
    // For 503 this gives "ERR002: Non-OK (503) response received when authenticating."
    return fill(ERR002, fillNamed(ERR_Non200Resp, {{"response", std::to_string(statusCode)}}));
}
std::string tfaWithoutToken() { return fill(ERR005, ERR_TFAWithoutToken); }
std::string accountServerDown() { return fill(ERR006, ERR_AccServerDown); }
std::string delayWithoutToken() { return fill(ERR007, ERR_DelayWithoutToken); }

}  // namespace pkv::texts
