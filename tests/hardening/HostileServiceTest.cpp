// SPDX-License-Identifier: Apache-2.0
// The worker against an account service and a launcher-version host that misbehave, on real HTTPS
// servers on loopback (test CA). Time-outs are shortened through the worker's HTTP seams (1 s for a
// silent peer, 1 s for the whole version check), so every case ends within seconds.
#include <gtest/gtest.h>

#include <mutex>

#include "core/launcher/LoopbackWorkerRun.h"
#include "core/launcher/WorkerHarness.h"
#include "messages/Texts.h"
#include "settings/Settings.h"
#include "support/LogCapture.h"
#include "support/TlsServer.h"

namespace pkv::test {
namespace {

const std::string kAccepted = R"({"success": "true", "cookie": "CK", "gameserver": "gs:7198"})";

// The time-outs of these runs: short, yet long enough for a TLS handshake on a slow (sanitized,
// loaded) machine. A silent server stays silent far longer, and a trickle outlasts the bound.
constexpr int kQuickSeconds = 4;
constexpr int kSilentMs = 30000;

// One launcher run against one server that is both the account service and the version host.
class ServiceRun : public LoopbackWorkerRun {
public:
    ServiceRun(Response login, Response info) {
        server.handle(kLoginTarget, login);
        server.handle(kInfoTarget, info);
        worker.seams.post = [](const std::string& h, int port, const std::string& path, const http::Headers& headers,
                               const std::string& body, const http::PostOptions& o) {
            http::PostOptions quick = o;
            quick.stallTimeoutSeconds = kQuickSeconds;
            return http::postOnNewConnection(h, port, path, headers, body, quick);
        };
        worker.seams.fetch = [](const std::string& url, const http::FetchOptions& o) {
            http::FetchOptions quick = o;
            quick.stallTimeoutSeconds = kQuickSeconds;
            quick.totalTimeoutSeconds = kQuickSeconds;
            return http::fetch(url, quick);
        };
        // Every answer here is bad in its own way; the status of a slow check is another test's.
        worker.seams.slowVersionCheck = std::chrono::hours(1);
    }
};

TEST(HostileAccountService, EveryKindOfBadAnswerEndsInItsState) {
    const ToWindow authing = status(texts::GUI_Authing);
    const std::vector<ToWindow> serverDown = {authing, error(texts::accountServerDown()), status(kPrompt)};
    const std::vector<ToWindow> failed = {authing,
                                          EnableControls{}};  // then the status, once the run's settings are in place
    const std::vector<ToWindow> played = {
        authing,         status(texts::GUI_PlayGameFarewell), HideWindow{}, ShowWindow{}, EnableControls{},
        ClearPassword{}, status(texts::GUI_PlayAgain)};
    auto raw = [](const std::string& statusLine) {
        return Response::rawBytes(statusLine + "\r\nContent-Length: " + std::to_string(kAccepted.size()) + "\r\n\r\n" +
                                  kAccepted);
    };
    struct Case {
        const char* what;
        Response answer;
        std::vector<ToWindow> expected;
        bool ends;
    } cases[] = {
        {"status 999", raw("HTTP/1.1 999 Strange"), serverDown, false},
        {"negative status", raw("HTTP/1.1 -200 OK"), serverDown, false},
        {"one-digit status", raw("HTTP/1.1 2 OK"), serverDown, false},
        {"a hundred digits of status", raw("HTTP/1.1 " + std::string(100, '2') + " OK"), serverDown, false},
        {"HTTP/0.9: the body without a status line", Response::rawBytes(kAccepted), serverDown, false},
        // A silent service fails like an unreachable one: into the Patch state's handler.
        {"silent past the read time-out before the first byte", jsonAnswer(kAccepted).idleBefore(kSilentMs), failed,
         false},
        // Bytes keep arriving, so the answer is read whole (the body cap of 1 MiB bounds it).
        {"trickling a byte at a time", jsonAnswer(kAccepted).trickle(20), played, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRun run(c.answer, jsonAnswer(R"([{"version": "1.5.9"}])"));
        run.worker.start();
        run.worker.sendCredentials("ann", "pw", false);
        auto expected = join({{status(""), status(kPrompt)}, patchRun(1), c.expected});
        if (expected.back() == ToWindow{EnableControls{}}) {
            expected.push_back(status(texts::GUI_UpdateCheckFailed()));
        }
        auto got = run.worker.take(expected.size());
        EXPECT_EQ(got, expected) << describe(got);
        if (c.ends) {
            EXPECT_TRUE(run.worker.ends());
        } else {  // the player may press Go again
            EXPECT_FALSE(run.worker.next(0.1)) << "then waits for the player";
        }
    }
}

TEST(HostileVersionHost, EveryKindOfBadAnswerLeavesTheLauncherUsable) {
    const std::vector<ToWindow> unable = {status(""), status(texts::UnableToCheckForUpdates)};
    const std::vector<ToWindow> unreadable = {status(""), error(texts::jsonParseError()), status(kPrompt)};
    const std::string newer = R"([{"version": "9.9.9", "rnotes": "Notes", "update": "https://dl.test/"}])";
    struct Case {
        const char* what;
        Response answer;
        std::vector<ToWindow> expected;
        int requests;
    } cases[] = {
        // Ten redirects are followed, the eleventh answer is refused.
        {"redirect loop", Response::redirect(302, kInfoTarget), unable, 11},
        {"silent past the read time-out before the first byte", jsonAnswer(newer).idleBefore(kSilentMs), unable, 1},
        // The whole check is bounded (30 s in the launcher, kQuickSeconds here): a trickle is cut off mid-body.
        {"trickling a byte at a time", jsonAnswer(newer + std::string(1000, ' ')).trickle(20), unreadable, 1},
        {"body shorter than its Content-Length", jsonAnswer(newer).closeMidBody(20), unreadable, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRun run(jsonAnswer(kAccepted), c.answer);
        auto started = std::chrono::steady_clock::now();
        run.worker.start();
        auto got = run.worker.take(c.expected.size());
        EXPECT_EQ(got, c.expected) << describe(got);
        EXPECT_FALSE(run.worker.next(0.1)) << "waits for credentials";
        // The silence and the trickle last far longer than this: the time-outs ended them.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kSilentMs / 2));
        EXPECT_EQ(run.requestsFor(kInfoTarget), c.requests);
    }
}

}  // namespace
}  // namespace pkv::test
