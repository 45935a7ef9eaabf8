// SPDX-License-Identifier: Apache-2.0
#include "AccountService.h"
#include "GameContent.h"
#include "errors/Error.h"
#include "platform/FileSystem.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace pkv::sandbox {
namespace {

using Json = nlohmann::ordered_json;

// Bounds, so that a client looping on the API cannot grow the sandbox without limit.
constexpr std::size_t kMaxCookies = 10000;
// This limit holds for the two-step table and the queue table separately, as each has its own
// order list.
constexpr std::size_t kMaxPending = 1000;
constexpr int kTwoStepAttempts = 3;
// The answer to the password itself counts as the first delay, so the first queue token starts
// with two left.
constexpr int kQueueDelays = 3;
constexpr const char* kGameServer = "127.0.0.1:27015";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one part of a form in a single pass, so "%2541" becomes "%41" and is not decoded again.
// A percent sign without two hex digits after it stays as it is: "a%2" and "%zz" come out
// unchanged.
std::string decodeComponent(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

AccountAnswer json(const Json& j) { return {200, "application/json", j.dump()}; }

// A refused login is still HTTP 200; the client has to read the "success" field, which is a string
// and not a JSON boolean. Without a banner the field is left out altogether.
AccountAnswer rejected(const std::string& banner) {
    Json j{{"success", "false"}};
    if (!banner.empty()) j["banner"] = banner;
    return json(j);
}

// The match is exact, including case. The pointer stays valid because the list is a static that is
// never changed.
const DemoAccount* findAccount(const std::string& user) {
    for (const DemoAccount& a : demoAccounts()) {
        if (user == a.user) return &a;
    }
    return nullptr;
}

}  // namespace

const char* const kDemoPassword = "oskaval";
const char* const kDemoTwoStepCode = "424242";

const std::vector<DemoAccount>& demoAccounts() {
    // The login code acts on the kind alone. The sentence beside it is a description for people,
    // so a change in behaviour has to be written there by hand.
    static const std::vector<DemoAccount> accounts = {
        {"alice", AccountKind::Plays,
         "accepted; with Remember Me a persistent cookie, so the next login needs no password; the game exits 0"},
        {"bob", AccountKind::Banned, "rejected with the account service's banner"},
        {"carol", AccountKind::TwoStep, "asks for a two-step code: 424242 (a wrong code is asked for again)"},
        {"dave", AccountKind::Queued, "waits in the login queue: three \"delayed\" answers, then accepted"},
        {"erin", AccountKind::ServiceDown, "the account service answers 503 (service down)"},
        {"frank", AccountKind::Relog, "accepted; the game exits 19: log in anew, the saved login is forgotten"},
        {"grace", AccountKind::CrashOnce,
         "accepted; the game crashes on the first launch, and plays after \"try again\""},
    };
    return accounts;
}

// The body is split at '&' and '=' before decoding, so an encoded "%26" or "%3D" stays part of its
// value. When a name occurs twice the first one wins, since emplace does not overwrite: "a=1&a=2"
// gives 1.
FormFields parseForm(const std::string& body) {
    FormFields fields;
    std::size_t start = 0;
    // The last pair moves start to size + 1, which ends the loop. An empty body makes one pass
    // with an empty pair and yields no fields.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(start, end - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            // With no '=' present, eq is npos and substr takes the whole pair, so "flag" becomes a
            // name with an empty value.
            std::string name = decodeComponent(pair.substr(0, eq));
            std::string value = eq == std::string::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
            fields.emplace(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    return fields;
}

std::string randomToken(std::size_t bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string raw(bytes, '\0');
    // On failure the token is not built from the zeroed buffer; the exception ends the request
    // instead.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    std::string out;
    // One byte makes one character. As 256 is a multiple of 64, the mask favours no character, and
    // each carries 6 bits: 32 characters hold 192. The alphabet has no '+' or '%', so a token
    // passes through decodeComponent unchanged.
    for (unsigned char c : raw) out += alphabet[c & 63];
    return out;
}

std::string sha256Hex(const std::string& data) { return digestHex(data, EVP_sha256()); }

// An empty file name keeps the cookies in memory only, because loading and saving both return at
// once.
AccountService::AccountService(std::string cookieFile) : cookieFile_(std::move(cookieFile)) { loadCookies(); }

AccountAnswer AccountService::handle(const FormFields& form) {
    // The lock is held for the whole request. The private methods below rely on it and take none
    // themselves, and they must not call issuedCookies(), which would lock the same mutex again.
    std::lock_guard<std::mutex> lock(mutex_);
    // The fields present decide the kind of request, and the first match wins: a form with both a
    // username and a cookie is a password login.
    if (form.count("username")) return passwordLogin(form);
    if (form.count("cookie")) return cookieLogin(form.at("cookie"));
    if (form.count("appToken") && form.count("authToken")) return twoStep(form.at("appToken"), form.at("authToken"));
    if (form.count("queueToken")) return queueCheck(form.at("queueToken"));
    return {400, "application/json",
            Json{{"success", "false"}, {"banner", "The account service did not understand this request."}}.dump()};
}

AccountAnswer AccountService::passwordLogin(const FormFields& form) {
    const std::string& user = form.at("username");
    auto pw = form.find("password");
    auto persistentField = form.find("persistent");
    bool persistent = persistentField != form.end() && persistentField->second == "true";
    const DemoAccount* account = findAccount(user);
    if (account && account->kind == AccountKind::ServiceDown) {
        // Down whatever the password: the service cannot check it.
        return {503, "text/html; charset=utf-8", "<html><body><h1>503 Service Unavailable</h1></body></html>"};
    }
    // An unknown user, a missing password and a wrong one get the same answer without a banner.
    // The banned account's banner therefore appears only after the right password.
    if (!account || pw == form.end() || pw->second != kDemoPassword) return rejected("");
    switch (account->kind) {
        case AccountKind::Banned:
            return rejected(
                "This account is suspended until the end of the season. (Sandbox: bob is always turned away.)");
        case AccountKind::TwoStep: {
            // The token stands for everything the next step needs: the user, the Remember Me
            // choice and the number of tries left. The client sends back only the token and the
            // code.
            std::string token = newToken(twoStep_, twoStepOrder_, {user, persistent, kTwoStepAttempts});
            return json({{"success", "partial"},
                         {"responseToken", token},
                         {"banner", std::string("Enter the code from your authenticator app. (Sandbox: ") +
                                        kDemoTwoStepCode + ")"}});
        }
        case AccountKind::Queued: {
            std::string token = newToken(queue_, queueOrder_, {user, persistent, kQueueDelays - 1});
            return json({{"success", "delayed"}, {"eta", 2}, {"queueToken", token}});
        }
        // These kinds are accepted alike; Relog and CrashOnce differ only in the address
        // gameServerFor() hands out. ServiceDown has already returned above.
        case AccountKind::Plays:
        case AccountKind::Relog:
        case AccountKind::CrashOnce:
        case AccountKind::ServiceDown: break;
    }
    return accept(user, persistent);
}

AccountAnswer AccountService::cookieLogin(const std::string& cookie) {
    // The table is keyed by digest, so the cookie presented is hashed before the lookup. Cookies
    // issued without Remember Me are found here too, as long as this object lives.
    auto it = cookies_.find(sha256Hex(cookie));
    if (cookie.empty() || it == cookies_.end()) {
        return rejected("Your saved login has expired. Please enter your password.");
    }
    // No new cookie is issued, so the client goes on using the one it has.
    return json({{"success", "true"}, {"gameserver", gameServerFor(it->second.user)}});
}

AccountAnswer AccountService::twoStep(const std::string& code, const std::string& token) {
    auto it = twoStep_.find(token);
    if (it == twoStep_.end()) return rejected("Your two-step login has expired. Please log in again.");
    // The entry is copied because erasing it invalidates the iterator, and the copy is then
    // carried over to the next token.
    Pending p = it->second;
    twoStep_.erase(it);  // every token answers once
    if (code == kDemoTwoStepCode) return accept(p.user, p.persistent);
    // Starting from 3, the first wrong code leaves 2 and the second leaves 1, each with a new
    // token. The third reaches 0 and ends the login.
    if (--p.remaining <= 0) return rejected("Too many wrong codes. Please log in again.");
    std::string next = newToken(twoStep_, twoStepOrder_, p);
    return json({{"success", "partial"},
                 {"responseToken", next},
                 {"banner", std::string("That code was not right; try again. (Sandbox: ") + kDemoTwoStepCode + ")"}});
}

AccountAnswer AccountService::queueCheck(const std::string& token) {
    auto it = queue_.find(token);
    if (it == queue_.end()) return rejected("Your place in the login queue has expired. Please log in again.");
    Pending p = it->second;
    queue_.erase(it);
    // The first token carries 2. Two checks answer "delayed" and lower it to 1 and then 0, and the
    // third check accepts. With the answer to the password that makes three delays.
    if (p.remaining <= 0) return accept(p.user, p.persistent);
    --p.remaining;
    std::string next = newToken(queue_, queueOrder_, p);
    // The wait goes out once as text and once as a number: the service uses both forms.
    Json eta = p.remaining % 2 == 1 ? Json("1") : Json(1);
    return json({{"success", "delayed"}, {"eta", eta}, {"queueToken", next}});
}

AccountAnswer AccountService::accept(const std::string& user, bool persistent) {
    std::string cookie = randomToken(32);
    std::string digest = sha256Hex(cookie);
    // Only the digest is stored; the cookie itself leaves in the answer and is not kept.
    // cookieOrder_ holds the same digests by age, so beyond the limit the oldest logins are
    // dropped first.
    cookies_[digest] = {user, persistent};
    cookieOrder_.push_back(digest);
    while (cookieOrder_.size() > kMaxCookies) {
        cookies_.erase(cookieOrder_.front());
        cookieOrder_.pop_front();
    }
    // A login without Remember Me changes nothing in the file, so it is not rewritten.
    if (persistent) saveCookies();
    return json({{"success", "true"}, {"cookie", cookie}, {"gameserver", gameServerFor(user)}});
}

std::string AccountService::gameServerFor(const std::string& user) {
    const DemoAccount* account = findAccount(user);
    // Each accepted login counts, by password or by cookie. For CrashOnce the odd launches crash:
    // the first does, the second plays, the third crashes again. The count is not saved, so a
    // restart begins anew.
    std::uint64_t n = ++launches_[user];
    if (account && account->kind == AccountKind::Relog) return std::string(kGameServer) + "?exit=19";
    if (account && account->kind == AccountKind::CrashOnce && n % 2 == 1)
        return std::string(kGameServer) + "?exit=crash";
    return kGameServer;
}

std::string AccountService::newToken(std::unordered_map<std::string, Pending>& table, std::deque<std::string>& order,
                                     Pending p) {
    std::string token = randomToken(24);
    table[token] = std::move(p);
    order.push_back(token);
    // A used token is erased from its table but stays in the order list, and erasing it here again
    // does nothing. The limit thus counts tokens issued: one still unused lapses once 1000 newer
    // ones exist.
    while (order.size() > kMaxPending) {
        table.erase(order.front());
        order.pop_front();
    }
    return token;
}

// Returns a copy made under the lock, which the caller can read while logins go on. The keys are
// digests, not usable cookies.
std::map<std::string, std::string> AccountService::issuedCookies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> out;
    for (const auto& [digest, rec] : cookies_) out[digest] = rec.user;
    return out;
}

void AccountService::loadCookies() {
    if (cookieFile_.empty()) return;
    std::optional<std::string> bytes;
    try {
        bytes = readFileBytes(cookieFile_);
    } catch (const FileSystemError&) {
        return;  // as a damaged file
    }
    if (!bytes) return;
    // With exceptions turned off a syntax error gives a discarded value, which is not an object
    // and ends in the return below.
    Json j = Json::parse(*bytes, nullptr, false);
    if (!j.is_object()) return;  // a damaged file only forgets the remembered logins
    for (const auto& [digest, user] : j.items()) {
        if (!user.is_string() || cookies_.size() >= kMaxCookies) continue;
        // Only persistent cookies are ever saved, so each one read is marked persistent; otherwise
        // the next save would drop it.
        cookies_[digest] = {user.get<std::string>(), true};
        cookieOrder_.push_back(digest);
    }
}

void AccountService::saveCookies() const {
    if (cookieFile_.empty()) return;
    Json j = Json::object();
    // Written in order of age. The ordered JSON type keeps that order when the file is read back,
    // so after a restart the oldest cookie is still the first to go.
    for (const std::string& digest : cookieOrder_) {
        auto it = cookies_.find(digest);
        if (it != cookies_.end() && it->second.persistent) j[digest] = it->second.user;
    }
    // A cookie file that cannot be written loses the cookies of this run only.
    try {
        // Each cookie logs its player in: the file is the sandbox user's alone.
        ReplacementFile out(cookieFile_, {ReplaceOptions::Link::Replace, ReplaceOptions::Mode::OwnerOnly, {}});
        out.write(j.dump(1) + "\n");
        // A failure in these steps does not reach accept(), which still answers the login with its
        // cookie.
        out.commit();
    } catch (const FileSystemError&) {
    }
}

}  // namespace pkv::sandbox
