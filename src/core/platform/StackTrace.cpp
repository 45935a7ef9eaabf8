// SPDX-License-Identifier: Apache-2.0
#include "platform/StackTrace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#if defined(__GLIBC__) || defined(__APPLE__)
#include <execinfo.h>
#define PKV_HAVE_BACKTRACE 1
#endif

namespace pkv {
namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; show the demangled function where there is one.
[[maybe_unused]] std::string prettyFrame(const std::string& raw) {
    // "app(_Z3foov+0x1f) [0x10]" becomes "foo() in app"; "app(+0x1f) [0x10]" has no name between
    // "(" and "+" and is returned as it is.
    auto open = raw.find('(');
    auto plus = raw.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
        return raw;
    }
    std::string mangled = raw.substr(open + 1, plus - open - 1);
    return demangle(mangled.c_str()) + " in " + raw.substr(0, open);
}

}  // namespace

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::vector<std::string> captureStackTrace(int skipFrames) {
    std::vector<std::string> frames;
#ifdef PKV_HAVE_BACKTRACE
    void* addresses[64];
    int count = backtrace(addresses, 64);
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(addresses, count), std::free);
    if (!symbols) {
        return frames;
    }
    // Entry 0 is captureStackTrace itself, hence the 1; skipFrames drops that many callers more.
    for (int i = 1 + skipFrames; i < count; ++i) {
        frames.push_back(prettyFrame(symbols.get()[i]));
    }
#else
    (void)skipFrames;
#endif
    return frames;
}

}  // namespace pkv
