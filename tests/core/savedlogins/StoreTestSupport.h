// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/SecretStore.h"

namespace pkv::test {

// Exit status and standard output of a shell command.
struct ShellResult {
    int status = -1;
    std::string out;
};
ShellResult runShell(const std::string& command);

// Packs `text` with Debian's xz tool and the given options (e.g. "-0e", "--format=lzma").
std::string xzTool(const std::string& options, const std::string& text);
// What `xz -dc` unpacks from a file; the status is xz's.
ShellResult xzUnpack(const std::string& path);

// An in-process secret store: entries in a map, failures injected per operation. Deleting an entry it
// does not hold reports NotFound.
class FakeSecretStore : public SecretStore {
public:
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    void write(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;

    void failReads(std::optional<SecretStoreError::Kind> kind);
    void failWrites(std::optional<SecretStoreError::Kind> kind);
    void failRemoves(std::optional<SecretStoreError::Kind> kind);
    std::optional<std::string> entry(const std::string& account) const;
    std::vector<std::string> calls() const;  // "read service/account", "write ...", "remove ..."

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<SecretStoreError::Kind> failReads_, failWrites_, failRemoves_;
    std::vector<std::string> calls_;
};

}  // namespace pkv::test
