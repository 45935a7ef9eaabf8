#pragma once

#include "fsm/FSM.h"
#include "logging/Logger.h"
#include "messages/MessageQueue.h"

namespace pkv {

// The launcher worker. (First cut: clears the status and asks for credentials; the full flow follows.)
class PKVLauncher : public FSM {
public:
    PKVLauncher(MessageQueue& input, MessageQueue& output);
    void start();
    void sendOutput(const Message& message);
    void enterOff() override;

private:
    Logger log;
    MessageQueue& input;
    MessageQueue& output;
};

}  // namespace pkv
