// SPDX-License-Identifier: Apache-2.0
// The account service's answer as the login states read it. The first byte chooses how the exchange
// ended (status line, status, a broken or timed-out body); the rest is the body.
#include <string>

#include "FuzzTarget.h"
#include "errors/Error.h"
#include "launcher/AccountAnswer.h"
#include "messages/Texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const long statuses[] = {200, 200, 200, 200, 503, 500, 404, 0};
    pkv::http::PostResult exchange;
    std::uint8_t how = data[0];
    exchange.status = statuses[how & 7];
    exchange.statusLineValid = (how & 0x08) == 0;
    if (how & 0x10) exchange.bodyError = "broken off";
    exchange.bodyTimedOut = (how & 0x30) == 0x30;
    exchange.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    pkv::AccountAnswer answer;
    try {
        answer = pkv::readAccountAnswer(exchange, "web.test");
    } catch (const pkv::TransportError&) {
        pkv::fuzz::check(exchange.bodyTimedOut, "only a timed-out body is a transport failure");
        return 0;
    }
    if (answer.kind != pkv::AccountAnswer::Kind::Parsed || !answer.value.is_object()) return 0;
    const pkv::json::Json& object = answer.value;
    // What LoginResponse and RememberMeLogin take from it; the Errors are the failures the flow raises.
    (void)pkv::shownAnswerText(object, "banner", pkv::texts::ERR_InvalidLogin);
    (void)pkv::answerToken(object, "responseToken");
    (void)pkv::answerToken(object, "queueToken");
    for (const char* key : {"success", "cookie", "gameserver"}) {
        try {
            (void)pkv::answerText(object, key, "none");
        } catch (const pkv::Error&) {
        }
    }
    try {
        std::int64_t seconds = pkv::queueWait(object);
        (void)pkv::texts::fill(pkv::texts::GUI_Queue, static_cast<long long>(seconds));
    } catch (const pkv::Error&) {
    }
    return 0;
}
