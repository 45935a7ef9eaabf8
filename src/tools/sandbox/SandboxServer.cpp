// SPDX-License-Identifier: Apache-2.0
#include "SandboxServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "Certificates.h"
#include "platform/FileSystem.h"

namespace pkv::sandbox {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Bounds of every listener: a few threads, short idle connections, small request bodies.
constexpr std::size_t kThreadsPerListener = 8;
constexpr std::size_t kMaxRequestBody = std::size_t{64} * 1024;
constexpr int kIoTimeoutSeconds = 10;
constexpr int kKeepAliveSeconds = 5;
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr auto kSlowTick = std::chrono::milliseconds(100);
// The sandbox's signed releases expire as pellwick-publish's do by default.
constexpr std::int64_t kSignedReleaseDays = 90;

const char* const kMirrorPrefix = "/pkv/";

std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
           "</title></head>\n<body>\n<h1>" + htmlEscape(title) + "</h1>\n" + body + "\n</body></html>\n";
}

// A 1x1 PNG: the news banner.
const unsigned char kBannerPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                    0x9c, 0x63, 0x68, 0x60, 0xf8, 0xcf, 0x00, 0x00, 0x03, 0x84, 0x01, 0xc2, 0x7d, 0x8f,
                                    0x6c, 0x1f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A port that nothing listens on now: bound, read and closed again.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot make a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    if (port == 0) throw std::runtime_error("cannot find a free port");
    return port;
}

}  // namespace

SandboxServer::SandboxServer(SandboxOptions options, GameContent content)
    : options_(std::move(options)),
      content_(std::move(content)),
      accounts_((fs::path(options_.stateDir) / "cookies.json").string()),
      published_(options_.publishedVersion == 0 ? content_.newest() : options_.publishedVersion) {
    if (!content_.hasVersion(published_)) {
        throw std::invalid_argument("the demo game has no version " + std::to_string(published_.load()));
    }
    faults_ = options_.faults;
    if (!options_.signKey.empty()) signingKey_ = ReleaseSigningKey::fromPemFile(options_.signKey);
    publish(published_);
}

SandboxServer::~SandboxServer() { stop(); }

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
    return it != faults_.end() && it->second.count(f) > 0;
}

void SandboxServer::start() {
    fs::create_directories(options_.stateDir);
    fs::remove(fs::path(options_.stateDir) / "ports.json");
    ensureCertificates(CertificatePaths::in(options_.stateDir));

    for (HostId id : kAllHosts) {
        if (hasFault(id, Fault::Down)) {
            // Down from the start: keep the port number but accept nothing on it.
            int p = options_.port(id);
            if (p == 0) p = freeLoopbackPort();
            std::lock_guard<std::mutex> lock(mutex_);
            ports_[id] = p;
            continue;
        }
        startListener(id);
    }

    control_.server = std::make_unique<httplib::Server>();
    control_.server->new_task_queue = [] { return new httplib::ThreadPool(2); };
    control_.server->set_payload_max_length(kMaxRequestBody);
    routeControl(*control_.server);
    int cp = options_.controlPort;
    bool bound = cp == 0 ? (cp = control_.server->bind_to_any_port("127.0.0.1")) > 0
                         : control_.server->bind_to_port("127.0.0.1", cp);
    if (!bound)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.controlPort) + " (control)");
    controlPort_ = cp;
    control_.port = cp;
    control_.thread = std::thread([s = control_.server.get()] { s->listen_after_bind(); });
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
    l.thread = std::thread([s = l.server.get()] { s->listen_after_bind(); });
    std::lock_guard<std::mutex> lock(mutex_);
    ports_[id] = p;
    listeners_[id] = std::move(l);
}

