// SPDX-License-Identifier: Apache-2.0
#include "GameContent.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "json/JsonText.h"
#include "patcher/Manifest.h"
#include "patcher/ReleaseLayout.h"
#include "platform/FileSystem.h"

namespace pkv::sandbox {
namespace {

namespace fs = std::filesystem;

// Refuse to read anything unexpectedly large into memory: the demo game is a few MiB.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

// Works on the path text alone and joins with forward slashes, so a file sub/a.bin under the root
// gives the key "sub/a.bin" on any platform.
std::string relName(const fs::path& file, const fs::path& root) {
    return file.lexically_relative(root).generic_string();
}

// A file of the demo game, whole.
std::string demoFile(const fs::path& path) {
    std::error_code ec;
    if (fs::file_size(path, ec) > kMaxFileBytes && !ec)
        throw std::runtime_error("demo game: " + path.string() + " is larger than " + std::to_string(kMaxFileBytes) +
                                 " bytes");
    return readWholeFile(path.string());
}

// "v12" gives 12; names such as "v", "v1a" or "tmp" give 0, which load takes as not a version. A
// directory "v0" is left out for the same reason.
int versionOf(const std::string& dirName) {
    if (dirName.size() < 2 || dirName[0] != 'v' || dirName.find_first_not_of("0123456789", 1) != std::string::npos) {
        return 0;
    }
    return std::stoi(dirName.substr(1));
}

}  // namespace

std::string sha1Hex(const std::string& data) { return digestHex(data, EVP_sha1()); }

std::string digestHex(const std::string& data, const EVP_MD* algorithm) {
    // EVP_MAX_MD_SIZE has room for the longest digest OpenSSL offers; len then tells how many
    // bytes were really written.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, algorithm, nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0x3f becomes "3f". A SHA-1 digest of 20 bytes gives 40
        // characters.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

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
        fs::path release = root / "release" / ("v" + std::to_string(v));
        const fs::path manifestFile = release / pkv::kManifestFileName;
        const std::string manifest = demoFile(manifestFile);
        // Read as the launcher reads it, so the demo game serves nothing a launcher would refuse.
        c.files_[v] = pkv::readPublishedManifest(manifest);
        c.manifests_[v] = pkv::json::parseJsonBytes(manifest);
        for (const auto& f : fs::recursive_directory_iterator(release)) {
            if (!f.is_regular_file() || f.path() == manifestFile) continue;
            c.served_[v][relName(f.path(), release)] = demoFile(f.path());
        }
    }
    return c;
}

bool GameContent::hasVersion(int v) const {
    return std::find(versions_.begin(), versions_.end(), v) != versions_.end();
}

std::vector<std::string> GameContent::files(int v) const {
    std::vector<std::string> names;
    auto it = files_.find(v);
    if (it == files_.end()) return names;
    for (const auto& f : it->second) names.push_back(f.name);
    return names;
}

std::string GameContent::installedFile(int v, const std::string& name) const {
    return demoFile(fs::path(dir_) / "versions" / ("v" + std::to_string(v)) / name);
}

// Returns a copy, or an empty object for an unknown version, so callers can iterate without a null
// test.
nlohmann::ordered_json GameContent::manifest(int v) const {
    auto it = manifests_.find(v);
    return it == manifests_.end() ? nlohmann::ordered_json::object() : it->second;
}

// An exact key lookup in the loaded table that never touches the disk, so only paths load
// collected can match. The pointer refers to the stored string and must not outlive this object.
const std::string* GameContent::mirrorFile(const std::string& path, int published) const {
    auto v = served_.find(published);
    if (v == served_.end()) return nullptr;
    auto it = v->second.find(path);
    return it == v->second.end() ? nullptr : &it->second;
}

}  // namespace pkv::sandbox
