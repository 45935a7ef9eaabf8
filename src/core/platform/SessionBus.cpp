#include "platform/SessionBus.h"

#include <atomic>
#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace pkv {
namespace {

std::atomic<bool> addressSetHere{false};
std::atomic<bool> addressWasEmpty{false};

#if !defined(_WIN32) && !defined(__APPLE__)
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
#endif

}  // namespace

bool sessionBusFound() {
#if defined(_WIN32) || defined(__APPLE__)
    return false;
#else
    std::string address = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    if (!address.empty()) return address != kNoSessionBusAddress;
    // Where libdbus and GLib look next, before they fall back to autolaunch.
    std::string runtimeDir = environmentValue("XDG_RUNTIME_DIR");
    if (runtimeDir.empty()) return false;
    struct stat st {};
    return ::stat((runtimeDir + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
#endif
}

bool preventSessionBusAutolaunch() {
#if defined(_WIN32) || defined(__APPLE__)
    return false;
#else
    const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An address that is not ours is the player's; ours or one that fails already needs nothing.
    if (sessionBusFound() || (given && *given)) return false;
    bool wasEmpty = given != nullptr;
    if (::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, 1) != 0) return false;
    addressWasEmpty = wasEmpty;
    addressSetHere = true;
    return true;
#endif
}

void restoreGivenSessionBusAddress(Environment& env) {
    if (!addressSetHere) return;
    if (addressWasEmpty) {
        setVariable(env, "DBUS_SESSION_BUS_ADDRESS", "");
    } else {
        removeVariable(env, "DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace pkv
