// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/RawFile.h"

namespace pkv {

// The folder in the installation where full downloads keep their compressed bytes while they arrive.
inline constexpr const char* kPartialDownloadsName = ".pkv-partial";

// What a kept download is: the manifest's download name, its expected size and compHash, and the answer
// it came in (mirror and validator). A later run goes on from the kept bytes only when the first three
// are those of its own manifest entry.
struct PartialIdentity {
    std::string dl;
    std::int64_t size = 0;
    std::string compHash;
    std::string mirror;
    std::string validator;
};

// The compressed bytes of one file's full download, written to disk as they arrive with their identity
// beside them, so that a run that stops (closed, killed, offline) leaves what the next can resume from.
// Everything of it lies in `directory` under names made from the file's manifest name.
class PartialDownload {
public:
    PartialDownload(std::string directory, const std::string& fileName);
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;

    // What an earlier run left for this download: its identity and the file of its bytes, opened at the
    // start for reading (and then appending). A leftover of another identity, or one that cannot be read
    // or holds more bytes than the download has, is removed and no value given.
    struct Leftover {
        PartialIdentity identity;
        std::int64_t bytes = 0;
    };
    std::optional<Leftover> takeLeftover(const std::string& dl, std::int64_t size, const std::string& compHash);
    // The kept bytes, read in order after takeLeftover; 0 at their end, from where append goes on.
    std::size_t readKept(char* dst, std::size_t size);

    // The body starts from its first byte: what was kept goes.
    void restart(const PartialIdentity& identity);
    // The answer the following bytes come in, when it differs from the one recorded.
    void answeredBy(const std::string& mirror, const std::string& validator);
    void append(const char* data, std::size_t size);
    // The download is in place, or refused: nothing of it is kept.
    void remove();

    // The names of what PartialDownload keeps for `fileName`, without the folder.
    static std::string keyOf(const std::string& fileName);

private:
    void writeIdentity();

    std::string directory_;
    std::string bytesPath_, identityPath_;
    PartialIdentity identity_;
    std::optional<RawFile> file_;
};

}  // namespace pkv
