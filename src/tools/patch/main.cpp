// pellwick-patch: brings the installation under PATCHER_BASE up to date from the configured hosts, as
// the launcher's Patch state does, and exits 0 when it is up to date. Takes no options.
#include <exception>
#include <iostream>
#include <thread>

#include "ProgressPrinter.h"
#include "errors/Error.h"
#include "messages/MessageQueue.h"
#include "patcher/Patcher.h"
#include "platform/StdStreams.h"

int main() {
    using namespace pkv;
    MessageQueue output;
    std::thread printer([&output] {
        ProgressPrinter show(std::cout, standardOutputIsTerminal());
        for (;;) {
            Message message = output.take();
            if (message.code() == LAUNCHER_EXIT) break;
            show.show(message);
        }
        show.finish();
    });

    std::exception_ptr failure;
    try {
        Patcher patcher(output);
        patcher.run();
        patcher.release();
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing flushes the queue any more: the stop reaches the printer after everything sent before it.
    output.put(LAUNCHER_EXIT);
    printer.join();

    if (failure) {
        std::cerr << "pellwick-patch: the installation is not up to date\n";
        for (const auto& line : renderFailure(failure)) std::cerr << line << '\n';
        return 1;
    }
    std::cout << "Up to date.\n";
    return 0;
}
