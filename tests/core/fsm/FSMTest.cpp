// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <stdexcept>

#include "fsm/FSM.h"

namespace pkv {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A machine that records every handler it runs.
class Recorder : public FSM {
public:
    explicit Recorder(bool withTable = true, bool iterative = false) {
        setIterative(iterative);
        if (withTable) transitions = Transitions{{"Off", {"A"}}, {"A", {"B"}}, {"B", {"A", "C"}}, {"C", {}}};
        for (const char* s : {"A", "B", "C"}) {
            registerHandler(std::string("enter") + s, [this, s](const Arguments& args) {
                events.push_back(std::string("enter") + s + "(" + std::to_string(args.size()) + ") in " + state);
                if (auto it = next.find(s); it != next.end()) {
                    std::string target = it->second;
                    next.erase(it);
                    request(target);
                }
                if (throwIn == s) throw std::runtime_error("boom");
            });
        }
        registerExitHandler("exitA", [this] { events.push_back("exitA"); });
        registerExitHandler("exitB", [this] { events.push_back("exitB"); });
    }
    void enterOff() override { events.push_back("enterOff"); }
    void go(const std::string& s, Arguments a = {}) { request(s, std::move(a)); }
    void goValue(const Value& v) { request(v); }
    void guarded(const std::string& s) {
        requestGuarded(s, {}, [this](std::exception_ptr) { events.push_back("caught in " + state); });
    }

    std::vector<std::string> events;
    std::map<std::string, std::string> next;  // state -> state its enter handler requests
    std::string throwIn;
};

TEST(FSM, StartsInOffWithoutRunningAHandler) {
    Recorder m;
    EXPECT_EQ(m.currentState(), "Off");
    EXPECT_TRUE(m.events.empty());
}

TEST(FSM, WithoutATableAnyRequestButOffIsRefusedThenOffIsAlreadyCurrent) {
    Recorder m(false);
    CaptureStdout();
    m.go("A");
    EXPECT_EQ(GetCapturedStdout(), "Error: No transitions defined!\nError: Already in State Off.\n");
    EXPECT_TRUE(m.events.empty());
}

struct RefusedCase {
    const char* label;
    Value requested;
    std::string line;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class RefusedRequests : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequests, PrintOneLineThenExitCurrentStateAndEnterOff) {
    Recorder m;
    m.go("A");
    m.events.clear();
    CaptureStdout();
    m.goValue(GetParam().requested);
    EXPECT_EQ(GetCapturedStdout(), GetParam().line + "\n");
    EXPECT_EQ(m.events, (std::vector<std::string>{"exitA", "enterOff"}));
    EXPECT_EQ(m.currentState(), "Off");
}

INSTANTIATE_TEST_SUITE_P(
    FSM, RefusedRequests,
    ::testing::Values(RefusedCase{"not_text", Value{std::int64_t{5}}, "Error: State 5 is not a string!"},
                      RefusedCase{"hyphen", Value{std::string("Log-In")},
                                  "Error: State Log-In has invalid characters."},
                      RefusedCase{"digits", Value{std::string("A1-2")}, "Error: State A1-2 has invalid characters."},
                      RefusedCase{"empty", Value{std::string("")}, "Error: State  does not exist."},
                      RefusedCase{"unknown", Value{std::string("Zed")}, "Error: State Zed does not exist."},
                      RefusedCase{"not_in_table", Value{std::string("C")}, "Error: Cannot transition from A to C."}),
    [](const auto& tc) { return std::string(tc.param.label); });

TEST(FSM, SameStatePrintsOnlyItsLine) {
    Recorder m;
    m.go("A");
    m.events.clear();
    CaptureStdout();
    m.go("A");
    EXPECT_EQ(GetCapturedStdout(), "Error: Already in State A.\n");
    EXPECT_TRUE(m.events.empty());
    EXPECT_EQ(m.currentState(), "A");
}

TEST(FSM, OffIsAllowedFromEveryStateWhateverTheTable) {
    Recorder m;
    m.go("A");
    m.go("B");
    m.go("C");
    m.events.clear();
    m.go("Off");
    EXPECT_EQ(m.events, (std::vector<std::string>{"enterOff"}));
}

TEST(FSM, LegalChangeRunsExitThenUpdatesStateThenEnterWithTheArguments) {
    Recorder m;
    m.go("A");
    m.go("B", {Value{std::string("u")}, Value{std::string("p")}, Value{true}});
    EXPECT_EQ(m.events, (std::vector<std::string>{"enterA(0) in A", "exitA", "enterB(3) in B"}));
}

TEST(FSM, ChainOfRequestsFromEnterHandlersReturnsAfterTheLastState) {
    for (bool iterative : {false, true}) {
        Recorder m(true, iterative);
        m.next = {{"A", "B"}, {"B", "C"}};
        m.go("A");
        EXPECT_EQ(m.events,
                  (std::vector<std::string>{"enterA(0) in A", "exitA", "enterB(0) in B", "exitB", "enterC(0) in C"}))
            << "iterative=" << iterative;
        EXPECT_EQ(m.currentState(), "C");
    }
}

TEST(FSM, FailuresPassOutUncaughtLeavingTheNewState) {
    for (bool iterative : {false, true}) {
        Recorder m(true, iterative);
        m.next = {{"A", "B"}};
        m.throwIn = "B";
        EXPECT_THROW(m.go("A"), std::runtime_error);
        EXPECT_EQ(m.currentState(), "B");
    }
}

TEST(FSM, GuardedRequestCatchesFailuresOfTheWholeRestOfTheChain) {
    for (bool iterative : {false, true}) {
        Recorder m(true, iterative);
        m.go("A");
        m.next = {{"B", "C"}};
        m.throwIn = "C";
        m.guarded("B");
        EXPECT_EQ(m.events.back(), "caught in C") << "iterative=" << iterative;
    }
}

// A machine that bounces between two states many times: the iterative form must not nest.
class PingPong : public FSM {
public:
    explicit PingPong(int n) : remaining(n) {
        setIterative(true);
        transitions = Transitions{{"Off", {"Ping"}}, {"Ping", {"Pong"}}, {"Pong", {"Ping"}}};
        auto bounce = [this](const char* to) {
            return [this, to](const Arguments&) {
                const char marker = 0;
                auto here = reinterpret_cast<std::uintptr_t>(&marker);
                if (!base) base = here;
                deepest = std::max(deepest, base > here ? base - here : 0);
                if (--remaining > 0) request(to);
            };
        };
        registerHandler("enterPing", bounce("Pong"));
        registerHandler("enterPong", bounce("Ping"));
    }
    int remaining;
    std::uintptr_t base = 0;
    std::uintptr_t deepest = 0;
};

TEST(FSM, IterativeChainOfAHundredThousandStatesKeepsTheStackFlat) {
    PingPong m(100000);
    m.request("Ping");
    EXPECT_EQ(m.remaining, 0);
    EXPECT_LT(m.deepest, 4096u);
}

TEST(FSMDeathTest, BaseOffHandlerEndsTheProgramWithStatusOne) {
    struct Plain : FSM {
        Plain() { transitions = Transitions{}; }
    };
    EXPECT_EXIT(
        {
            Plain p;
            p.enterOff();
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace pkv
