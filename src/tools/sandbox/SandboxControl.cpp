// SPDX-License-Identifier: Apache-2.0
// The control listener's requests and what they change: the published version and the faults.
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "SandboxServer.h"
#include "platform/FileSystem.h"

namespace pkv::sandbox {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The sandbox's signed releases expire as pellwick-publish's do by default.
constexpr std::int64_t kSignedReleaseDays = 90;

}  // namespace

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
        if (auto text = readFileBytes(last.string()))
            std::from_chars(text->data(), text->data() + text->size(), previous);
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
    if (on && !wasDown) {
        stopListener(id);
        holdPort(id);
    }
    if (!on && wasDown) startListener(id);
}

void SandboxServer::routeControl(httplib::Server& s) {
    using httplib::ContentReader;
    using httplib::Request;
    using httplib::Response;
    using httplib::Server;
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
    // Every request names the token; the comparison takes as long whatever the guess.
    s.set_pre_routing_handler([this](const Request& req, Response& res) {
        const std::string expected = "Bearer " + controlToken_;
        const std::string given = req.get_header_value("Authorization");
        unsigned char differs = given.size() == expected.size() ? 0 : 1;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            differs |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : '\0'));
        }
        if (differs == 0) return Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content(
            "the control listener takes requests with the header \"Authorization: Bearer TOKEN\", "
            "TOKEN being the content of " +
                (fs::path(options_.stateDir) / kControlTokenFile).string() + "\n",
            "text/plain");
        return Server::HandlerResponse::Handled;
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
