// SPDX-License-Identifier: Apache-2.0
#include "patcher/Sha1.h"

#include <openssl/evp.h>

#include <memory>

#include "errors/Error.h"
#include "platform/FileSystem.h"
#include "platform/RawFile.h"

namespace pkv {

// Wraps an OpenSSL digest context and builds on it the digests of byte strings and files. One Sha1
// serves one computation: updates in order, then hexDigest once. hashFile and regularFileDigest
// differ in how they open the file and share digestOf for reading it. A failing constructor frees
// the context itself, since no destructor runs for an object that was never completed.
Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw Error("SHA-1 is not available");
    }
}

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

void Sha1::update(const void* data, std::size_t size) {
    // Empty input is skipped, so the null pointer of an empty view does not reach OpenSSL.
    if (size > 0 && EVP_DigestUpdate(ctx_, data, size) != 1) throw Error("SHA-1 update failed");
}

std::string Sha1::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) throw Error("SHA-1 final failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte goes first: 0x3f gives "3f".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

std::string sha1Hex(std::string_view bytes) {
    Sha1 sha;
    sha.update(bytes);
    return sha.hexDigest();
}

namespace {

std::string digestOf(RawFile& file) {
    constexpr std::size_t kBlock = std::size_t{128} * 1024;
    auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
    Sha1 sha;
    for (;;) {
        std::size_t n = file.read(buffer.get(), kBlock);
        // Only a read of zero bytes ends the loop; a short block is hashed at its own length.
        if (n == 0) break;
        sha.update(buffer.get(), n);
    }
    return sha.hexDigest();
}

}  // namespace

std::string hashFile(const std::string& path) {
    RawFile file = RawFile::openRead(path);
    return digestOf(file);
}

std::optional<std::string> regularFileDigest(const std::string& path) {
    std::optional<RawFile> file = fileSystem().openRegularFile(path);
    if (!file) return std::nullopt;
    return digestOf(*file);
}

}  // namespace pkv
