// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pkv::sandbox {

using FormFields = std::map<std::string, std::string>;

// Decodes an application/x-www-form-urlencoded body; the first of repeated names wins.
FormFields parseForm(const std::string& body);

// What the demo accounts show; every one has the password kDemoPassword.
enum class AccountKind {
    Plays,        // accepted: a login cookie (persistent with remember-me), the game exits 0
    Banned,       // rejected with a banner
    TwoStep,      // asks for a two-step code (kDemoTwoStepCode); a wrong code is asked again
    Queued,       // waits in the login queue: a few "delayed" answers, then accepted
    ServiceDown,  // the account service answers 503
    Relog,        // accepted; the game exits 19 (log in anew: the saved login is forgotten)
    CrashOnce,    // accepted; the game crashes on every odd launch and plays on every even one
};

struct DemoAccount {
    const char* user;
    AccountKind kind;
    const char* shows;  // one line for the README and the status page
};

extern const char* const kDemoPassword;
extern const char* const kDemoTwoStepCode;
const std::vector<DemoAccount>& demoAccounts();

struct AccountAnswer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// The account login API: password, saved-cookie, two-step and queue requests, all answered as the
// launcher reads them. Cookies are kept only as SHA-256 digests; those issued with remember-me are
// also written to `cookieFile` (when not empty) so they survive a restart. Thread-safe.
class AccountService {
public:
    explicit AccountService(std::string cookieFile);

    AccountAnswer handle(const FormFields& form);

    // Digests (hex SHA-256) of the cookies issued so far and the user each belongs to.
    std::map<std::string, std::string> issuedCookies() const;

private:
    struct Pending {
        std::string user;
        bool persistent = false;
        int remaining = 0;  // two-step: codes still allowed; queue: "delayed" answers still to give
    };

    AccountAnswer passwordLogin(const FormFields& form);
    AccountAnswer cookieLogin(const std::string& cookie);
    AccountAnswer twoStep(const std::string& code, const std::string& token);
    AccountAnswer queueCheck(const std::string& token);
    AccountAnswer accept(const std::string& user, bool persistent);
    std::string gameServerFor(const std::string& user);
    std::string newToken(std::unordered_map<std::string, Pending>& table, std::deque<std::string>& order, Pending p);
    void loadCookies();
    void saveCookies() const;

    mutable std::mutex mutex_;
    std::string cookieFile_;
    struct CookieRecord {
        std::string user;
        bool persistent = false;
    };
    std::unordered_map<std::string, CookieRecord> cookies_;  // by digest
    std::deque<std::string> cookieOrder_;
    std::unordered_map<std::string, Pending> twoStep_;
    std::deque<std::string> twoStepOrder_;
    std::unordered_map<std::string, Pending> queue_;
    std::deque<std::string> queueOrder_;
    std::map<std::string, std::uint64_t> launches_;
};

// Random URL-safe text of `bytes` random bytes.
std::string randomToken(std::size_t bytes);
std::string sha256Hex(const std::string& data);

}  // namespace pkv::sandbox
