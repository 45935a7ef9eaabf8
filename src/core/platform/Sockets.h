// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace pkv {

// Opens a socket that the processes the launcher starts do not inherit (close-on-exec; not inheritable
// on Windows). Gives the native socket, or -1 with the OS's error left where the OS leaves it.
std::intptr_t openUninheritedSocket(int family, int type, int protocol);

}  // namespace pkv
