// SPDX-License-Identifier: Apache-2.0
#include "errors/Error.h"

#include <typeinfo>

#include "platform/StackTrace.h"

namespace pkv {

// Builds the failure types and turns a caught failure into text. The Error constructor, which the
// derived ones pass through, captures the stack, so a trace shows where the failure was made, not
// where it was caught. renderFailure puts the description first, then those frames.
Error::Error(const std::string& what) : std::runtime_error(what), trace_(captureStackTrace(1)) {}

NetworkError::NetworkError(const std::string& what, std::string url) : Error(what), url_(std::move(url)) {}

HttpStatusError::HttpStatusError(long status, const std::string& url)
    : TransportError("answered with status " + std::to_string(status) + ": " + url, url), status_(status) {}

FileSystemError::FileSystemError(const std::string& what, std::string path, int errorNumber)
    : Error(what), path_(std::move(path)), errno_(errorNumber) {}

// typeid on a polymorphic reference gives the dynamic type, so a TlsError passed as std::exception
// is still named as TlsError.
std::string describeFailure(const std::exception& e) { return demangle(typeid(e).name()) + ": " + e.what(); }

std::string describeFailure(std::exception_ptr e) {
    try {
        // Rethrowing gives access to the held object; e must not be null.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return describeFailure(ex);
    } catch (...) {
        return "unknown failure";
    }
}

std::vector<std::string> renderFailure(std::exception_ptr e) {
    std::vector<std::string> lines{describeFailure(e)};
    try {
        std::rethrow_exception(e);
    } catch (const Error& ours) {
        for (const auto& frame : ours.trace()) {
            lines.push_back("    at " + frame);
        }
    } catch (...) {
        lines.push_back("    (no stack trace: raised outside the launcher's code)");
    }
    return lines;
}

}  // namespace pkv
