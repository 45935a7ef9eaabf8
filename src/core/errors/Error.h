// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace pkv {

// Base of the launcher's own failures: carries what happened and the call stack where it was made.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what);
    const std::vector<std::string>& trace() const noexcept { return trace_; }

private:
    std::vector<std::string> trace_;
};

// An exchange with `url` that brought no usable answer. Every caller treats the kinds below alike (a mirror is dropped,
// a check is skipped): they differ only in what the run log says.
class NetworkError : public Error {
public:
    NetworkError(const std::string& what, std::string url);
    const std::string& url() const noexcept { return url_; }

private:
    std::string url_;
};

// The exchange broke: name lookup, connect, time-out, broken transfer, protocol violation.
class TransportError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// No connection to the host could be made: its name did not resolve, or nothing took the connection
// (refused, no route, a time-out before it was made). When it is so for every host the launcher tried,
// the player's own connection is the likely cause, not the service.
class UnreachableError : public TransportError {
public:
    using TransportError::TransportError;
};

// The TLS layer refused the connection: a failed handshake, a server certificate that does not verify
// against the trusted roots, an unreadable extra CA file. The HTTP client raises it for every TLS
// failure of an exchange; like a transport failure it drops the mirror that caused it.
class TlsError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// The patcher's sources and mirrors answered with a status outside 2xx: a mirror that has not synced
// yet, a host that serves an error page. Their callers handle it as a broken exchange: the next source
// or mirror is asked. (The one-shot fetches of the news page and the version information return the
// status instead.)
class HttpStatusError : public TransportError {
public:
    HttpStatusError(long status, const std::string& url);
    long status() const noexcept { return status_; }

private:
    long status_;
};

// A file-system operation failed; carries the path and the OS's description.
class FileSystemError : public Error {
public:
    FileSystemError(const std::string& what, std::string path, int errorNumber = 0);
    const std::string& path() const noexcept { return path_; }
    int errorNumber() const noexcept { return errno_; }

private:
    std::string path_;
    int errno_;
};

// Something other than a regular file at a path whose content was to be read or updated: a link (on
// Windows any reparse point), a directory, a device, a fifo, or nothing at all. What a link names is
// never opened.
class NotRegularFileError : public FileSystemError {
public:
    explicit NotRegularFileError(const std::string& path) : FileSystemError("Not a regular file: " + path, path) {}
};

// Description of a failure: its kind (demangled type name), a colon and its text.
std::string describeFailure(const std::exception& e);
std::string describeFailure(std::exception_ptr e);

// Description followed by the stack trace lines, as the run log and standard error show them.
std::vector<std::string> renderFailure(std::exception_ptr e);

}  // namespace pkv
