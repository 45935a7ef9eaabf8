// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/evp.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "patcher/Manifest.h"

namespace pkv::sandbox {

// The demo game as the build made it, in `dir`:
//   versions/v<N>/<name>             every file of version N as installed
//   release/v<N>/patchmanifest.txt   version N published with pellwick-publish (from every older one)
//   release/v<N>/<path>              its downloads and patches: what a mirror serves while N is out
// Everything the mirrors serve is read into memory once, so a request can only reach those bytes.
class GameContent {
public:
    static GameContent load(const std::string& dir);

    const std::vector<int>& versions() const { return versions_; }
    int newest() const { return versions_.back(); }
    bool hasVersion(int v) const;

    // The patch manifest that publishes version `v`.
    nlohmann::ordered_json manifest(int v) const;

    // The bytes a mirror serves under `path` (relative to its base URL) while `published` is out, or
    // nullptr.
    const std::string* mirrorFile(const std::string& path, int published) const;

    // The manifest names of version `v`, in manifest order, and one file's installed bytes.
    std::vector<std::string> files(int v) const;
    std::string installedFile(int v, const std::string& name) const;

private:
    std::string dir_;
    std::vector<int> versions_;
    std::map<int, nlohmann::ordered_json> manifests_;
    std::map<int, std::vector<pkv::PublishedFile>> files_;
    std::map<int, std::map<std::string, std::string>> served_;  // version -> mirror path -> bytes
};

std::string sha1Hex(const std::string& data);
// The digest of the bytes with an OpenSSL algorithm, as lowercase hexadecimal.
std::string digestHex(const std::string& data, const EVP_MD* algorithm);

}  // namespace pkv::sandbox
