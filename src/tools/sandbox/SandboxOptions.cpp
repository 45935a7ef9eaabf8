// SPDX-License-Identifier: Apache-2.0
#include "SandboxOptions.h"

#include <algorithm>
#include <stdexcept>

#include "HelpText.h"

namespace pkv::sandbox {
namespace {

constexpr int kMaxPort = 65535;
constexpr std::size_t kOptionColumn = 27;

// The manual page around its options, in man(7).
constexpr const char* kManDescription = R"roff(.SH NAME
pellwick\-sandbox \- the Pellwick Oskaval operator's services on 127.0.0.1, for trying a launcher
.SH SYNOPSIS
.B pellwick\-sandbox
[\fIOPTION\fR]...
.SH DESCRIPTION
.B pellwick\-sandbox
stands in for the services of the operator of the online game Pellwick Oskaval:
the account login API, the launcher's update information, the mirror list, the
patch manifest, two download mirrors and the news page, each an HTTPS listener on
127.0.0.1, with a small demo game in two versions.
Its text and JSON answers (the mirror lists, the manifest and its signed
release, the pages) go out compressed to a client that asks with
.B Accept\-Encoding
(brotli where it is asked for, else gzip) and plain to one that does not; the
mirrors' files always as they are.
A launcher built with its hosts pointed at these ports and trusting the
sandbox's certificate authority (the
.B PKV_*_HOST
and
.B PKV_EXTRA_CA_FILE
build settings) logs in with the demo accounts, patches and starts the demo game.
.PP
On its first start it makes a certificate authority and the listeners'
certificates in the state directory; a launcher trusts
.IR STATE_DIR/ca.pem .
The ports it listens on are written to
.I STATE_DIR/ports.json
once every listener is ready.
One sandbox at a time uses a state directory.
)roff";
constexpr const char* kManControl = R"roff(.SH CONTROL
The control listener speaks plain HTTP on 127.0.0.1:
.B POST /publish?version=N
publishes another version of the demo game,
.B POST /fault?set=KIND:HOST
and
.B POST /fault?clear=KIND:HOST
start and end a fault, and
.B GET /state
describes the sandbox. Every request carries the header
.B "Authorization: Bearer TOKEN",
TOKEN being the content of
.I control-token
in the state directory (made anew at each start, readable by its owner alone); any other request is
refused with status 403. For instance:
.PP
.RS
.nf
curl \-H "Authorization: Bearer $(cat sandbox\-state/control\-token)" \e
     \-X POST 'http://127.0.0.1:18450/publish?version=2'
.fi
.RE
.PP
SIGTERM or SIGINT stops the sandbox.
.SH EXIT STATUS
.TP
.B 0
Stopped by a signal.
.TP
.B 1
A failure, for instance a port in use or a state directory another sandbox uses.
.TP
.B 2
A usage error.
.SH SEE ALSO
.BR pellwick\-publish (1),
which makes releases such as the demo game's.
)roff";

// A whole number in [min, max]; `what` names it in the refusal ("not a port: x").
int parseNumber(const std::string& text, const std::string& what, int min, int max) {
    // std::stoll stops at the first character it cannot use, so "80x" gives 80 with used at 2 of 3
    // characters and is refused. Text without digits and numbers too big for long long throw,
    // which leaves used at 0. The range is checked before narrowing, so the cast to int loses
    // nothing.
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
    // The first separator splits: "cdn=9000" gives "cdn" and "9000", and any later separator stays
    // in the second part.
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
    // Reached only by a value outside the enumerators. hostFromName compares names from kAllHosts,
    // so "?" never parses as a host.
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
    // This list is separate from the switch in faultName: a new fault has to be added to both, or
    // it can be printed but not parsed.
    for (Fault f : {Fault::Down, Fault::Slow, Fault::Broken, Fault::Stall, Fault::Error}) {
        if (name == faultName(f)) return f;
    }
    return std::nullopt;
}

int SandboxOptions::port(HostId id) const {
    auto it = ports.find(id);
    // A host without an entry reads as 0, which callers treat as "any free port".
    return it == ports.end() ? 0 : it->second;
}

const std::vector<SandboxOption>& sandboxOptions() {
    using Id = SandboxOption::Id;
    static const SandboxOptions defaults;
    static const std::vector<SandboxOption> options = {
        {Id::StateDir, nullptr, "--state-dir", "DIR",
         "the certificate authority, the certificates, the issued login cookies, ports.json and control-token "
         "(default: " +
             defaults.stateDir + " in the current directory)"},
        {Id::ContentDir, nullptr, "--content-dir", "DIR",
         "the demo game's files: its versions and their releases (default: the demo game built or installed with "
         "the sandbox)"},
        {Id::BasePort, nullptr, "--base-port", "N",
         "the web listener on port N, then download, cdn, site, status, mirror1, mirror2 and the control listener "
         "on the ports after it, up to N+7 (default " +
             std::to_string(kDefaultBasePort) + "; 0: free ports, see ports.json)"},
        {Id::Port, nullptr, "--port", "HOST=N",
         "one listener's port; HOST is one of web, download, cdn, site, status, mirror1, mirror2"},
        {Id::ControlPort, nullptr, "--control-port", "N", "the plain-HTTP control listener's port (0: a free port)"},
        {Id::Publish, nullptr, "--publish", "N", "the demo game version to publish first (default: the newest)"},
        {Id::LauncherVersion, nullptr, "--launcher-version", "V",
         "the launcher version the update information announces (default " + defaults.launcherVersion + ")"},
        {Id::Fault, nullptr, "--fault", "KIND:HOST",
         "make one listener misbehave; KIND is one of down, slow, broken, stall, error; may be given more than once"},
        {Id::SlowRate, nullptr, "--slow-rate", "BYTES",
         "the bytes per second of a slow listener (default " + std::to_string(defaults.slowBytesPerSecond) + ")"},
        {Id::StallSeconds, nullptr, "--stall-seconds", "N",
         "how long a stalled answer stays silent (default " + std::to_string(defaults.stallSeconds) + ")"},
        {Id::Sign, nullptr, "--sign", "KEY_FILE",
         "sign every published release with this Ed25519 private key (PEM); the signed release document is served "
         "beside the manifest as /content/patchmanifest.txt.sig"},
        {Id::Help, "-h", "--help", nullptr, "print the options, and exit"},
        {Id::Version, nullptr, "--version", nullptr, "print the version, and exit"},
    };
    return options;
}

