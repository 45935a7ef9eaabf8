// SPDX-License-Identifier: Apache-2.0
// pkv-make-patch OLD NEW PATCH: our BSDIFF40 generator alone, as bsdiff is run, for the benchmarks.
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "HelpText.h"
#include "patchmaker/Bsdiff40Writer.h"
#include "platform/FileSystem.h"

namespace {

// Reads OLD and NEW whole into memory, has makeBsdiff40 build the patch between them and writes it
// out through a ReplacementFile. A std::exception on the way ends the run with a line on standard
// error and status 1.
std::string readAll(const char* path) {
    pkv::RawFile file = pkv::RawFile::openRead(path);
    std::string bytes(file.length(), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        std::size_t n = file.read(bytes.data() + got, bytes.size() - got);
        // Without this, a file that ends before the length taken at opening would keep the loop
        // running forever, as got no longer grows.
        if (n == 0) throw std::runtime_error(std::string(path) + " shrank while read");
        got += n;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = pkv::tools::checkInternalToolArguments(
            argc, argv, "pkv-make-patch", "OLD NEW PATCH",
            "Writes the BSDIFF40 patch from OLD to NEW with the release generator, as bsdiff would.", 3))
        return *status;
    try {
        std::string old = readAll(argv[1]);
        std::string next = readAll(argv[2]);
        std::string patch = pkv::makeBsdiff40(old, next);
        pkv::ReplacementFile out(argv[3]);
        out.write(patch.data(), patch.size());
        // Reached only when both reads, the generator and the write have returned without
        // throwing.
        out.commit();
    } catch (const std::exception& e) {
        std::cerr << "pkv-make-patch: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
