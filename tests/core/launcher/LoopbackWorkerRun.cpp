// SPDX-License-Identifier: Apache-2.0
#include "LoopbackWorkerRun.h"

namespace pkv::test {

Response jsonAnswer(const std::string& body) { return Response::text(200, body, "application/json"); }

// The server member is already constructed here and knows its port, so both hosts can point to it.
LoopbackWorkerRun::LoopbackWorkerRun() {
    std::string host = server.host() + ":" + std::to_string(server.port());
    installLauncherSettings(base.path(), host, host, server.caFile());
    // The seams keep plain pointers to members declared before the worker, which are destroyed
    // after it.
    worker.seams.platform = &os;
    worker.seams.store = &store;
    worker.seams.processes = &starter;
    worker.seams.patcherFactory = scriptedPatchers(std::make_shared<PatcherScript>());
}

std::vector<Request> LoopbackWorkerRun::requestsTo(const std::string& target) const {
    std::vector<Request> out;
    for (const auto& r : server.requests()) {
        // Compares the whole target, including the query string of the login.
        if (r.target == target) out.push_back(r);
    }
    return out;
}

int LoopbackWorkerRun::requestsFor(const std::string& target) const {
    return static_cast<int>(requestsTo(target).size());
}

}  // namespace pkv::test