std::string usage() {
    std::string out =
        "Usage: pellwick-sandbox [options]\n"
        "A stand-in for the Pellwick Oskaval operator's services, on 127.0.0.1 over HTTPS.\n";
    for (const auto& o : sandboxOptions())
        out += tools::helpOptionRow(o.shortName, o.longName, o.argument, o.text, kOptionColumn, 2);
    return out +
           "Control (plain HTTP on the control port): POST /publish?version=N, POST /fault?set=KIND:HOST,\n"
           "POST /fault?clear=KIND:HOST, GET /state, each with the header \"Authorization: Bearer TOKEN\",\n"
           "TOKEN being the content of DIR/control-token (new at each start); for instance\n"
           "  curl -H \"Authorization: Bearer $(cat sandbox-state/control-token)\" \\\n"
           "       -X POST 'http://127.0.0.1:18450/publish?version=2'\n"
           "SIGTERM or SIGINT stops the sandbox. Exit status: 0 when stopped, 1 on a failure, 2 on a usage error.\n";
}

std::string manPage(const std::string& version, const std::string& date) {
    std::string out =
        ".TH PELLWICK-SANDBOX 1 \"" + date + "\" \"pellwick-sandbox " + version + "\" \"User Commands\"\n";
    out += kManDescription;
    out += ".SH OPTIONS\n";
    for (const auto& o : sandboxOptions()) out += tools::manOptionEntry(o.shortName, o.longName, o.argument, o.text);
    return out + kManControl;
}

SandboxOptions parseOptions(const std::vector<std::string>& args, Asked& asked) {
    using Id = SandboxOption::Id;
    SandboxOptions o;
    asked = Asked::Run;
    int basePort = kDefaultBasePort;
    std::map<HostId, int> explicitPorts;
    std::optional<int> explicitControl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto& table = sandboxOptions();
        auto option = std::find_if(table.begin(), table.end(), [&](const SandboxOption& known) {
            return a == known.longName || (known.shortName && a == known.shortName);
        });
        if (option == table.end()) throw std::invalid_argument("unknown option: " + a);
        std::string value;
        if (option->argument) {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            value = args[++i];
        }
        switch (option->id) {
            case Id::Help: asked = Asked::Help; break;
            case Id::Version: asked = Asked::Version; break;
            case Id::StateDir: o.stateDir = value; break;
            case Id::ContentDir: o.contentDir = value; break;
            case Id::BasePort:
                basePort = parsePort(value);
                if (basePort > kMaxPort - 7) throw std::invalid_argument("--base-port too high");
                break;
            case Id::Port: {
                auto [name, port] = splitAt(value, '=', a);
                auto id = hostFromName(name);
                if (!id) throw std::invalid_argument("unknown host: " + name);
                explicitPorts[*id] = parsePort(port);
                break;
            }
            case Id::ControlPort: explicitControl = parsePort(value); break;
            case Id::Publish:
                o.publishedVersion = parseNumber(value, "--publish expects a version number >= 1", 1, 1 << 30);
                break;
            case Id::LauncherVersion:
                o.launcherVersion = value;
                if (o.launcherVersion.empty() ||
                    o.launcherVersion.find_first_not_of("0123456789.") != std::string::npos) {
                    throw std::invalid_argument("--launcher-version expects digits and dots");
                }
                break;
            case Id::Fault: {
                auto [kind, host] = splitAt(value, ':', a);
                auto f = faultFromName(kind);
                auto id = hostFromName(host);
                if (!f) throw std::invalid_argument("unknown fault: " + kind);
                if (!id) throw std::invalid_argument("unknown host: " + host);
                o.faults[*id].insert(*f);
                break;
            }
            case Id::SlowRate:
                o.slowBytesPerSecond =
                    parseNumber(value, "--slow-rate expects bytes per second, at least 1024", 1024, 1 << 30);
                break;
            case Id::Sign:
                o.signKey = value;
                if (o.signKey.empty()) throw std::invalid_argument("--sign needs a key file");
                break;
            case Id::StallSeconds:
                o.stallSeconds = parseNumber(value, "--stall-seconds expects seconds, at most 600", 0, 600);
                break;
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
