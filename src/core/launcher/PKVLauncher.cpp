#include "launcher/PKVLauncher.h"

#include "messages/Texts.h"

namespace pkv {

PKVLauncher::PKVLauncher(MessageQueue& in, MessageQueue& out) : log("PKVLauncher"), input(in), output(out) {}

void PKVLauncher::start() {
    sendOutput(statusMessage(""));
    sendOutput(statusMessage(texts::PromptForCredentials));
    input.take();
}

void PKVLauncher::sendOutput(const Message& message) { output.put(message); }

void PKVLauncher::enterOff() { sendOutput(LAUNCHER_EXIT); }

}  // namespace pkv
