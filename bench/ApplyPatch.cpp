// SPDX-License-Identifier: Apache-2.0
// pkv-apply-patch OLD NEW PATCH: applies an (uncompressed) BSDIFF40 patch the way the patcher does once
// the patch has been downloaded: the old content read whole, the new content hashed and written in
// pieces of 1 MiB to a new file renamed over NEW. Used to compare with Debian's bspatch.
#include <cstdio>
#include <exception>
#include <iostream>

#include "HelpText.h"
#include "patcher/Bsdiff40.h"
#include "patcher/Sha1.h"
#include "platform/FileSystem.h"
#include "platform/RawFile.h"

namespace {

std::string readWhole(const std::string& path) {
    pkv::RawFile file = pkv::RawFile::openRead(path);
    std::string bytes(static_cast<std::size_t>(file.length()), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        std::size_t n = file.read(bytes.data() + got, bytes.size() - got);
        if (n == 0) break;
        got += n;
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = pkv::tools::checkInternalToolArguments(
            argc, argv, "pkv-apply-patch", "OLD NEW PATCH",
            "Applies an uncompressed BSDIFF40 patch to OLD as the patcher does, writing NEW.", 3))
        return *status;
    try {
        std::string patch = readWhole(argv[3]);
        pkv::Sha1 sha;
        pkv::ReplacementFile out(argv[2]);
        {
            std::string old = readWhole(argv[1]);
            std::string pending;
            pkv::applyBsdiff40(patch, old, [&](const char* d, std::size_t n) {
                sha.update(d, n);
                pending.append(d, n);
                if (pending.size() >= (1u << 20)) {
                    out.write(pending.data(), pending.size());
                    pending.clear();
                }
            });
            out.write(pending.data(), pending.size());
        }
        out.commit();
        std::string digest = sha.hexDigest();
        std::cout << digest << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pkv-apply-patch: " << e.what() << '\n';
        return 1;
    }
}
