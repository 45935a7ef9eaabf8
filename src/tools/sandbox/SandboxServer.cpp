// SPDX-License-Identifier: Apache-2.0
#include "SandboxServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "Certificates.h"
#include "SandboxPages.h"
#include "http/Http.h"
#include "platform/FileSystem.h"

namespace pkv::sandbox {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Bounds of every listener: a few threads, short idle connections, small request bodies. A connection
// holds its thread until it has been idle for the keep-alive time, so a listener has a thread for every
// connection a launcher opens to one host at once (its HEAD batches open the most): one more would wait
// out another's idle time before its first answer.
constexpr std::size_t kThreadsPerListener = http::kBatchConnectionsPerHost + 4;
constexpr std::size_t kMaxRequestBody = std::size_t{64} * 1024;
constexpr int kIoTimeoutSeconds = 10;
constexpr int kKeepAliveSeconds = 5;
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr auto kSlowTick = std::chrono::milliseconds(100);

// The mirror route in route() spells this prefix out again in its pattern, so both must change
// together.
const char* const kMirrorPrefix = "/pkv/";

// The port of a host that is down, held by a socket bound to it that does not listen: connections are
// refused, and no other program is given the port before the host comes back. Port 0 holds a free one.
// The socket (-1 when the port cannot be held) and the port.
std::pair<int, int> holdLoopbackPort(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, port};
    // As on the listeners: the closed listener's connections in TIME_WAIT do not keep the port from it,
    // and the listener binds beside it when the host comes back.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        return {fd, ntohs(addr.sin_port)};
    }
    ::close(fd);
    return {-1, port};
}

// httplib's default also sets SO_REUSEPORT, which lets a second sandbox listen on the same ports and
// share the connections with the first; each port must belong to one sandbox or fail to bind.
void listenAlone(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

// Serves on a thread of its own, returning once the server runs: httplib's stop() ends only a server that
// runs, so a stop right after the start (before the thread got going, on a loaded machine) would leave
// it serving and its thread never joined.
std::thread serveOnItsThread(httplib::Server& server) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([&server, ended] {
        server.listen_after_bind();
        *ended = true;
    });
    while (!server.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return thread;
}

}  // namespace

// Members are initialised in the order the class declares them, and accounts_ and published_ read
// options_ and content_. Those two must therefore be declared first; the parameters themselves
// have been moved from by then.
SandboxServer::SandboxServer(SandboxOptions options, GameContent content)
    : options_(std::move(options)),
      content_(std::move(content)),
      accounts_((fs::path(options_.stateDir) / "cookies.json").string()),
      published_(options_.publishedVersion == 0 ? content_.newest() : options_.publishedVersion) {
    if (!content_.hasVersion(published_)) {
        throw std::invalid_argument("the demo game has no version " + std::to_string(published_.load()));
    }
    faults_ = options_.faults;
    // The key has to be loaded before publish(), which signs only when signingKey_ is set.
    // Publishing here also means release() has something to return before the first listener
    // starts.
    if (!options_.signKey.empty()) signingKey_ = ReleaseSigningKey::fromPemFile(options_.signKey);
    publish(published_);
}

// The listener threads run handlers that use this object, and destroying a joinable std::thread
// ends the program, so everything is stopped and joined first.
SandboxServer::~SandboxServer() { stop(); }

// The port in use, as opposed to the one asked for in options_: it is 0 until start() has dealt
// with the host, and stays known while the host is down.
int SandboxServer::port(HostId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(id);
    return it == ports_.end() ? 0 : it->second;
}

std::string SandboxServer::baseUrl(HostId id) const { return "https://127.0.0.1:" + std::to_string(port(id)); }
std::string SandboxServer::mirrorBase(HostId id) const { return baseUrl(id) + kMirrorPrefix; }

bool SandboxServer::hasFault(HostId id, Fault f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find(id);
    // Looking up with find rather than operator[] keeps a query from adding an empty entry.
    return it != faults_.end() && it->second.count(f) > 0;
}