void SandboxServer::stopListener(HostId id) {
    Listener l;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = listeners_.find(id);
        if (it == listeners_.end()) return;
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
    for (HostId id : kAllHosts) stopListener(id);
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
    bool slow = hasFault(id, Fault::Slow);
    bool broken = hasFault(id, Fault::Broken);
    bool stall = hasFault(id, Fault::Stall);
    if (!slow && !broken && !stall) {
        res.set_content(body, contentType);
        return;
    }
    auto data = std::make_shared<std::string>(std::move(body));
    std::size_t chunk = slow ? std::max<std::size_t>(1024, static_cast<std::size_t>(options_.slowBytesPerSecond) / 10)
                             : std::size_t{16} * 1024;
    std::size_t cut = (broken || stall) ? data->size() / 2 : data->size();
    res.set_content_provider(
        data->size(), contentType,
        [this, data, chunk, cut, slow, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= cut && cut < data->size()) {
                if (stall) {
                    // Silent, then gone: the client's read time-out should come first.
                    std::unique_lock<std::mutex> lock(stopMutex_);
                    stopCv_.wait_for(lock, std::chrono::seconds(options_.stallSeconds), [this] { return stopping_; });
                }
                return false;
            }
            std::size_t n = std::min(chunk, cut - offset);
            if (slow) {
                std::unique_lock<std::mutex> lock(stopMutex_);
                if (stopCv_.wait_for(lock, kSlowTick, [this] { return stopping_; })) return false;
            }
            return sink.write(data->data() + offset, n);
        });
}

std::string SandboxServer::mirrorListJson() const {
    return Json::array({mirrorBase(HostId::Mirror1), mirrorBase(HostId::Mirror2)}).dump();
}

std::string SandboxServer::launcherInfoJson() const {
    return Json::array({Json{{"version", options_.launcherVersion},
                             {"rnotes", "Launcher " + options_.launcherVersion + " from the operator sandbox."},
                             {"update", baseUrl(HostId::Web) + "/"}}})
        .dump();
}

std::string SandboxServer::newsPage() const {
    // Site-relative links of the two kinds the launcher makes absolute, and two it leaves alone.
    // Light text: the launcher shows the page over its dark background.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body style=\"color: #e8e0c8;\">\n"
           "<div style=\"background-image: url('/assets/news-banner.png')\"><h3>Version " +
           std::to_string(published_.load()) +
           " is out</h3></div>\n"
           "<p>The harbour guild has taken over. <a style=\"color: #f0c060;\" href=\"/news/harbour-guild\">Read "
           "more</a></p>\n"
           "<p>Spring festival: <a style=\"color: #f0c060;\" href=\"/news/spring-festival\">all the events</a>.</p>\n"
           "<p><a style=\"color: #f0c060;\" href='/news/single-quoted'>An older story</a> &middot; "
           "<a style=\"color: #f0c060;\" href=\"/forums\">Forums</a></p>\n"
           "</body></html>\n";
}

std::string SandboxServer::statusPage() const {
    std::string rows;
    for (HostId id : kAllHosts) {
        std::string state = "operational";
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = faults_.find(id);
        if (it != faults_.end() && !it->second.empty()) {
            state.clear();
            for (Fault f : it->second) state += std::string(state.empty() ? "" : ", ") + faultName(f);
        }
        rows += "<tr><td>" + std::string(hostName(id)) + "</td><td>" + state + "</td></tr>\n";
    }
    std::string accounts;
    for (const DemoAccount& a : demoAccounts())
        accounts += "<li><b>" + std::string(a.user) + "</b>: " + htmlEscape(a.shows) + "</li>\n";
    return page("Pellwick Oskaval service status",
                "<p>Published game version: " + std::to_string(published_.load()) + "</p>\n<table>\n" + rows +
                    "</table>\n<h2>Demo accounts (password " + kDemoPassword + ")</h2>\n<ul>\n" + accounts + "</ul>");
}

std::string SandboxServer::stateJson() const {
    Json ports = Json::object();
    Json faults = Json::object();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, p] : ports_) ports[hostName(id)] = p;
        for (const auto& [id, set] : faults_) {
            for (Fault f : set) faults[hostName(id)].push_back(faultName(f));
        }
    }
    ports["control"] = controlPort_;
    Json cookies = Json::object();
    for (const auto& [digest, user] : const_cast<AccountService&>(accounts_).issuedCookies()) cookies[digest] = user;
    Json state{{"published", published_.load()}, {"ports", ports}, {"faults", faults}, {"cookies", cookies}};
    if (auto current = release(); current->number) state["signedRelease"] = current->number;
    return state.dump(1);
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
    std::cout << hostName(id) << ' ' << req.method << ' ' << req.path << ' ' << res.status << std::endl;
}

