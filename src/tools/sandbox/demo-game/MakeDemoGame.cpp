// SPDX-License-Identifier: Apache-2.0
// Writes the installed files of every version of the demo game, deterministically, so that the
// build's bzip2 files and bsdiff patches are the same on every machine.
//   pkv-make-demo-game <PKVEngine template> <output dir>   ->   <output dir>/v1/..., v2/...
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "HelpText.h"
#include "platform/FileSystem.h"

namespace {

namespace fs = std::filesystem;
// Builds two versions of a small installation in memory and writes them under v1 and v2. Each
// generated file starts from a fixed seed, and the version number then changes chosen parts, so
// the two trees share most bytes and differ in known places. Between them they hold files that
// stay the same, files changed in part, one that exists just in v1 and one that exists just in v2.
// main calls the content makers once per version and hands each result to write, whose exceptions
// end the run with status 1.
constexpr std::size_t kKiB = 1024;

// The sequence depends on the seed and on unsigned 64-bit wraparound alone. Changing a constant or
// a shift changes the generated files in both versions.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::string bytes(std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(next() & 0xff);
        return s;
    }

private:
    std::uint64_t state_;
};

void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Records of a game archive: compressible, like real game data.
std::string worldPak(int version) {
    Random r(42);
    std::ostringstream s;
    s << "PKVPAK01";
    for (int i = 0; i < 4096; ++i) {
        // One draw is taken for every zone whether it changed or not, so heights, biomes and
        // spawns agree between versions.
        std::uint64_t v = r.next();
        // Picks zones 13, 110, 207 and so on, 43 of the 4096. The longer owner name moves all
        // later bytes by 9 for each changed record.
        bool changed = version >= 2 && i % 97 == 13;
        s << "zone:" << i << ";height:" << (v % 500) << ";biome:" << ((v >> 12) % 7) << ";spawn:" << ((v >> 20) % 13)
          << ";owner:" << (changed ? "harbour-guild" : "none") << ";\n";
    }
    if (version >= 2) {
        for (int i = 0; i < 256; ++i) s << "event:spring-festival-" << i << ";reward:" << (i * 7 % 31) << ";\n";
    }
    return s.str();
}

std::string themeMusic(int version) {
    std::string data = Random(7).bytes(384 * kKiB);
    if (version >= 2) {
        std::string remix = Random(8).bytes(16 * kKiB);
        // The replacement has the length it replaces, so the file stays at 384 KiB and just bytes
        // 200 KiB to 216 KiB differ.
        data.replace(200 * kKiB, remix.size(), remix);
    }
    return data;
}

std::string atlas() {
    Random r(99);
    std::string s;
    s.reserve(320 * kKiB);
    while (s.size() < 320 * kKiB) {
        // Runs of one colour with noise: compresses somewhat, like texture data.
        char c = static_cast<char>(r.next() & 0xff);
        std::size_t run = 16 + r.next() % 64;
        // The size is tested here as well as in the outer loop, so the last run is cut short and
        // the result is exactly 320 KiB.
        for (std::size_t i = 0; i < run && s.size() < 320 * kKiB; ++i)
            s += (i % 9 == 0) ? static_cast<char>(r.next() & 0xff) : c;
    }
    return s;
}

std::string readme(int version) {
    std::ostringstream s;
    s << "Pellwick Oskaval (sandbox demo game), version " << version << "\n\n"
      << "This is the demo installation that the operator sandbox publishes. Its files are made at build\n"
      << "time; the launcher brings them up to date with BSDIFF40 patches or fresh bzip2 downloads.\n";
    if (version >= 2) {
        s << "\nChanges in version 2:\n"
          << " - the harbour guild now owns every 97th zone\n"
          << " - the spring festival events\n"
          << " - a new map: data/maps/harbour.map\n"
          << " - a remixed theme\n";
    }
    return s.str();
}

std::string engine(const std::string& tmpl, int version) {
    std::string s = tmpl;
    const std::string key = "@PKV_DEMO_GAME_VERSION@";
    // The search resumes where the digits were put. They cannot contain the key, so the loop ends
    // once no placeholder is left.
    for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key, pos))
        s.replace(pos, key.size(), std::to_string(version));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = pkv::tools::checkInternalToolArguments(
            argc, argv, "pkv-make-demo-game", "<PKVEngine template> <output dir>",
            "Writes the installed files of every version of the sandbox's demo game.", 2))
        return *status;
    try {
        const std::string engineTemplate = pkv::readWholeFile(argv[1]);
        fs::path out(argv[2]);
        // Deletes the whole output directory, so a file that is no longer generated does not
        // linger from an earlier run.
        fs::remove_all(out);
        for (int v : {1, 2}) {
            fs::path d = out / ("v" + std::to_string(v));
            write(d / "PKVEngine", engine(engineTemplate, v));
            write(d / "readme.txt", readme(v));
            write(d / "data/world.pak", worldPak(v));
            write(d / "data/textures/atlas.bin", atlas());
            write(d / "data/music/theme.bin", themeMusic(v));
            write(d / "data/d3d-shaders.cache", Random(5).bytes(16 * kKiB));
            if (v == 1) write(d / "data/legacy.idx", Random(3).bytes(8 * kKiB));
            // 24 KiB of noise followed by 40 KiB of one character: half hard to compress, half
            // very easy.
            if (v >= 2) write(d / "data/maps/harbour.map", Random(11).bytes(24 * kKiB) + std::string(40 * kKiB, '~'));
        }
    } catch (const std::exception& e) {
        std::cerr << "pkv-make-demo-game: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
