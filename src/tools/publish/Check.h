// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "patcher/Bzip2.h"

namespace pkv::publish {

// What a quick check learns of a published file without reading it.
struct FileSize {
    std::optional<std::uint64_t> bytes;  // there, with this many bytes
    std::optional<std::string> failure;  // not there, or not reached: why, in read()'s words
    std::optional<std::string> unsized;  // there, but its server tells no size: why ("answered HEAD with HTTP 405")
};

// Where the files of a published release are read from: OUT_DIR itself, or a mirror serving a copy of it.
class PublishedTree {
public:
    virtual ~PublishedTree() = default;
    // Hands the bytes of the file published under `name` (relative to the tree) to `sink` as they come.
    // No value when the whole file was read; otherwise why not ("missing", "answered HTTP 404", ...),
    // after the bytes that did arrive.
    virtual std::optional<std::string> read(const std::string& name, const ByteSink& sink) = 0;
    // The sizes of the files `names`, asked all at once (a mirror: HEAD requests on concurrent connections);
    // `take` gets each name's index and size, in any order, on the calling thread.
    virtual void sizes(const std::vector<std::string>& names,
                       const std::function<void(std::size_t, const FileSize&)>& take) = 0;
    // The tree as the operator named it.
    virtual const std::string& where() const = 0;
};

std::unique_ptr<PublishedTree> directoryTree(const std::string& dir);
// A mirror's base URL (ending in "/"), read over HTTPS trusting the system roots and `extraCaFile`.
std::unique_ptr<PublishedTree> mirrorTree(const std::string& baseUrl, const std::string& extraCaFile);

// True for a --check target that names a mirror rather than a directory.
bool isUrl(const std::string& target);

struct CheckReport {
    std::vector<std::string> problems;  // each "NAME: what is wrong", in the manifest's order
    std::size_t downloads = 0;          // checked
    std::size_t patches = 0;
    std::size_t patchesApplied = 0;  // applied to their old version, found in the tree as its download
    std::size_t oldNotAtHand = 0;    // checked by their own digests alone
    // A quick check's: files found with no size to compare (none stated, no local copy), and files read
    // whole because their server tells no size (with the first reason given).
    std::size_t presenceOnly = 0;
    std::size_t readWhole = 0;
    std::string readWholeWhy;
};

// Checks that every download and patch that the manifest names (for any platform) is in the tree with
// the digests the manifest states, decompresses, and (patches) makes the file from the old version
// when that version's download is in the tree too. A manifest that cannot be read is one problem. The
// entries are checked on `threads` threads: the tree's read() must take calls from several at once.
CheckReport checkTree(PublishedTree& tree, const std::string& manifestText, unsigned threads = 1);

// --quick: the same entries checked for presence and size alone, without reading a file: each download
// and patch must be there with the size the manifest states or, where it states none, the size of the
// same file under `localDir` (the OUT_DIR the manifest was published in; empty: none). A file whose
// server tells no size is read and checked as checkTree checks it, on `threads` threads.
CheckReport quickCheckTree(PublishedTree& tree, const std::string& manifestText, const std::string& localDir,
                           unsigned threads = 1);

struct PublishOptions;

// --check: checks each target of the options (and each mirror of --mirror-list) against --manifest, or
// against the target's own manifest, writing every problem and a summary per target to `out`. True when
// no target has a problem. Throws PublishError when --manifest or --mirror-list cannot be read.
bool checkTargets(const PublishOptions& options, std::ostream& out);

}  // namespace pkv::publish
