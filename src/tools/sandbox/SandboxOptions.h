// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pkv::sandbox {

// The listeners of the sandbox: the operator's five hosts and two download mirrors, one port each.
enum class HostId { Web, Download, Cdn, Site, Status, Mirror1, Mirror2 };
constexpr std::array<HostId, 7> kAllHosts = {HostId::Web,    HostId::Download, HostId::Cdn,    HostId::Site,
                                             HostId::Status, HostId::Mirror1,  HostId::Mirror2};
const char* hostName(HostId id);
std::optional<HostId> hostFromName(const std::string& name);

// Faults to inject into one listener.
enum class Fault {
    Down,    // not listening: connections are refused
    Slow,    // bodies trickle out at a few KiB a second
    Broken,  // every GET body stops halfway and the connection closes (HEAD still answers)
    Stall,   // every GET body stops halfway and the connection stays silent for a while before it closes
    Error,   // every request gets a 500 HTML page
};
const char* faultName(Fault f);
std::optional<Fault> faultFromName(const std::string& name);

constexpr int kDefaultBasePort = 18443;  // web; the others follow in kAllHosts order, control last

struct SandboxOptions {
    std::string stateDir = "sandbox-state";
    std::string contentDir;                  // the built demo game; empty: the one this build made
    std::map<HostId, int> ports;             // 0: any free port (written to ports.json)
    int controlPort = kDefaultBasePort + 7;  // plain HTTP on 127.0.0.1, for tests and demos
    int publishedVersion = 0;                // 0: the newest version of the demo game
    std::string launcherVersion = "1.5.9";   // the published launcher version
    std::map<HostId, std::set<Fault>> faults;
    int slowBytesPerSecond = 64 * 1024;
    int stallSeconds = 20;
    std::string signKey;  // not empty: every published release is signed with this Ed25519 private key (PEM)

    int port(HostId id) const;
};

// What the command line asks for besides the options.
enum class Asked { Run, Help, Version };

// One option of the command line, as the parser takes it and --help and the manual page show it.
struct SandboxOption {
    enum class Id {
        StateDir,
        ContentDir,
        BasePort,
        Port,
        ControlPort,
        Publish,
        LauncherVersion,
        Fault,
        SlowRate,
        StallSeconds,
        Sign,
        Help,
        Version
    };
    Id id;
    const char* shortName;  // nullptr: none
    const char* longName;
    const char* argument;  // nullptr: takes none
    std::string text;
};
// The one table of the options, in the order --help lists them: the parser takes what it names and
// nothing else.
const std::vector<SandboxOption>& sandboxOptions();

// Parses the command line. Throws std::invalid_argument with a message for a bad one.
SandboxOptions parseOptions(const std::vector<std::string>& args, Asked& asked);
// The text of --help; the manual page (section 1, man(7)) is made from the same table.
std::string usage();
std::string manPage(const std::string& version, const std::string& date);

}  // namespace pkv::sandbox
