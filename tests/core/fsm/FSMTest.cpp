// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fsm/FSM.h"

namespace pkv {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Tests the state machine through two small subclasses. Recorder logs its handler calls as
// strings, so a test can compare the order of exits and enters, the state during each and the
// argument count; its next map makes enter handlers request further states, and throwIn makes one
// fail. PingPong measures stack use over a very long chain. Refused requests are checked through
// the lines printed to standard output. Chain and failure tests run in both the nested and the
// iterative form, which must behave alike.
enum class Letter { Off, A, B, C };

std::string_view stateName(Letter s) {
    switch (s) {
        case Letter::Off: return "Off";
        case Letter::A: return "A";
        case Letter::B: return "B";
        case Letter::C: return "C";
    }
    return "";
}

using Arguments = std::vector<std::string>;

// A machine that records every handler it runs.
class Recorder : public FSM<Letter, Arguments> {
public:
    explicit Recorder(bool withTable = true, bool iterative = false) {
        setIterative(iterative);
        if (withTable)
            transitions = Transitions{{Letter::Off, {Letter::A}},
                                      {Letter::A, {Letter::B}},
                                      {Letter::B, {Letter::A, Letter::C}},
                                      {Letter::C, {}}};
    }
    void enterOff() override { events.push_back("enterOff"); }
    void go(Letter s, Arguments a = {}) { request(s, std::move(a)); }
    // The failure handler logs the state at the moment it runs, which shows how far the chain had
    // got.
    void guarded(Letter s) {
        requestGuarded(s, {}, [this](std::exception_ptr) { events.push_back("caught in " + name(state)); });
    }

    std::vector<std::string> events;
    std::map<Letter, Letter> next;  // state -> state its enter handler requests
    std::optional<Letter> throwIn;

private:
    static std::string name(Letter s) { return std::string(stateName(s)); }