void SandboxServer::publish(int version) {
    if (!content_.hasVersion(version))
        throw std::invalid_argument("the demo game has no version " + std::to_string(version));
    auto next = std::make_shared<Release>();
    next->manifest = content_.manifest(version).dump(1);
    std::lock_guard<std::mutex> lock(releaseMutex_);
    if (signingKey_) {
        // Above every release this state directory has signed, also those of earlier runs.
        const auto now = std::chrono::system_clock::now();
        const fs::path last = fs::path(options_.stateDir) / "last-signed-release";
        std::uint64_t previous = 0;
        if (std::ifstream in(last); in) in >> previous;
        next->number = std::max(previous + 1, static_cast<std::uint64_t>(epochSeconds(now)));
        fs::create_directories(options_.stateDir);
        std::ofstream(last, std::ios::trunc) << next->number << '\n';
        next->signedDocument = signingKey_->signRelease(next->number, epochSeconds(now) + kSignedReleaseDays * 86400,
                                                        sha256Hex(next->manifest));
        std::lock_guard<std::mutex> logLock(logMutex_);
        std::cout << "pellwick-sandbox: version " << version << " published as signed release " << next->number
                  << std::endl;
    }
    release_ = std::move(next);
    published_ = version;
}

std::shared_ptr<const SandboxServer::Release> SandboxServer::release() const {
    std::lock_guard<std::mutex> lock(releaseMutex_);
    return release_;
}

void SandboxServer::setFault(HostId id, Fault fault, bool on) {
    bool wasDown = hasFault(id, Fault::Down);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (on) {
            faults_[id].insert(fault);
        } else {
            faults_[id].erase(fault);
        }
    }
    if (fault != Fault::Down) return;
    if (on && !wasDown) stopListener(id);
    if (!on && wasDown) startListener(id);
}

void SandboxServer::route(HostId id, httplib::Server& s) {
    using httplib::Request;
    using httplib::Response;
    const std::string json = "application/json";
    const std::string html = "text/html; charset=utf-8";
    switch (id) {
        case HostId::Web:
            s.Post("/api/login", [this, id](const Request& req, Response& res) {
                AccountAnswer a = accounts_.handle(parseForm(req.body));
                res.status = a.status;
                send(id, res, a.body, a.contentType);
            });
            s.Get("/api/mirrors",
                  [this, id, json](const Request&, Response& res) { send(id, res, mirrorListJson(), json); });
            s.Get("/", [this, id, html](const Request&, Response& res) {
                send(
                    id, res,
                    page("Download the Pellwick Oskaval launcher", "<p>Launcher " + options_.launcherVersion + ".</p>"),
                    html);
            });
            break;
        case HostId::Download:
            s.Get(R"(/launcher/(windows|linux|mac)/pkv_launcher\.json)",
                  [this, id, json](const Request&, Response& res) { send(id, res, launcherInfoJson(), json); });
            s.Get("/launcher/windows/appcast.xml", [this, id](const Request&, Response& res) {
                send(id, res,
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
                     "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n<channel><title>Pellwick "
                     "Oskaval "
                     "launcher</title>\n<item><title>Launcher " +
                         options_.launcherVersion + "</title><sparkle:version>" + options_.launcherVersion +
                         "</sparkle:version></item>\n</channel></rss>\n",
                     "application/xml");
            });
            s.Get("/patches/",
                  [this, id, json](const Request&, Response& res) { send(id, res, mirrorListJson(), json); });
            break;
        case HostId::Cdn:
            s.Get("/mirrors.txt",
                  [this, id](const Request&, Response& res) { send(id, res, mirrorListJson(), "text/plain"); });
            s.Get("/content/patchmanifest.txt",
                  [this, id](const Request&, Response& res) { send(id, res, release()->manifest, "text/plain"); });
            s.Get("/content/patchmanifest.txt.sig", [this, id](const Request&, Response& res) {
                auto current = release();
                if (current->signedDocument.empty()) {
                    res.status = 404;
                    res.set_content("not signed\n", "text/plain");
                    return;
                }
                send(id, res, current->signedDocument, "text/plain");
            });
            break;
        case HostId::Site:
            s.Get("/news/launcher",
                  [this, id, html](const Request&, Response& res) { send(id, res, newsPage(), html); });
            s.Get(R"(/news/([a-z0-9-]+))", [this, id, html](const Request& req, Response& res) {
                send(id, res, page("News: " + std::string(req.matches[1]), "<p>A story from the sandbox.</p>"), html);
            });
            s.Get("/assets/news-banner.png", [this, id](const Request&, Response& res) {
                send(id, res, std::string(reinterpret_cast<const char*>(kBannerPng), sizeof kBannerPng), "image/png");
            });
            s.Get("/", [this, id, html](const Request&, Response& res) {
                send(id, res, page("Pellwick Oskaval", ""), html);
            });
            break;
        case HostId::Status:
            s.Get("/status", [this, id, html](const Request&, Response& res) { send(id, res, statusPage(), html); });
            break;
        case HostId::Mirror1:
        case HostId::Mirror2:
            s.Get(R"(/pkv/(.+))", [this, id](const Request& req, Response& res) {
                const std::string* file = content_.mirrorFile(req.matches[1], published_);
                if (!file) {
                    res.status = 404;
                    return;
                }
                send(id, res, *file, "application/x-bzip2");
            });
            break;
    }
}

