// SPDX-License-Identifier: Apache-2.0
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
        case 0: return "no value";
        case 1: return "flag";
        case 2: return "integer";
        case 3: return "number";
        default: return "text";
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

std::string memberText(const Value& v) {
    if (auto s = asText(v)) return *s;
    if (isNoValue(v)) return {};
    return printValue(v);
}

namespace {

Value codeValue(MessageCode code) { return Value{static_cast<std::int64_t>(code)}; }

}  // namespace

Message errorMessage(const std::string& text) { return Message{codeValue(LAUNCHER_ERROR), Value{text}}; }
Message errorMessage(const std::string& text, bool closeWindow) {
    return Message{codeValue(LAUNCHER_ERROR), Value{text}, Value{closeWindow}};
}
ErrorNotice readErrorMessage(const Message& m) {
    return ErrorNotice{memberText(m.at(1)), asFlag(m.at(2)).value_or(false)};
}

Message versionUpdateMessage(const std::string& published, const std::optional<std::string>& notes,
                             const std::string& page) {
    return Message{codeValue(LAUNCHER_VERSION_UPDATE), Value{published}, notes ? Value{*notes} : noValue(),
                   Value{page}};
}
VersionUpdate readVersionUpdateMessage(const Message& m) {
    return VersionUpdate{memberText(m.at(1)), memberText(m.at(2)), memberText(m.at(3))};
}

Message tfaRequestMessage(const std::string& banner) { return Message{codeValue(LAUNCHER_REQUEST_TFA), Value{banner}}; }
std::string readTfaRequestMessage(const Message& m) { return memberText(m.at(1)); }

Message statusMessage(const std::string& text) { return Message{codeValue(LAUNCHER_STATUS), Value{text}}; }
std::string readStatusMessage(const Message& m) { return memberText(m.at(1)); }

Message progressMessage(std::int64_t percentage, const std::string& text) {
    return Message{codeValue(LAUNCHER_PROGRESS), Value{percentage}, Value{text}};
}
Message progressHideMessage() { return Message{codeValue(LAUNCHER_PROGRESS), Value{std::int64_t{-1}}}; }
ProgressUpdate readProgressMessage(const Message& m) {
    ProgressUpdate update;
    update.percentage = asInteger(m.at(1));
    Value text = m.at(2);
    if (const std::string* s = asText(text)) update.text = *s;
    return update;
}

Message playRetryMessage(std::int64_t exitCode) { return Message{codeValue(LAUNCHER_PLAY_RETRY), Value{exitCode}}; }
std::int64_t readPlayRetryMessage(const Message& m) { return asInteger(m.at(1)).value_or(0); }

Message saveUserMessage(const std::string& username, const std::string& cookie) {
    return Message{codeValue(LAUNCHER_SAVE_USER), Value{username}, Value{cookie}};
}
SavedUser readSaveUserMessage(const Message& m) { return SavedUser{memberText(m.at(1)), memberText(m.at(2))}; }

std::optional<Credentials> Credentials::fromMessage(const Message& m) {
    if (m.size() != 3) return std::nullopt;
    auto user = asText(m[0]);
    auto pass = asText(m[1]);
    auto remember = asFlag(m[2]);
    if (!user || !pass || !remember) return std::nullopt;
    return Credentials{*user, *pass, *remember};
}

}  // namespace pkv
