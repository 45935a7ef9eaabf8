// SPDX-License-Identifier: Apache-2.0
#include "fsm/FSM.h"

#include <cstdlib>
#include <iostream>

namespace pkv::fsm {

void printLine(const std::string& line) {
    std::cout << line << '\n';
    std::cout.flush();
}

void exitProgram() {
    std::cout.flush();
    std::exit(1);
}

}  // namespace pkv::fsm
