// SPDX-License-Identifier: Apache-2.0
#include "messages/Value.h"

#include <cmath>
#include <sstream>

namespace pkv {

bool isNoValue(const Value& v) { return std::holds_alternative<std::monostate>(v); }

const std::string* asText(const Value& v) { return std::get_if<std::string>(&v); }

std::optional<std::int64_t> asInteger(const Value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) {
        if (std::isfinite(*d)) return static_cast<std::int64_t>(std::trunc(*d));
    }
    if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    return std::nullopt;
}

std::optional<bool> asFlag(const Value& v) {
    if (auto b = std::get_if<bool>(&v)) return *b;
    return std::nullopt;
}

std::string printValue(const Value& v) {
    struct Printer {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const {
            std::ostringstream out;
            out << d;
            return out.str();
        }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(Printer{}, v);
}

}  // namespace pkv