void SandboxServer::routeControl(httplib::Server& s) {
    using httplib::ContentReader;
    using httplib::Request;
    using httplib::Response;
    auto fail = [](Response& res, const std::string& why) {
        res.status = 400;
        res.set_content(why + "\n", "text/plain");
    };
    // `curl -X POST URL` sends neither a body nor a Content-Length. Handlers that take the body
    // themselves keep the server from refusing such a request; a body that is sent is read and ignored.
    auto skipBody = [](const Request& req, const ContentReader& body) {
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
            body([](const char*, std::size_t) { return true; });
        }
    };
    s.set_error_handler([](const Request& req, Response& res) {
        if (!res.body.empty()) return;
        std::string what = res.status == 404 ? "no such control request: " + req.method + " " + req.path
                                             : "HTTP " + std::to_string(res.status);
        res.set_content(what +
                            "\nControl requests: POST /publish?version=N, POST /fault?set=KIND:HOST, "
                            "POST /fault?clear=KIND:HOST, GET /state\n",
                        "text/plain");
    });
    s.Get("/state", [this](const Request&, Response& res) { res.set_content(stateJson(), "application/json"); });
    s.Post("/publish", [this, fail, skipBody](const Request& req, Response& res, const ContentReader& body) {
        skipBody(req, body);
        std::string text = req.get_param_value("version");
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6) {
            return fail(res, "expected version=N, got \"" + text + "\"");
        }
        try {
            publish(std::stoi(text));
            res.set_content("published " + std::to_string(published_.load()) + "\n", "text/plain");
        } catch (const std::exception& e) {
            fail(res, e.what());
        }
    });
    s.Post("/fault", [this, fail, skipBody](const Request& req, Response& res, const ContentReader& body) {
        skipBody(req, body);
        bool on = req.has_param("set");
        std::string faultText = on ? req.get_param_value("set") : req.get_param_value("clear");
        auto colon = faultText.find(':');
        auto f = faultFromName(faultText.substr(0, colon));
        auto id = colon == std::string::npos ? std::nullopt : hostFromName(faultText.substr(colon + 1));
        if (!f || !id) return fail(res, "expected set=KIND:HOST or clear=KIND:HOST");
        try {
            setFault(*id, *f, on);
            res.set_content(std::string(on ? "set " : "cleared ") + faultText + "\n", "text/plain");
        } catch (const std::exception& e) {
            fail(res, e.what());
        }
    });
    // Any other POST: skip what body it has and answer 404 (the error handler says what exists).
    s.Post(".*", [skipBody](const Request& req, Response& res, const ContentReader& body) {
        skipBody(req, body);
        res.status = 404;
    });
}

}  // namespace pkv::sandbox
