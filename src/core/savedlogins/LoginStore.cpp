// SPDX-License-Identifier: Apache-2.0
#include "savedlogins/LoginStore.h"

#include <iostream>

#include "platform/SecretStore.h"
#include "savedlogins/SavedLoginStore.h"
#include "settings/Settings.h"

namespace pkv {
namespace {

// The starting value of USE_SECRET_STORE, reported once when the store is initialised, before the run
// log exists: whether the secret-store facility could be loaded, not whether the system offers a store.
bool secretStoreFacility() {
    static const bool loaded = [] {
        bool facility = secretStoreFacilityLoaded();
        std::cout << "USE_SECRET_STORE = " << (facility ? "true" : "false") << std::endl;
        return facility;
    }();
    return loaded;
}

}  // namespace

void initialiseLoginStore() { secretStoreFacility(); }

LoginStore& loginStore() {
    // Never destroyed: the secret store's thread may still be waiting on the system when the process ends.
    static SavedLoginStore* store = new SavedLoginStore(SavedLoginStore::Options{
        settings().UsernameStore, secretStoreFacility() ? systemSecretStore() : nullptr, nullptr, nullptr});
    return *store;
}

}  // namespace pkv
