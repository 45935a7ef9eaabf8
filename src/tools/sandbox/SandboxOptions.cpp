// SPDX-License-Identifier: Apache-2.0
#include "SandboxOptions.h"

#include <stdexcept>

namespace pkv::sandbox {
namespace {

constexpr int kMaxPort = 65535;

// A whole number in [min, max]; `what` names it in the refusal ("not a port: x").
int parseNumber(const std::string& text, const std::string& what, int min, int max) {
    std::size_t used = 0;
    long long value = -1;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < min || value > max) {
        throw std::invalid_argument(what + ": " + text);
    }
    return static_cast<int>(value);
}

int parsePort(const std::string& text) { return parseNumber(text, "not a port", 0, kMaxPort); }

std::pair<std::string, std::string> splitAt(const std::string& text, char sep, const std::string& option) {
    auto pos = text.find(sep);
    if (pos == std::string::npos) throw std::invalid_argument(option + " expects A" + sep + "B, got " + text);
    return {text.substr(0, pos), text.substr(pos + 1)};
}

}  // namespace

const char* hostName(HostId id) {
    switch (id) {
        case HostId::Web: return "web";
        case HostId::Download: return "download";
        case HostId::Cdn: return "cdn";
        case HostId::Site: return "site";
        case HostId::Status: return "status";
        case HostId::Mirror1: return "mirror1";
        case HostId::Mirror2: return "mirror2";
    }
    return "?";
}

std::optional<HostId> hostFromName(const std::string& name) {
    for (HostId id : kAllHosts) {
        if (name == hostName(id)) return id;
    }
    return std::nullopt;
}

const char* faultName(Fault f) {
    switch (f) {
        case Fault::Down: return "down";
        case Fault::Slow: return "slow";
        case Fault::Broken: return "broken";
        case Fault::Stall: return "stall";
        case Fault::Error: return "error";
    }
    return "?";
}

std::optional<Fault> faultFromName(const std::string& name) {
    for (Fault f : {Fault::Down, Fault::Slow, Fault::Broken, Fault::Stall, Fault::Error}) {
        if (name == faultName(f)) return f;
    }
    return std::nullopt;
}

int SandboxOptions::port(HostId id) const {
    auto it = ports.find(id);
    return it == ports.end() ? 0 : it->second;
}

std::string usage() {
    return "Usage: pellwick-sandbox [options]\n"
           "A stand-in for the Pellwick Oskaval operator's services, on 127.0.0.1 over HTTPS.\n"
           "  --state-dir DIR          CA, certificates, issued cookies, ports.json, control-token\n"
           "                           (default sandbox-state)\n"
           "  --content-dir DIR        the demo game's files (default: the one built or installed with it)\n"
           "  --base-port N            web on N, then download, cdn, site, status, mirror1, mirror2,\n"
           "                           control on N+7 (default 18443; 0: free ports, see ports.json)\n"
           "  --port HOST=N            one listener's port (HOST: web download cdn site status mirror1 mirror2)\n"
           "  --control-port N         plain-HTTP control listener (0: a free port)\n"
           "  --publish N              the demo game version to publish (default: the newest)\n"
           "  --launcher-version V     the published launcher version (default 1.5.9)\n"
           "  --fault KIND:HOST        inject a fault; KIND: down slow broken stall error (repeatable)\n"
           "  --slow-rate BYTES        bytes per second of a slow listener (default 65536)\n"
           "  --stall-seconds N        how long a stalled body stays silent (default 20)\n"
           "  --sign KEY_FILE          sign every published release with this Ed25519 private key (PEM),\n"
           "                           served as the CDN's /content/patchmanifest.txt.sig\n"
           "  --help, --version        print this help or the version, and exit\n"
           "Control (plain HTTP on the control port): POST /publish?version=N, POST /fault?set=KIND:HOST,\n"
           "POST /fault?clear=KIND:HOST, GET /state, each with the header \"Authorization: Bearer TOKEN\",\n"
           "TOKEN being the content of DIR/control-token (new at each start); for instance\n"
           "  curl -H \"Authorization: Bearer $(cat sandbox-state/control-token)\" \\\n"
           "       -X POST 'http://127.0.0.1:18450/publish?version=2'\n"
           "SIGTERM or SIGINT stops the sandbox. Exit status: 0 when stopped, 1 on a failure, 2 on a usage error.\n";
}

SandboxOptions parseOptions(const std::vector<std::string>& args, Asked& asked) {
    SandboxOptions o;
    asked = Asked::Run;
    int basePort = kDefaultBasePort;
    std::map<HostId, int> explicitPorts;
    std::optional<int> explicitControl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            asked = Asked::Help;
        } else if (a == "--version") {
            asked = Asked::Version;
        } else if (a == "--state-dir") {
            o.stateDir = value();
        } else if (a == "--content-dir") {
            o.contentDir = value();
        } else if (a == "--base-port") {
            basePort = parsePort(value());
            if (basePort > kMaxPort - 7) throw std::invalid_argument("--base-port too high");
        } else if (a == "--port") {
            auto [name, port] = splitAt(value(), '=', a);
            auto id = hostFromName(name);
            if (!id) throw std::invalid_argument("unknown host: " + name);
            explicitPorts[*id] = parsePort(port);
        } else if (a == "--control-port") {
            explicitControl = parsePort(value());
        } else if (a == "--publish") {
            o.publishedVersion = parseNumber(value(), "--publish expects a version number >= 1", 1, 1 << 30);
        } else if (a == "--launcher-version") {
            o.launcherVersion = value();
            if (o.launcherVersion.empty() || o.launcherVersion.find_first_not_of("0123456789.") != std::string::npos) {
                throw std::invalid_argument("--launcher-version expects digits and dots");
            }
        } else if (a == "--fault") {
            auto [kind, host] = splitAt(value(), ':', a);
            auto f = faultFromName(kind);
            auto id = hostFromName(host);
            if (!f) throw std::invalid_argument("unknown fault: " + kind);
            if (!id) throw std::invalid_argument("unknown host: " + host);
            o.faults[*id].insert(*f);
        } else if (a == "--slow-rate") {
            o.slowBytesPerSecond =
                parseNumber(value(), "--slow-rate expects bytes per second, at least 1024", 1024, 1 << 30);
        } else if (a == "--sign") {
            o.signKey = value();
            if (o.signKey.empty()) throw std::invalid_argument("--sign needs a key file");
        } else if (a == "--stall-seconds") {
            o.stallSeconds = parseNumber(value(), "--stall-seconds expects seconds, at most 600", 0, 600);
        } else {
            throw std::invalid_argument("unknown option: " + a);
        }
    }
    for (std::size_t k = 0; k < kAllHosts.size(); ++k) {
        HostId id = kAllHosts[k];
        o.ports[id] =
            explicitPorts.count(id) ? explicitPorts[id] : (basePort == 0 ? 0 : basePort + static_cast<int>(k));
    }
    o.controlPort = explicitControl ? *explicitControl : (basePort == 0 ? 0 : basePort + 7);
    return o;
}

}  // namespace pkv::sandbox
