// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace pkv {

// Names the calling thread for debuggers and the OS (truncated to what the OS allows).
void setCurrentThreadName(const std::string& name);
// The calling thread's name as set above ("" when never set).
std::string currentThreadName();

}  // namespace pkv
