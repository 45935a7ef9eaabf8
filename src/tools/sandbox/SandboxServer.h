// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "AccountService.h"
#include "GameContent.h"
#include "SandboxOptions.h"
#include "releasesig/SignedRelease.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pkv::sandbox {

// The file in the state directory that holds the control listener's token.
inline constexpr const char* kControlTokenFile = "control-token";

// The operator's services on 127.0.0.1: one HTTPS listener per host and mirror, and a plain-HTTP
// control listener. start() binds every port and writes ports.json to the state directory; stop()
// ends every listener and waits for its thread.
class SandboxServer {
public:
    SandboxServer(SandboxOptions options, GameContent content);
    ~SandboxServer();
    SandboxServer(const SandboxServer&) = delete;
    SandboxServer& operator=(const SandboxServer&) = delete;

    void start();
    void stop();

    int port(HostId id) const;
    int controlPort() const { return controlPort_; }
    // What every control request must carry as "Authorization: Bearer TOKEN": made at start() and kept in
    // the state directory's control-token (the sandbox user's alone), so that another user on the
    // machine, or a web page posting to the port, cannot drive the sandbox or read its issued cookies.
    const std::string& controlToken() const { return controlToken_; }
    std::string baseUrl(HostId id) const;     // "https://127.0.0.1:<port>"
    std::string mirrorBase(HostId id) const;  // a mirror's base URL, ending in "/"

    // Control: what the control listener does, callable from tests too. Both throw std::invalid_argument.
    // With a signing key, each publish is a signed release numbered above every earlier one of the state
    // directory (kept in its last-signed-release), and at least the time in seconds.
    void publish(int version);
    void setFault(HostId id, Fault fault, bool on);

    AccountService& accounts() { return accounts_; }

private:
    struct Listener {
        std::unique_ptr<httplib::Server> server;
        std::thread thread;
        int port = 0;
    };

    // The listeners: binding, serving through the faults, stopping.
    std::unique_ptr<httplib::Server> makeServer(HostId id);
    void startListener(HostId id);
    void stopListener(HostId id);
    // A host that is down holds its port (under mutex_); a listener bound to it lets it go.
    void holdPort(HostId id);
    void releaseHeldPort(HostId id);
    bool hasFault(HostId id, Fault f) const;
    void send(HostId id, httplib::Response& res, std::string body, const std::string& contentType);
    void writePortsFile() const;
    void logLine(HostId id, const httplib::Request& req, const httplib::Response& res) const;

    // What each host serves.
    void route(HostId id, httplib::Server& s);
    std::string mirrorListJson() const;
    std::string launcherInfoJson() const;
    std::string newsPage() const;
    std::string statusPage() const;

    // The control listener's requests.
    void routeControl(httplib::Server& s);
    std::string stateJson() const;

    // What the CDN serves for the published version: the manifest's exact bytes and, when signing, the
    // signed release document for them.
    struct Release {
        std::string manifest;
        std::string signedDocument;
        std::uint64_t number = 0;
    };
    std::shared_ptr<const Release> release() const;

    SandboxOptions options_;
    GameContent content_;
    AccountService accounts_;
    std::atomic<int> published_;
    std::optional<ReleaseSigningKey> signingKey_;
    mutable std::mutex releaseMutex_;  // guards release_
    std::shared_ptr<const Release> release_;

    mutable std::mutex mutex_;  // guards listeners_, ports_, held_ and faults_
    std::map<HostId, Listener> listeners_;
    std::map<HostId, int> ports_;
    std::map<HostId, int> held_;  // the sockets holding the ports of hosts that are down
    std::map<HostId, std::set<Fault>> faults_;
    int controlPort_ = 0;
    std::string controlToken_;
    Listener control_;

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    mutable std::mutex logMutex_;
};

}  // namespace pkv::sandbox
