// SPDX-License-Identifier: Apache-2.0
#include "PatchFixtures.h"

#include <bzlib.h>

#include <filesystem>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "launcher/PatcherSetup.h"
#include "patcher/Sha1.h"
#include "settings/Settings.h"
#include "support/FakePlatform.h"

namespace pkv::test {

// Makes what the patcher tests feed on: file contents, their compressed forms, patches, manifest
// entries and configurations. Contents draw on the caller's generator, so the same seed and the
// same order of calls give the same bytes again. Patches are put together from bsdiffInteger and
// bzip2Compress by handMadePatch, which leaves the header to rawPatch. Configurations pass through
// launcherPatcherConfig and so through the launcher's own settings code.
std::string bzip2Compress(const std::string& bytes) {
    // Incompressible input grows under bzip2, so the buffer gets one percent and 1024 bytes on
    // top; even empty input has room for its header. The call replaces `capacity` with the length
    // really written, to which the result is then cut.
    unsigned int capacity = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 1024);
    std::string out(capacity, '\0');
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &capacity, const_cast<char*>(bytes.data()),
                                      static_cast<unsigned int>(bytes.size()), 9, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed");
    out.resize(capacity);
    return out;
}

int runCommand(const std::string& command) {
    int status = std::system(command.c_str());
    // A command ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened reads as an empty string, just like an empty file.
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string randomBytes(std::mt19937& rng, std::size_t size) {
    std::string s(size, '\0');
    // Drawn as int because the standard distribution does not accept character types.
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& c : s) c = static_cast<char>(byte(rng));
    return s;
}

std::string structuredBytes(std::mt19937& rng, std::size_t size) {
    static const char* words[] = {"pellwick ", "oskaval ",    "wickmoor ", "lantern\n",
                                  "0x3f2a ",   "{\"k\": 1} ", "\0\0\0\1"};
    std::uniform_int_distribution<int> pick(0, 6);
    std::string s;
    while (s.size() < size) s += words[pick(rng)];
    // The last word may run past the requested size, so it is cut to fit.
    s.resize(size);
    return s;
}

std::string editedCopy(std::mt19937& rng, const std::string& old, int edits) {
    std::string s = old;
    for (int i = 0; i < edits; ++i) {
        // The range is made anew for each edit because the length changes. It includes the end of
        // the string, where an insertion appends and a deletion removes nothing.
        std::uniform_int_distribution<std::size_t> at(0, s.size());
        std::size_t pos = at(rng);
        switch (rng() % 3) {
            case 0:
                // XOR with a value other than zero changes each byte it touches, up to 16 of them.
                for (std::size_t k = pos; k < std::min(s.size(), pos + 16); ++k) s[k] = static_cast<char>(s[k] ^ 0x5a);
                break;
            case 1: s.insert(pos, randomBytes(rng, 1 + rng() % 200)); break;
            default: s.erase(pos, std::min<std::size_t>(s.size() - pos, 1 + rng() % 200)); break;
        }
    }
    return s;
}

// The format stores sign and magnitude, not two's complement: eight bytes, lowest first, with the
// sign in the top bit of the last. So 258 becomes 02 01 and six zero bytes, and -5 becomes 05, six
// zero bytes and 80.
std::string bsdiffInteger(std::int64_t value) {
    // Negated as an unsigned number, because negating the smallest signed value would overflow.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((magnitude >> (8 * i)) & 0xff);
    if (value < 0) out[7] = static_cast<char>(out[7] | 0x80);
    return out;
}

std::string rawPatch(std::int64_t controlLength, std::int64_t diffLength, std::int64_t newLength,
                     const std::string& blocks) {
    return "BSDIFF40" + bsdiffInteger(controlLength) + bsdiffInteger(diffLength) + bsdiffInteger(newLength) + blocks;
}

// Each triple takes 24 bytes before compression. The header holds the compressed lengths of the
// control and diff blocks; the extra block has none and runs to the end of the patch. `newLength`
// is written as given, so it may contradict the triples.
std::string handMadePatch(const std::vector<ControlTriple>& control, const std::string& diff, const std::string& extra,
                          std::int64_t newLength) {
    std::string controlBytes;
    for (const auto& t : control) controlBytes += bsdiffInteger(t.x) + bsdiffInteger(t.y) + bsdiffInteger(t.z);
    std::string c = bzip2Compress(controlBytes), d = bzip2Compress(diff), e = bzip2Compress(extra);
    return rawPatch(static_cast<std::int64_t>(c.size()), static_cast<std::int64_t>(d.size()), newLength, c + d + e);
}

// "hash" covers the unpacked content and "compHash" the download. The null "dl" makes the entry's
// name the download name.
json::Json fullDownloadEntry(const std::string& content, const std::string& compressed) {
    return {{"only", {"linux"}},
            {"hash", sha1Hex(content)},
            {"dl", nullptr},
            {"compHash", sha1Hex(compressed)},
            {"patches", json::Json::object()}};
}

PatcherConfig launcherPatcherConfig(const BuildInfo& build, const std::string& base, const Platform& platform) {
    Settings built(build, platform);
    built.PatcherBaseDir = base;
    return patcherConfig(built, platform);
}

PatcherConfig loopbackPatcherConfig(FakePlatform& platform, const std::string& base, const std::string& tmp, int port,
                                    const std::string& caFile) {
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(tmp);
    // The platform is filled in before the settings are built from it at the end.
    platform.os = "linux";
    platform.env["TMPDIR"] = tmp;
    BuildInfo build;
    build.version = "1.5.9";
    std::string host = "127.0.0.1:" + std::to_string(port);
    build.hosts = {host, host, host, host, host};
    build.extraCaFile = caFile;
    return launcherPatcherConfig(build, base, platform);
}

}  // namespace pkv::test
