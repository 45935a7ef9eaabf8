// SPDX-License-Identifier: Apache-2.0
#include "platform/StdStreams.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pkv {

bool standardOutputIsTerminal() {
#ifdef _WIN32
    return ::_isatty(1) != 0;
#else
    return ::isatty(1) != 0;
#endif
}

}  // namespace pkv
