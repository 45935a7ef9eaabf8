#include "messages/Message.h"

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

std::optional<std::int64_t> Message::code() const {
    if (members_.empty()) return std::nullopt;
    if (auto i = std::get_if<std::int64_t>(&members_[0])) return *i;
    return std::nullopt;
}

namespace {

const char* kindOf(const Value& v) {
    switch (v.index()) {
    case 0:
        return "no value";
    case 1:
        return "flag";
    case 2:
        return "integer";
    case 3:
        return "number";
    default:
        return "text";
    }
}

}  // namespace

std::string describeKind(const Message& m) {
    if (m.empty()) return "an empty record";
    std::string out = "a record of (";
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i > 0) out += ", ";
        out += kindOf(m[i]);
    }
    return out + ")";
}

std::string printMessage(const Message& m) {
    std::string out = "(";
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        if (auto s = asText(m[i])) {
            out += "\"" + *s + "\"";
        } else {
            out += printValue(m[i]);
        }
    }
    return out + ")";
}

Message statusMessage(const std::string& text) { return Message{Value{std::int64_t{LAUNCHER_STATUS}}, Value{text}}; }
Message errorMessage(const std::string& text) { return Message{Value{std::int64_t{LAUNCHER_ERROR}}, Value{text}}; }
Message errorMessage(const std::string& text, bool closeWindow) {
    return Message{Value{std::int64_t{LAUNCHER_ERROR}}, Value{text}, Value{closeWindow}};
}
Message progressMessage(std::int64_t percentage, const std::string& text) {
    return Message{Value{std::int64_t{LAUNCHER_PROGRESS}}, Value{percentage}, Value{text}};
}
Message progressHideMessage() { return Message{Value{std::int64_t{LAUNCHER_PROGRESS}}, Value{std::int64_t{-1}}}; }

std::optional<Credentials> Credentials::fromMessage(const Message& m) {
    if (m.size() != 3) return std::nullopt;
    auto user = asText(m[0]);
    auto pass = asText(m[1]);
    auto remember = asFlag(m[2]);
    if (!user || !pass || !remember) return std::nullopt;
    return Credentials{*user, *pass, *remember};
}

}  // namespace pkv
