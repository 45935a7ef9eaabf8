// SPDX-License-Identifier: Apache-2.0
#include "platform/ConsoleInterrupt.h"

#include <csignal>

namespace pkv {
namespace {

// Remembers Ctrl-C in a flag that the signal handler sets and takeConsoleInterrupt() clears;
// several interrupts between two calls count as one.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int) { interrupted = 1; }

}  // namespace

void watchConsoleInterrupt() { std::signal(SIGINT, onInterrupt); }

bool takeConsoleInterrupt() {
    if (!interrupted) return false;
    interrupted = 0;
    return true;
}

}  // namespace pkv