    void enterState(Letter s, const Arguments& args) override {
        if (s == Letter::Off) {
            enterOff();
            return;
        }
        events.push_back("enter" + name(s) + "(" + std::to_string(args.size()) + ") in " + name(state));
        if (auto it = next.find(s); it != next.end()) {
            Letter target = it->second;
            // The entry is used up before the request, so a planned hop happens once even if the
            // machine comes back to this state.
            next.erase(it);
            request(target);
        }
        // Comes after the request above, so a state can both ask for a successor and fail.
        if (throwIn == s) throw std::runtime_error("boom");
    }
    void exitState(Letter s) override {
        // Leaving Off or C is not logged, which is why going from C to Off is expected to give
        // "enterOff" alone.
        if (s == Letter::A || s == Letter::B) events.push_back("exit" + name(s));
    }
};

TEST(FSM, StartsInOffWithoutRunningAHandler) {
    Recorder m;
    EXPECT_EQ(m.currentState(), Letter::Off);
    EXPECT_TRUE(m.events.empty());
}

TEST(FSM, WithoutATableAnyRequestButOffIsRefusedThenOffIsAlreadyCurrent) {
    Recorder m(false);
    CaptureStdout();
    m.go(Letter::A);
    // Two lines from one request: the refusal falls back to Off, and Off is already the current
    // state, so no handler runs either.
    EXPECT_EQ(GetCapturedStdout(), "Error: No transitions defined!\nError: Already in State Off.\n");
    EXPECT_TRUE(m.events.empty());
}

// A request outside the current state's entry: its line, then the current state's exit and Off.
// (Names that are not text, hold other characters or name no state cannot be written any more.)
TEST(FSM, RequestOutsideTheTablePrintsOneLineThenExitsCurrentStateAndEntersOff) {
    Recorder m;
    m.go(Letter::A);
    m.events.clear();
    CaptureStdout();
    m.go(Letter::C);
    EXPECT_EQ(GetCapturedStdout(), "Error: Cannot transition from A to C.\n");
    EXPECT_EQ(m.events, (std::vector<std::string>{"exitA", "enterOff"}));
    EXPECT_EQ(m.currentState(), Letter::Off);
}

TEST(FSM, SameStatePrintsOnlyItsLine) {
    Recorder m;
    m.go(Letter::A);
    m.events.clear();
    CaptureStdout();
    m.go(Letter::A);
    EXPECT_EQ(GetCapturedStdout(), "Error: Already in State A.\n");
    EXPECT_TRUE(m.events.empty());
    EXPECT_EQ(m.currentState(), Letter::A);
}

TEST(FSM, OffIsAllowedFromEveryStateWhateverTheTable) {
    Recorder m;
    m.go(Letter::A);
    m.go(Letter::B);
    m.go(Letter::C);
    m.events.clear();
    m.go(Letter::Off);
    EXPECT_EQ(m.events, (std::vector<std::string>{"enterOff"}));
}

TEST(FSM, LegalChangeRunsExitThenUpdatesStateThenEnterWithTheArguments) {
    Recorder m;
    m.go(Letter::A);
    m.go(Letter::B, {"u", "p", "true"});
    // "enterB(3) in B" shows that the state has changed before the enter handler runs and that all
    // three arguments reached it.
    EXPECT_EQ(m.events, (std::vector<std::string>{"enterA(0) in A", "exitA", "enterB(3) in B"}));
}

TEST(FSM, ChainOfRequestsFromEnterHandlersReturnsAfterTheLastState) {
    for (bool iterative : {false, true}) {
        Recorder m(true, iterative);
        m.next = {{Letter::A, Letter::B}, {Letter::B, Letter::C}};
        m.go(Letter::A);
        EXPECT_EQ(m.events,
                  (std::vector<std::string>{"enterA(0) in A", "exitA", "enterB(0) in B", "exitB", "enterC(0) in C"}))
            << "iterative=" << iterative;
        EXPECT_EQ(m.currentState(), Letter::C);
    }
}

TEST(FSM, FailuresPassOutUncaughtLeavingTheNewState) {
    for (bool iterative : {false, true}) {
        Recorder m(true, iterative);
        m.next = {{Letter::A, Letter::B}};
        m.throwIn = Letter::B;
        EXPECT_THROW(m.go(Letter::A), std::runtime_error);
        // The state was updated before the handler threw, and nothing rolls it back to A.
        EXPECT_EQ(m.currentState(), Letter::B);
    }
}

TEST(FSM, GuardedRequestCatchesFailuresOfTheWholeRestOfTheChain) {
    for (bool iterative : {false, true}) {
        Recorder m(true, iterative);
        m.go(Letter::A);
        m.next = {{Letter::B, Letter::C}};
        m.throwIn = Letter::C;
        m.guarded(Letter::B);
        // The guarded request was for B, but the failure happens one hop later, in C. The guard
        // therefore has to cover requests made by enter handlers too.
        EXPECT_EQ(m.events.back(), "caught in C") << "iterative=" << iterative;
    }
}

enum class Side { Off, Ping, Pong };

std::string_view stateName(Side s) {
    switch (s) {
        case Side::Off: return "Off";
        case Side::Ping: return "Ping";
        case Side::Pong: return "Pong";
    }
    return "";
}

// A machine that bounces between two states many times: the iterative form must not nest.
class PingPong : public FSM<Side> {
public:
    explicit PingPong(int n) : remaining(n) {
        setIterative(true);
        transitions = Transitions{{Side::Off, {Side::Ping}}, {Side::Ping, {Side::Pong}}, {Side::Pong, {Side::Ping}}};
    }
    int remaining;
    std::uintptr_t base = 0;
    std::uintptr_t deepest = 0;

private:
    void enterState(Side s, const std::monostate&) override {
        if (s == Side::Off) return;
        const char marker = 0;
        // The address of a local variable stands for the current stack depth. The first handler
        // call sets the base, and later ones record how far below it they are, on a stack that
        // grows downwards.
        auto here = reinterpret_cast<std::uintptr_t>(&marker);
        if (!base) base = here;
        deepest = std::max(deepest, base > here ? base - here : 0);
        // Counts this entry before asking for the next, so n entries happen in total and remaining
        // ends at 0.
        if (--remaining > 0) request(s == Side::Ping ? Side::Pong : Side::Ping);
    }
};

TEST(FSM, IterativeChainOfAHundredThousandStatesKeepsTheStackFlat) {
    PingPong m(100000);
    m.request(Side::Ping);
    EXPECT_EQ(m.remaining, 0);
    // Even 16 bytes of stack per nested hop would come to 1.6 MB over 100000 hops, so a bound of
    // 4096 tells the two forms apart clearly.
    EXPECT_LT(m.deepest, 4096u);
}

TEST(FSMDeathTest, BaseOffHandlerEndsTheProgramWithStatusOne) {
    struct Plain : FSM<Side> {
        Plain() { transitions = Transitions{}; }
        void enterState(Side, const std::monostate&) override {}
    };
    // The statement runs in a child process, so the exit it expects does not end the test program.
    EXPECT_EXIT(
        {
            Plain p;
            p.enterOff();
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace pkv
