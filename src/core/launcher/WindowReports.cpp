// SPDX-License-Identifier: Apache-2.0
#include "launcher/WindowReports.h"

namespace pkv {

void WindowReports::status(const std::string& text) { output_.put(StatusLine{text}); }

// Puts no message of its own: the bar moves only with the next call of progress().
void WindowReports::fileCompleted() { flushQueue(output_); }

void WindowReports::progress(std::int64_t percentage, const std::string& text) {
    output_.put(ProgressUpdate{percentage, text});
}

}  // namespace pkv
