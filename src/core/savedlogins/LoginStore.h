// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pkv {

inline constexpr int STRUCT_VERSION = 3;

// The remembered accounts: format version, selected position, and user names in display order,
// each with its cookie or no value.
class SavedLogins {
public:
    using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

    int version = STRUCT_VERSION;
    int selected = -1;
    Pairs pairs;

    bool has(const std::string& username) const;
    // Sets the value in place, or adds the name as the last entry.
    void set(const std::string& username, std::optional<std::string> cookie);
    // The value of a name that is a key (which may itself be no value); nullopt when the name is absent.
    std::optional<std::optional<std::string>> get(const std::string& username) const;
    // Removes the name; the selection follows the account it named (none when that was the name).
    void remove(const std::string& username);
    // Selects the name's position; unchanged when the name is not a key.
    void select(const std::string& username);
    std::vector<std::string> names() const;

    bool operator==(const SavedLogins&) const = default;
};

// The five operations of the saved-login store, callable from the GUI thread and the worker.
class LoginStore {
public:
    virtual ~LoginStore() = default;
    virtual SavedLogins get_saved_logins() = 0;
    virtual std::optional<std::string> get_cookie_for_login(const std::string& username) = 0;
    virtual bool save_login(const std::string& username, const std::string& cookie) = 0;
    virtual bool remove_login(const std::string& username) = 0;
    virtual void select_login(const std::string& username) = 0;
};

// The process-wide store (the .users file and the OS secret store).
LoginStore& loginStore();
// Sets the store's starting USE_SECRET_STORE and prints it, once: the launcher's start does it first of
// all; otherwise the first use of loginStore() does.
void initialiseLoginStore();

}  // namespace pkv
