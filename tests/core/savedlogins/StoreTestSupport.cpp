// SPDX-License-Identifier: Apache-2.0
#include "StoreTestSupport.h"

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

#include "support/TempDir.h"

namespace pkv::test {

// Runs shell commands for the tests, xz among them, and stands in for a platform's secret store
// with a map in memory. Commands go through popen, so only standard output is captured. The store
// keeps its entries, call list and injected failures under one mutex, so tests may look at it
// while other threads use it. An operation records its call first, then throws any injected
// failure, and only then touches the map, so a failed attempt shows in calls() but changes no
// entry.
ShellResult runShell(const std::string& command) {
    ShellResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and gives -1, which cannot be mistaken for a
    // real status of 0 to 255.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string xzTool(const std::string& options, const std::string& text) {
    TempDir dir;
    std::string in = dir.write("in", text);
    // The options stay unquoted so that the shell splits several of them into separate words; the
    // path is quoted to remain one.
    ShellResult r = runShell("xz " + options + " -c '" + in + "'");
    if (r.status != 0) throw std::runtime_error("xz " + options + " failed");
    return r.out;
}

ShellResult xzUnpack(const std::string& path) { return runShell("xz -dc '" + path + "' 2>/dev/null"); }

std::optional<std::string> FakeSecretStore::read(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("read " + service + "/" + account);
    if (failReads_) throw SecretStoreError(*failReads_, "injected read failure");
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void FakeSecretStore::write(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("write " + service + "/" + account);
    if (failWrites_) throw SecretStoreError(*failWrites_, "injected write failure");
    entries_[{service, account}] = secret;
}

void FakeSecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("remove " + service + "/" + account);
    if (failRemoves_) throw SecretStoreError(*failRemoves_, "injected delete failure");
    // As some backends do (KWallet); others answer success.
    if (entries_.erase({service, account}) == 0) throw SecretStoreError(SecretStoreError::Kind::NotFound, "no entry");
}

void FakeSecretStore::failReads(std::optional<SecretStoreError::Kind> kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    failReads_ = kind;
}

void FakeSecretStore::failWrites(std::optional<SecretStoreError::Kind> kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    failWrites_ = kind;
}

void FakeSecretStore::failRemoves(std::optional<SecretStoreError::Kind> kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    failRemoves_ = kind;
}

std::optional<std::string> FakeSecretStore::entry(const std::string& account) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looks only under the service "pellwick". It records no call and ignores injected read
    // failures, so a test can check what is stored without disturbing calls().
    auto it = entries_.find({"pellwick", account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeSecretStore::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

}  // namespace pkv::test
