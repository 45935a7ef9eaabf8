// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "errors/Error.h"

namespace pkv {

// A failure the secret store reported for one operation, or its silence past the time allowed.
class SecretStoreError : public Error {
public:
    enum class Kind {
        NoBackend,     // no secret store can be reached on this system (no backend, no session bus or service)
        NotFound,      // no entry for the pair (reported by writes and deletes; a read answers no value)
        AccessDenied,  // refused, e.g. a locked keyring or a denied prompt
        TimedOut,      // no answer within the time allowed
        Other,
    };
    SecretStoreError(Kind kind, const std::string& what);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The operating system's secret store, addressed by service name and account name. Callable from any
// thread; every operation returns or throws SecretStoreError within its time bound.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret, or nullopt when the store holds none for the pair.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    virtual void write(const std::string& service, const std::string& account, const std::string& secret) = 0;
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

// How long an operation of the system's secret store may take. A keyring that answers does so within
// a fraction of this, its start on demand by the session bus included; one that does not (a stopped
// daemon, a "new keyring password" or unlock prompt nobody answers) keeps the player waiting at most
// this long, at login or while the window is built.
inline constexpr std::chrono::milliseconds kSecretStoreTimeout{3000};

// Whether this build carries the secret-store facility at all (says nothing about the system offering
// a store).
bool secretStoreFacilityLoaded();

// The system's secret store (QtKeychain). Its jobs all run on one thread of their own with its own
// event loop, shared by every instance; the caller waits for each at most `timeout`. Needs the Qt
// application object to exist while jobs run; without one every operation fails. On Linux, without a
// D-Bus session bus (sessionBusFound()) every operation fails with NoBackend at once, without D-Bus.
std::shared_ptr<SecretStore> systemSecretStore(std::chrono::milliseconds timeout = kSecretStoreTimeout);

}  // namespace pkv
