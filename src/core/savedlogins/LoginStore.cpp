#include "savedlogins/LoginStore.h"

namespace pkv {
namespace {

// Until the file store lands: keeps accounts in memory for the run.
class MemoryStore : public LoginStore {
public:
    SavedLogins get_saved_logins() override { return logins_; }
    std::optional<std::string> get_cookie_for_login(const std::string& u) override {
        auto v = logins_.get(u);
        return v ? *v : std::nullopt;
    }
    bool save_login(const std::string& u, const std::string& c) override {
        logins_.set(u, c);
        return true;
    }
    bool remove_login(const std::string& u) override {
        logins_.remove(u);
        return true;
    }
    void select_login(const std::string& u) override { logins_.select(u); }

private:
    SavedLogins logins_;
};

}  // namespace

LoginStore& loginStore() {
    static MemoryStore store;
    return store;
}

}  // namespace pkv
