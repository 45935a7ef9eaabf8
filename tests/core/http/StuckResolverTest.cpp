// SPDX-License-Identifier: Apache-2.0
// A name lookup that hangs (a DNS server that never answers) must not hold a fetch past its time-outs:
// the window waits for the news page, and the worker for the launcher-version check.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "errors/Error.h"
#include "http/Http.h"

namespace {

constexpr const char* kStuckName = "stuck-resolver.test";
constexpr unsigned kStuckSeconds = 60;

}  // namespace

// Interposes the C library's name lookup for this program: the one name hangs, every other is looked
// up as usual.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && std::strcmp(node, kStuckName) == 0) {
        ::sleep(kStuckSeconds);
        return EAI_AGAIN;
    }
    return real(node, service, hints, res);
}

namespace pkv::http {
namespace {

using namespace std::chrono_literals;

TEST(StuckResolver, FetchEndsWithItsTimeOutNotWithTheLookup) {
    FetchOptions options;
    options.connectTimeoutSeconds = 1;
    options.stallTimeoutSeconds = 1;
    options.totalTimeoutSeconds = 1;
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(fetch(std::string("https://") + kStuckName + "/news", options), NetworkError);
    // Far below the lookup's hang and far above the time-outs, so that a loaded machine does not matter.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kStuckSeconds / 2));
}

}  // namespace
}  // namespace pkv::http