void SandboxServer::start() {
    fs::create_directories(options_.stateDir);
    fs::remove(fs::path(options_.stateDir) / "ports.json");
    ensureCertificates(CertificatePaths::in(options_.stateDir));

    for (HostId id : kAllHosts) {
        if (hasFault(id, Fault::Down)) {
            // Down from the start: keep the port but accept nothing on it.
            auto [fd, p] = holdLoopbackPort(options_.port(id));
            if (p == 0) throw std::runtime_error("cannot find a free port");
            std::lock_guard<std::mutex> lock(mutex_);
            ports_[id] = p;
            if (fd >= 0) held_[id] = fd;
            continue;
        }
        startListener(id);
    }

    controlToken_ = randomToken(32);
    {
        ReplacementFile token((fs::path(options_.stateDir) / kControlTokenFile).string(),
                              {ReplaceOptions::Link::Replace, ReplaceOptions::Mode::OwnerOnly, {}});
        token.write(controlToken_ + "\n");
        token.commit();
    }
    control_.server = std::make_unique<httplib::Server>();
    control_.server->new_task_queue = [] { return new httplib::ThreadPool(2); };
    control_.server->set_payload_max_length(kMaxRequestBody);
    listenAlone(*control_.server);
    routeControl(*control_.server);
    int cp = options_.controlPort;
    bool bound = cp == 0 ? (cp = control_.server->bind_to_any_port("127.0.0.1")) > 0
                         : control_.server->bind_to_port("127.0.0.1", cp);
    if (!bound)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.controlPort) + " (control)");
    controlPort_ = cp;
    control_.port = cp;
    control_.thread = serveOnItsThread(*control_.server);
    writePortsFile();
}

void SandboxServer::startListener(HostId id) {
    auto server = makeServer(id);
    int p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto known = ports_.find(id);
        p = known != ports_.end() ? known->second : options_.port(id);
    }
    bool bound = p == 0 ? (p = server->bind_to_any_port("127.0.0.1")) > 0 : server->bind_to_port("127.0.0.1", p);
    if (!bound)
        throw std::runtime_error(std::string("cannot listen on 127.0.0.1:") + std::to_string(p) + " (" + hostName(id) +
                                 ")");
    Listener l;
    l.port = p;
    l.server = std::move(server);
    l.thread = serveOnItsThread(*l.server);
    std::lock_guard<std::mutex> lock(mutex_);
    ports_[id] = p;
    listeners_[id] = std::move(l);
    releaseHeldPort(id);
}

void SandboxServer::holdPort(HostId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [fd, p] = holdLoopbackPort(ports_[id]);
    if (fd >= 0) held_[id] = fd;
}

void SandboxServer::releaseHeldPort(HostId id) {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    ::close(it->second);
    held_.erase(it);
}

void SandboxServer::stopListener(HostId id) {
    Listener l;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = listeners_.find(id);
        if (it == listeners_.end()) return;
        // The listener is taken out of the map under the lock but stopped and joined without it.
        // Requests still running call hasFault(), which needs mutex_, so joining with the lock
        // held could deadlock. The entry in ports_ stays for a later restart.
        l = std::move(it->second);
        listeners_.erase(it);
    }
    l.server->stop();
    if (l.thread.joinable()) l.thread.join();
}

void SandboxServer::stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    for (HostId id : kAllHosts) {
        stopListener(id);
        std::lock_guard<std::mutex> lock(mutex_);
        releaseHeldPort(id);
    }
    if (control_.server) {
        control_.server->stop();
        if (control_.thread.joinable()) control_.thread.join();
        control_.server.reset();
    }
}

