// SPDX-License-Identifier: Apache-2.0
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace pkv::test {

// Like mkdtemp (private, never an existing directory), also where there is no mkdtemp (Windows).
TempDir::TempDir() {
    static constexpr char kCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 engine{std::random_device{}()};
    // sizeof includes the terminating NUL and the range includes both ends: 37 - 2 = 35 is the
    // index of the last character, '9'.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kCharacters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "pkv-test-";
        for (int i = 0; i < 6; ++i) name += kCharacters[pick(engine)];
        auto candidate = std::filesystem::temp_directory_path() / name;
        // False means the directory already exists, so another name is drawn, up to 100 times;
        // other errors throw.
        if (std::filesystem::create_directory(candidate)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    // An existing file is replaced, and binary mode keeps line ends as given.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    return p.string();
}

// The path is used as given, not resolved below the directory. A file that cannot be opened reads
// as an empty string.
std::string TempDir::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace pkv::test
