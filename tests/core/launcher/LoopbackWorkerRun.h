// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "WorkerHarness.h"
#include "support/TempDir.h"
#include "support/TlsServer.h"

namespace pkv::test {

// Where the account service and the launcher-version information are asked for on Linux.
inline const std::string kLoginTarget = "/api/login?format=json";
inline const std::string kInfoTarget = "/launcher/linux/pkv_launcher.json";

// An answer of 200 carrying a JSON body.
Response jsonAnswer(const std::string& body);

// One launcher run against one HTTPS server on loopback (test CA) that is both the account service
// and the version host; the saved logins, the clock and the game are fakes and the patch run is
// scripted. The test adds the server's answers and the seams it changes before `worker.start()`.
class LoopbackWorkerRun {
public:
    LoopbackWorkerRun();

    int requestsFor(const std::string& target) const;
    std::vector<Request> requestsTo(const std::string& target) const;

    TlsServer server;
    TempDir base;
    TestPlatform os;
    FakeStore store;
    FakeStarter starter;
    WorkerRun worker;  // last, so its thread ends before the rest goes
};

}  // namespace pkv::test