std::unique_ptr<httplib::Server> SandboxServer::makeServer(HostId id) {
    auto paths = CertificatePaths::in(options_.stateDir);
    auto s = std::make_unique<httplib::SSLServer>(paths.serverCert.c_str(), paths.serverKey.c_str());
    if (!s->is_valid()) throw std::runtime_error("cannot load the sandbox's certificate from " + options_.stateDir);
    s->new_task_queue = [] { return new httplib::ThreadPool(kThreadsPerListener); };
    s->set_read_timeout(kIoTimeoutSeconds, 0);
    s->set_write_timeout(kIoTimeoutSeconds, 0);
    s->set_keep_alive_timeout(kKeepAliveSeconds);
    s->set_keep_alive_max_count(kKeepAliveRequests);
    s->set_payload_max_length(kMaxRequestBody);
    listenAlone(*s);
    s->set_logger([this, id](const httplib::Request& req, const httplib::Response& res) { logLine(id, req, res); });
    s->set_pre_routing_handler([this, id](const httplib::Request&, httplib::Response& res) {
        if (!hasFault(id, Fault::Error)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 500;
        res.set_content(page("500 Internal Server Error", "<p>The sandbox was told to fail here.</p>"),
                        "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    s->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(page(res.status == 404 ? "404 Not Found" : std::to_string(res.status), ""),
                            "text/html; charset=utf-8");
        }
    });
    route(id, *s);
    return s;
}

// Serves a body through the listener's faults: slow trickles it, broken and stall stop halfway.
void SandboxServer::send(HostId id, httplib::Response& res, std::string body, const std::string& contentType) {
    // The faults are read once per response, so a change made through the control port affects
    // later responses and not one already under way.
    bool slow = hasFault(id, Fault::Slow);
    bool broken = hasFault(id, Fault::Broken);
    bool stall = hasFault(id, Fault::Stall);
    if (!slow && !broken && !stall) {
        res.set_content(body, contentType);
        return;
    }
    // The provider runs after send() has returned, so it shares ownership of the body instead of
    // referring to a local.
    auto data = std::make_shared<std::string>(std::move(body));
    // At the default rate a slow listener sends 65536 / 10 = 6553 bytes per tick. Without the slow
    // fault the pieces are 16 KiB and go out without pauses.
    std::size_t chunk = slow ? std::max<std::size_t>(1024, static_cast<std::size_t>(options_.slowBytesPerSecond) / 10)
                             : std::size_t{16} * 1024;
    // The full size is still announced below, so the client can tell that the body is incomplete:
    // of 10000 bytes it is promised 10000 and gets 5000. Without broken or stall, cut equals the
    // size and the early end in the provider never applies.
    std::size_t cut = (broken || stall) ? data->size() / 2 : data->size();
    res.set_content_provider(
        data->size(), contentType,
        [this, data, chunk, cut, slow, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= cut && cut < data->size()) {
                if (stall) {
                    // Silent, then gone: the client's read time-out should come first.
                    std::unique_lock<std::mutex> lock(stopMutex_);
                    // The wait gives up the mutex while it sleeps, so several stalled responses
                    // can wait at once, and stop() ends them early.
                    stopCv_.wait_for(lock, std::chrono::seconds(options_.stallSeconds), [this] { return stopping_; });
                }
                // Returning false makes httplib give up the response and close the connection.
                return false;
            }
            // The last piece is trimmed so that it ends at the cut. With slow and broken together,
            // 10000 bytes and the default rate, one piece of 5000 goes out instead of 6553.
            std::size_t n = std::min(chunk, cut - offset);
            if (slow) {
                std::unique_lock<std::mutex> lock(stopMutex_);
                // A true result means the sandbox is stopping, so the body is abandoned. The lock
                // ends with this block and is not held during the write, which may block on a slow
                // client.
                if (stopCv_.wait_for(lock, kSlowTick, [this] { return stopping_; })) return false;
            }
            return sink.write(data->data() + offset, n);
        });
}

void SandboxServer::writePortsFile() const {
    Json ports = Json::object();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, p] : ports_) ports[hostName(id)] = p;
    }
    ports["control"] = controlPort_;
    fs::path file = fs::path(options_.stateDir) / "ports.json";
    ReplacementFile out(file.string());
    out.write(ports.dump(1) + "\n");
    out.commit();
}

void SandboxServer::logLine(HostId id, const httplib::Request& req, const httplib::Response& res) const {
    // Paths only: bodies carry passwords and cookies.
    std::lock_guard<std::mutex> lock(logMutex_);
    // The lock keeps lines from different listener threads whole, and std::endl flushes so that a
    // test reading the output sees each request at once.
    std::cout << hostName(id) << ' ' << req.method << ' ' << req.path << ' ' << res.status << std::endl;
}

}  // namespace pkv::sandbox
