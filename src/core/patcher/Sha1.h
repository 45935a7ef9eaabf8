// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace pkv {

// SHA-1 over bytes fed in pieces (OpenSSL EVP).
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest as 40 lowercase hexadecimal characters. Ends the computation.
    std::string hexDigest();

private:
    evp_md_ctx_st* ctx_;
};

std::string sha1Hex(std::string_view bytes);

// Digest of a file on disk, read unbuffered in blocks of 128 KiB into one reused buffer.
// Throws FileSystemError when the file cannot be opened or read.
std::string hashFile(const std::string& path);
// The same for a game file: read only when a regular file is at `path`, never through a link or from
// any other kind of entry (FileSystem::openRegularFile); no value otherwise.
std::optional<std::string> regularFileDigest(const std::string& path);

}  // namespace pkv
