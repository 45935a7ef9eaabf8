// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/JsonText.h"
#include "patcher/PatcherConfig.h"
#include "platform/Platform.h"
#include "settings/Settings.h"

namespace pkv::test {

class FakePlatform;

// bzip2 of the bytes (libbz2, level 9).
std::string bzip2Compress(const std::string& bytes);
// Runs a shell command; returns its exit status.
int runCommand(const std::string& command);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string randomBytes(std::mt19937& rng, std::size_t size);
// Text-like content (repeated words), which bsdiff finds long matches in.
std::string structuredBytes(std::mt19937& rng, std::size_t size);
// Old content edited the way new versions of a game file differ: changed bytes, insertions, deletions.
std::string editedCopy(std::mt19937& rng, const std::string& old, int edits);

// One of BSDIFF40's integers.
std::string bsdiffInteger(std::int64_t value);
struct ControlTriple {
    std::int64_t x, y, z;
};
// A BSDIFF40 patch built by hand, for cases bsdiff never makes.
std::string handMadePatch(const std::vector<ControlTriple>& control, const std::string& diff, const std::string& extra,
                          std::int64_t newLength);
// The same with every block given already compressed (or not compressed at all) and the header's lengths as given.
std::string rawPatch(std::int64_t controlLength, std::int64_t diffLength, std::int64_t newLength,
                     const std::string& blocks);

// A Linux-only manifest entry for `content`, whose full download is `compressed`, with no patches.
json::Json fullDownloadEntry(const std::string& content, const std::string& compressed);
// What the launcher of a build with `build`'s hosts and keys gives a patcher of the installation `base`.
PatcherConfig launcherPatcherConfig(const BuildInfo& build, const std::string& base, const Platform& platform);
// A patch run against loopback servers: `base` and `tmp` made, the platform playing Linux with TMPDIR
// set, every host at 127.0.0.1:port trusting the test CA.
PatcherConfig loopbackPatcherConfig(FakePlatform& platform, const std::string& base, const std::string& tmp, int port,
                                    const std::string& caFile);

}  // namespace pkv::test
