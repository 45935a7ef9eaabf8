#pragma once

#include <openssl/evp.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pkv::sandbox {

// The demo game as the build made it, in `dir`:
//   versions/v<N>/<name>                 every file of version N as installed
//   full/v<N>/<name>.bz2                 its full download (one bzip2 stream)
//   patches/v<A>-v<B>/<name>.bsdiff      the BSDIFF40 patch from version A to B (bsdiff's own output)
//   patches/v<A>-v<B>/<name>.bsdiff.bz2  the same, compressed: what the mirrors serve
// Everything the mirrors serve is read into memory once, so a request can only reach those bytes.
class GameContent {
public:
    static GameContent load(const std::string& dir);

    const std::vector<int>& versions() const { return versions_; }
    int newest() const { return versions_.back(); }
    bool hasVersion(int v) const;

    // The patch manifest that publishes version `v`: every file with its platforms, digest, download
    // name and the patches from each older version whose file differs.
    nlohmann::ordered_json manifest(int v) const;

    // The bytes a mirror serves under `path` (relative to its base URL) while `published` is out, or
    // nullptr. A file's bare name serves the published version (its manifest "dl" is null).
    const std::string* mirrorFile(const std::string& path, int published) const;

    // The manifest names of version `v`, in manifest order, and one file's installed bytes.
    std::vector<std::string> files(int v) const;
    std::string installedFile(int v, const std::string& name) const;

    // The platforms a file of the demo game is installed on.
    static std::vector<std::string> platformsFor(const std::string& name);
    // The one file whose manifest "dl" is null: it is fetched under its own name.
    static bool downloadsUnderOwnName(const std::string& name);

private:
    struct Entry {
        std::string hash;      // SHA-1 of the installed file
        std::string compHash;  // SHA-1 of its .bz2
    };
    struct Patch {
        std::string filename;  // relative to a mirror's base URL
        std::string patchHash;
        std::string compPatchHash;
    };
    std::string dir_;
    std::vector<int> versions_;
    std::map<int, std::map<std::string, Entry>> entries_;
    // patches_[to][name][fromHash]
    std::map<int, std::map<std::string, std::map<std::string, Patch>>> patches_;
    std::map<std::string, std::string> served_;  // mirror path -> bytes
};

std::string sha1Hex(const std::string& data);
// The digest of the bytes with an OpenSSL algorithm, as lowercase hexadecimal.
std::string digestHex(const std::string& data, const EVP_MD* algorithm);
std::string readWholeFile(const std::string& path);

}  // namespace pkv::sandbox
