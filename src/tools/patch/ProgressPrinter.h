#pragma once

#include <ostream>
#include <string>

#include "messages/Message.h"

namespace pkv {

// Shows the patcher's status and progress messages: on a terminal one bar redrawn in place, elsewhere
// one plain line per message.
class ProgressPrinter {
public:
    ProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
    void show(const Message& message);
    // Ends the bar's line, if one is drawn.
    void finish();

private:
    std::ostream& out_;
    bool terminal_;
    bool barDrawn_ = false;
};

}  // namespace pkv
