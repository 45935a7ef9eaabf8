// SPDX-License-Identifier: Apache-2.0
#include "launcher/LoginForm.h"

namespace pkv {

std::string encodeFormValue(const std::string& value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes for each input byte is the most the loop can write, so the string need
    // not grow again.
    out.reserve(value.size() * 3);
    // Taken as unsigned so that both indexes stay within 0 to 15 for bytes above 0x7F: 0xC3 gives
    // hex[12] and hex[3], hence "%C3".
    for (unsigned char c : value) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string encodeForm(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += encodeFormValue(name) + "=" + encodeFormValue(value);
    }
    return out;
}

}  // namespace pkv
