// SPDX-License-Identifier: Apache-2.0
#include "messages/Message.h"

namespace pkv {
namespace {

template <typename... Kinds>
constexpr bool codesDistinct(const std::variant<Kinds...>*) {
    constexpr MessageCode codes[] = {Kinds::kCode...};
    for (std::size_t i = 0; i < sizeof...(Kinds); ++i) {
        for (std::size_t j = i + 1; j < sizeof...(Kinds); ++j) {
            if (codes[i] == codes[j]) return false;
        }
    }
    return true;
}
static_assert(codesDistinct(static_cast<const ToWindow*>(nullptr)), "two message types name the same code");

}  // namespace

MessageCode codeOf(const ToWindow& message) {
    return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kCode; }, message);
}

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }
std::string flag(bool b) { return b ? "True" : "False"; }
std::string record(MessageCode code, const std::string& payload = {}) {
    return "(" + std::to_string(static_cast<std::int64_t>(code)) + payload + ")";
}

}  // namespace

std::string describe(const ToWindow& message) {
    return std::visit(
        Overloaded{
            [](const ErrorNotice& m) {
                return record(m.kCode, ", " + quoted(m.text) + (m.closeWindow ? ", " + flag(true) : ""));
            },
            [](const VersionUpdate& m) {
                return record(m.kCode, ", " + quoted(m.published) + ", " + (m.notes ? quoted(*m.notes) : "None") +
                                           ", " + quoted(m.page));
            },
            [](const TfaRequest& m) { return record(m.kCode, ", " + quoted(m.banner)); },
            [](const StatusLine& m) { return record(m.kCode, ", " + quoted(m.text)); },
            [](const ProgressUpdate& m) {
                return record(m.kCode, ", " + std::to_string(m.percentage) + (m.text ? ", " + quoted(*m.text) : ""));
            },
            [](const PlayRetry& m) { return record(m.kCode, ", " + std::to_string(m.exitCode)); },
            [](const EnableControls& m) { return record(m.kCode); },
            [](const ClearPassword& m) { return record(m.kCode); },
            [](const SavedUser& m) { return record(m.kCode, ", " + quoted(m.username) + ", " + quoted(m.cookie)); },
            [](const HideWindow& m) { return record(m.kCode); },
            [](const ShowWindow& m) { return record(m.kCode); },
            [](const ExitWindow& m) { return record(m.kCode); },
        },
        message);
}

std::string kindOf(const ToWorker& input) {
    return std::visit(Overloaded{
                          [](const Credentials&) { return std::string("a credentials record"); },
                          [](const TfaAnswer&) { return std::string("a two-step answer"); },
                          [](const RetryAnswer&) { return std::string("a retry answer"); },
                      },
                      input);
}

}  // namespace pkv
