#include "GameContent.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pkv::sandbox {
namespace {

namespace fs = std::filesystem;

// Refuse to read anything unexpectedly large into memory: the demo game is a few MiB.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

std::string relName(const fs::path& file, const fs::path& root) { return file.lexically_relative(root).generic_string(); }

int versionOf(const std::string& dirName) {
    if (dirName.size() < 2 || dirName[0] != 'v' || dirName.find_first_not_of("0123456789", 1) != std::string::npos) {
        return 0;
    }
    return std::stoi(dirName.substr(1));
}

}  // namespace

std::string sha1Hex(const std::string& data) { return digestHex(data, EVP_sha1()); }

std::string digestHex(const std::string& data, const EVP_MD* algorithm) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, algorithm, nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string readWholeFile(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > kMaxFileBytes) throw std::runtime_error("demo game: cannot read " + path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in) throw std::runtime_error("demo game: cannot read " + path);
    return s.str();
}

std::vector<std::string> GameContent::platformsFor(const std::string& name) {
    if (name == "PKVEngine") return {"linux", "darwin"};
    if (name == "data/d3d-shaders.cache") return {"win32", "win64"};
    return {"win32", "win64", "linux", "darwin"};
}

bool GameContent::downloadsUnderOwnName(const std::string& name) { return name == "readme.txt"; }

GameContent GameContent::load(const std::string& dir) {
    GameContent c;
    c.dir_ = dir;
    fs::path root(dir);
    if (!fs::is_directory(root / "versions")) throw std::runtime_error("demo game: no versions/ in " + dir);
    for (const auto& d : fs::directory_iterator(root / "versions")) {
        int v = versionOf(d.path().filename().string());
        if (v > 0 && d.is_directory()) c.versions_.push_back(v);
    }
    std::sort(c.versions_.begin(), c.versions_.end());
    if (c.versions_.empty()) throw std::runtime_error("demo game: no version in " + dir);

    for (int v : c.versions_) {
        fs::path vdir = root / "versions" / ("v" + std::to_string(v));
        for (const auto& f : fs::recursive_directory_iterator(vdir)) {
            if (!f.is_regular_file()) continue;
            std::string name = relName(f.path(), vdir);
            std::string served = "v" + std::to_string(v) + "/" + name + ".bz2";
            std::string full = readWholeFile((root / "full" / served).string());
            c.entries_[v][name] = {sha1Hex(readWholeFile(f.path().string())), sha1Hex(full)};
            c.served_[served] = std::move(full);
        }
    }
    for (int to : c.versions_) {
        for (int from : c.versions_) {
            if (from >= to) continue;
            std::string pair = "v" + std::to_string(from) + "-v" + std::to_string(to);
            for (const auto& [name, entry] : c.entries_[to]) {
                auto old = c.entries_[from].find(name);
                if (old == c.entries_[from].end() || old->second.hash == entry.hash) continue;
                std::string filename = "patches/" + pair + "/" + name + ".bsdiff.bz2";
                fs::path raw = root / "patches" / pair / (name + ".bsdiff");
                std::string compressed = readWholeFile((root / filename).string());
                c.patches_[to][name][old->second.hash] = {filename, sha1Hex(readWholeFile(raw.string())), sha1Hex(compressed)};
                c.served_[filename] = std::move(compressed);
            }
        }
    }
    return c;
}

bool GameContent::hasVersion(int v) const { return std::find(versions_.begin(), versions_.end(), v) != versions_.end(); }

std::vector<std::string> GameContent::files(int v) const {
    std::vector<std::string> names;
    auto it = entries_.find(v);
    if (it == entries_.end()) return names;
    for (const auto& [name, entry] : it->second) names.push_back(name);
    return names;
}

std::string GameContent::installedFile(int v, const std::string& name) const {
    return readWholeFile((fs::path(dir_) / "versions" / ("v" + std::to_string(v)) / name).string());
}

nlohmann::ordered_json GameContent::manifest(int v) const {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    auto it = entries_.find(v);
    if (it == entries_.end()) return m;
    for (const auto& [name, entry] : it->second) {
        nlohmann::ordered_json patches = nlohmann::ordered_json::object();
        auto pv = patches_.find(v);
        if (pv != patches_.end()) {
            auto pn = pv->second.find(name);
            if (pn != pv->second.end()) {
                for (const auto& [fromHash, p] : pn->second) {
                    patches[fromHash] = {{"filename", p.filename}, {"patchHash", p.patchHash}, {"compPatchHash", p.compPatchHash}};
                }
            }
        }
        nlohmann::ordered_json dl = downloadsUnderOwnName(name) ? nlohmann::ordered_json(nullptr)
                                                                : nlohmann::ordered_json("v" + std::to_string(v) + "/" + name + ".bz2");
        m[name] = {{"only", platformsFor(name)}, {"hash", entry.hash}, {"dl", dl}, {"compHash", entry.compHash}, {"patches", patches}};
    }
    return m;
}

const std::string* GameContent::mirrorFile(const std::string& path, int published) const {
    auto it = served_.find(path);
    if (it != served_.end()) return &it->second;
    if (downloadsUnderOwnName(path)) {
        it = served_.find("v" + std::to_string(published) + "/" + path + ".bz2");
        if (it != served_.end()) return &it->second;
    }
    return nullptr;
}

}  // namespace pkv::sandbox
