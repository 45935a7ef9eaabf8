// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace pkv {

// Whether standard output is a terminal (a progress bar may redraw its line) rather than a file or pipe.
bool standardOutputIsTerminal();

}  // namespace pkv
