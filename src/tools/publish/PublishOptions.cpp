// SPDX-License-Identifier: Apache-2.0
#include "PublishOptions.h"

#include <algorithm>
#include <cstdlib>

#include "patcher/Manifest.h"
#include "releasesig/SignedRelease.h"

namespace pkv::publish {

// Turns the publisher's argument list into one PublishOptions, or throws UsageError when the line
// cannot be run. Parsing has two stages: a loop stores each option and raises flags for the kind
// of work it belongs to, then the flags decide between help, check, prune, signing alone and a
// full publish, and refuse mixtures. Because mixtures are judged after the loop, options may come
// in any order. The helpers above the parser turn raw text into values that are already in range
// and in normal form, and platformsOf later relies on that form when it matches rule paths against
// file names.
const std::vector<std::string>& kAllPlatforms = kManifestPlatforms;

namespace {

// Splits at commas and looks up each piece as it stands, without trimming spaces. Repeats are
// dropped and the first order kept, so "linux,win32,linux" gives linux, win32. The result is never
// empty: each piece is added, already there, or refused.
std::vector<std::string> platformList(const std::string& option, const std::string& text) {
    std::vector<std::string> platforms;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string one = text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (std::find(kAllPlatforms.begin(), kAllPlatforms.end(), one) == kAllPlatforms.end()) {
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): a message made once
            throw UsageError(option + ": unknown platform \"" + one + "\" (known: win32, win64, linux, darwin)");
        }
        if (std::find(platforms.begin(), platforms.end(), one) == platforms.end()) platforms.push_back(one);
        // This must come before the step past the comma: npos + 1 wraps to 0, and the loop would
        // start over without end.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return platforms;
}

// A path as the manifest writes names: "/" separators, no "." or empty segments, no trailing "/".
std::string normalisedPath(const std::string& option, std::string path) {
    // Example: ".\data//maps/" becomes "./data//maps/", and dropping the "." and the empty
    // segments leaves "data/maps". A leading "/" goes the same way, so "/data" means data inside
    // NEW_DIR.
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string segment = path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (segment == "..") throw UsageError(option + ": a path inside NEW_DIR cannot have a \"..\" segment");
        if (!segment.empty() && segment != ".") out += (out.empty() ? "" : "/") + segment;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Input such as "", "." or "/" has no segment left by now, and an empty rule path would name
    // nothing.
    if (out.empty()) throw UsageError(option + ": needs a path inside NEW_DIR");
    return out;
}

unsigned number(const std::string& option, const std::string& value, unsigned long most) {
    std::size_t used = 0;
    unsigned long n = 0;
    try {
        n = std::stoul(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stoul stops at the first character it cannot use: "12x" gives 12 with used at 2 of 3
    // characters, and is refused here. Text that made stoul throw left n at 0 and is refused too.
    // Zero has to be refused because 0 in PublishOptions means "not given" for prune and jobs.
    if (used != value.size() || n == 0 || n > most)
        throw UsageError(option + " needs a number from 1 to " + std::to_string(most));
    return static_cast<unsigned>(n);
}

}  // namespace

std::uint64_t parseMemorySize(const std::string& option, const std::string& text) {
    const std::string refusal = option + " needs a size of at least 1M, like 512M or 4G (K, M, G, T: powers of 1024)";
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // At most 15 digits, leading zeros included, always fit in 64 bits, so stoull below cannot
    // overflow.
    if (digits == 0 || digits > 15) throw UsageError(refusal);
    std::uint64_t n = std::stoull(text.substr(0, digits));
    // The whole rest must be one unit letter or nothing, so "4GB" and "1.5G" are refused.
    std::string unit = text.substr(digits);
    int shift = 0;
    if (unit == "K" || unit == "k") shift = 10;
    else if (unit == "M" || unit == "m") shift = 20;
    else if (unit == "G" || unit == "g") shift = 30;
    else if (unit == "T" || unit == "t") shift = 40;
    else if (!unit.empty()) throw UsageError(refusal);
    // Tested before the shift, which would silently lose high bits. With T the shift is 40, so the
    // largest n is 2^23 = 8388608, which gives exactly 2^63 bytes.
    if (n > (std::uint64_t{1} << (63 - shift))) throw UsageError(refusal);
    n <<= shift;
    // The lower limit applies to bytes after the unit: 1024K is 1048576 and passes, 1023K and a
    // plain 1000000 do not.
    if (n < (std::uint64_t{1} << 20)) throw UsageError(refusal);
    return n;
}

std::string defaultCacheDir() {
    // A relative XDG_CACHE_HOME is passed over, as if unset, and HOME is tried next.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/pellwick-publish";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/pellwick-publish";
    return "";
}

PublishOptions parsePublishOptions(const std::vector<std::string>& args) {
    PublishOptions o;
    // Set before the loop so that --cache and --no-cache override it; the later of the two wins.
    o.cacheDir = defaultCacheDir();
    std::vector<std::string> positional;
    bool onlyGiven = false, publishing = false, checkOption = false;
    bool signing = false, otherPublishing = false,
         jobsGiven = false;  // options of a signature, and every other publish option
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg == "-h" || arg == "--help") {
            // The loop goes on, so an unknown option or bad value elsewhere still throws; only the
            // checks of combinations are left out.
            o.help = true;
            continue;
        }
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        // Raises no flag: --yes is tested by itself after the loop, where only a prune accepts it.
        if (arg == "--yes") {
            o.yes = true;
            continue;
        }
        if (arg == "--quick") {
            o.quick = checkOption = true;
            continue;
        }
        if (arg == "--dry-run") {
            o.dryRun = publishing = otherPublishing = true;
            continue;
        }
        if (arg == "--no-cache") {
            o.cacheDir.clear();
            publishing = otherPublishing = true;
            continue;
        }
        if (arg == "--verbose" || arg == "-v") {
            o.verbose = publishing = otherPublishing = true;
            continue;
        }
        if (arg == "--allow-whole-downloads") {
            o.allowWholeDownloads = publishing = otherPublishing = true;
            continue;
        }
        if (arg == "--replace") {
            o.replace = publishing = otherPublishing = true;
            continue;
        }
        // A lone "-" and an empty argument count as positional.
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        std::string name = arg, value;
        bool inlineValue = false;
        // Only the first "=" splits, so "--only-for=data=linux" leaves "data=linux" as the value.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        // The options that take a value are those the help table shows with one.
        static const std::vector<std::string> withValue = [] {
            std::vector<std::string> names;
            for (const auto& option : kOptionHelp) {
                if (option.argument) names.emplace_back(option.longName);
            }
            return names;
        }();
        // The chain of branches further down ends in an else that reads the value as --jobs, so a
        // new option with an argument in kOptionHelp also needs a branch of its own.
        if (std::find(withValue.begin(), withValue.end(), name) == withValue.end()) {
            throw UsageError("unknown option " + name);
        }
        // "--check --quick TARGET" reads as "--quick --check TARGET", and "--check --mirror-list LIST" as
        // "--mirror-list LIST": the list names the targets, and no target is called "--mirror-list".
        if (name == "--check" && !inlineValue && i + 1 < args.size() && args[i + 1] == "--quick") {
            o.quick = checkOption = true;
            // Now args[i] is "--quick", so both the mirror list test and the reading of the value
            // look at the argument after it.
            ++i;
        }
        if (name == "--check" && !inlineValue && i + 1 < args.size() &&
            (args[i + 1] == "--mirror-list" || args[i + 1].rfind("--mirror-list=", 0) == 0)) {
            checkOption = true;
            // Nothing is consumed, so the next round parses --mirror-list with its own value.
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
            value = args[++i];
        }
        // With empty values refused here, an empty signKey or mirrorList after the loop can only
        // mean that the option was not given.
        if (value.empty()) throw UsageError(name + " needs a value");
        if (name == "--check" || name == "--manifest" || name == "--mirror-list" || name == "--extra-ca" ||
            name == "--release-key") {
            if (name == "--check") o.checkTargets.push_back(value);
            else if (name == "--manifest") o.manifest = value;
            else if (name == "--mirror-list") o.mirrorList = value;
            else if (name == "--release-key") o.releaseKeyFiles.push_back(value);
            else o.extraCaFile = value;
            checkOption = true;
            continue;
        }
        if (name == "--sign" || name == "--release-number" || name == "--expires-in") {
            if (name == "--sign") {
                o.signKey = value;
            } else if (name == "--expires-in") {
                o.expiresInDays = number(name, value, kMaxExpiryDays);
            } else {
                // number() returns an unsigned, while a release number is stored in 64 bits. The
                // first character must be 1 to 9 because stoull also accepts spaces, signs and
                // leading zeros: "+5", "-1" and "007" are refused.
                std::size_t used = 0;
                unsigned long long n = 0;
                try {
                    n = std::stoull(value, &used);
                } catch (const std::exception&) {
                    used = 0;
                }
                if (used != value.size() || value[0] < '1' || value[0] > '9' || n > kMaxReleaseNumber)
                    throw UsageError("--release-number needs a whole number from 1 to " +
                                     std::to_string(kMaxReleaseNumber));
                o.releaseNumber = n;
            }
            signing = true;
            publishing = true;
            continue;
        }
        if (name == "--from") {
            o.fromDirs.push_back(value);
        } else if (name == "--only") {
            o.platforms = platformList(name, value);
            onlyGiven = true;
        } else if (name == "--only-for") {
            // The last "=" separates the platforms, so a path may contain one: "a=b.cfg=linux" is
            // the path "a=b.cfg" for linux.
            auto eq = value.rfind('=');
            if (eq == std::string::npos) throw UsageError("--only-for needs PATH=PLATFORM[,PLATFORM...]");
            o.platformRules.push_back(
                {normalisedPath(name, value.substr(0, eq)), platformList(name, value.substr(eq + 1))});
        } else if (name == "--own-name") {
            o.ownNameFiles.push_back(normalisedPath(name, value));
        } else if (name == "--prune") {
            o.prune = number(name, value, 1000000);
        } else if (name == "--max-memory") {
            o.maxMemory = parseMemorySize(name, value);
        } else if (name == "--cache") {
            o.cacheDir = value;
        } else {
            o.jobs = number(name, value, 1024);
        }
        // --jobs goes with a check too.
        publishing = publishing || (name != "--prune" && name != "--jobs");
        // --jobs counts here though not in publishing: signing alone refuses it, while a check
        // accepts it.
        otherPublishing = otherPublishing || name != "--prune";
        jobsGiven = jobsGiven || name == "--jobs";
    }
    if (o.help || o.version) return o;
    if (!o.checkTargets.empty() || !o.mirrorList.empty()) {
        if (publishing || o.prune || o.yes)
            throw UsageError("--check takes no option of a publish or a prune but --jobs");
        if (!positional.empty()) throw UsageError("--check names its targets itself: OUT_DIR or a mirror's URL");
        return o;
    }
    // A check has returned by now, so these options have nothing to act on.
    if (checkOption)
        throw UsageError("--manifest, --extra-ca, --release-key and --quick go with --check or --mirror-list");
    if (signing && o.signKey.empty()) throw UsageError("--release-number and --expires-in go with --sign");
    if (o.prune) {
        // publishing leaves --jobs out, hence the separate test.
        if (publishing || jobsGiven) throw UsageError("--prune takes no option of a publish, only --yes and OUT_DIR");
        if (positional.size() != 1) throw UsageError("--prune needs OUT_DIR alone");
        o.outDir = positional[0];
        return o;
    }
    if (o.yes) throw UsageError("--yes goes with --prune");
    // With --sign, the number of paths picks the mode: one path signs the release in OUT_DIR, two
    // publish and sign.
    if (signing && positional.size() == 1) {
        if (otherPublishing)
            throw UsageError(
                "--sign KEY_FILE OUT_DIR signs the live release anew and takes only --release-number and "
                "--expires-in");
        o.outDir = positional[0];
        o.signOnly = true;
        return o;
    }
    if (positional.size() != 2)
        throw UsageError(positional.size() < 2 ? "NEW_DIR and OUT_DIR are needed" : "too many arguments");
    o.newDir = positional[0];
    o.outDir = positional[1];
    if (!onlyGiven) o.platforms = kAllPlatforms;
    return o;
}

// The scan does not stop at a match, so the last matching rule wins. With data=linux and then
// data/win=win32, "data/win/a.dll" gets win32. The added "/" keeps the rule for "data" from taking
// "database.bin", which falls back to options.platforms.
std::vector<std::string> platformsOf(const PublishOptions& options, const std::string& name) {
    const std::vector<std::string>* chosen = &options.platforms;
    for (const auto& rule : options.platformRules) {
        if (name == rule.path || name.starts_with(rule.path + "/")) chosen = &rule.platforms;
    }
    return *chosen;
}

}  // namespace pkv::publish
