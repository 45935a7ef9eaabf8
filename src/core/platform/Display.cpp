// SPDX-License-Identifier: Apache-2.0
#include "platform/Display.h"

#include <atomic>
#include <cstdlib>
#include <string>

#if !defined(_WIN32) && !defined(__APPLE__)
#include <dlfcn.h>
#include <xcb/xcb.h>
#endif

#include "platform/Platform.h"

namespace pkv {

bool graphicalDisplayAvailable([[maybe_unused]] const Platform& platform) {
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    auto named = [&](const char* variable) {
        auto value = platform.environment(variable);
        return value && !value->empty();
    };
    if (auto qpa = platform.environment("QT_QPA_PLATFORM")) {
        // These draw where nobody can answer a box.
        if (qpa->rfind("offscreen", 0) == 0 || qpa->rfind("minimal", 0) == 0) return false;
    }
    return named("DISPLAY") || named("WAYLAND_DISPLAY");
#endif
}

namespace {

const Desktop& realDesktop() {
    static const Desktop instance;
    return instance;
}

std::atomic<const Desktop*> currentDesktop{nullptr};

#if !defined(_WIN32) && !defined(__APPLE__)
// The X client library is loaded, not linked: only a launcher on X11 needs it, and there Qt's own X11
// platform plugin has loaded it already.
struct XcbLibrary {
    decltype(&xcb_connect) connect = nullptr;
    decltype(&xcb_connection_has_error) hasError = nullptr;
    decltype(&xcb_disconnect) disconnect = nullptr;
    decltype(&xcb_intern_atom) internAtom = nullptr;
    decltype(&xcb_intern_atom_reply) internAtomReply = nullptr;
    decltype(&xcb_get_selection_owner) selectionOwner = nullptr;
    decltype(&xcb_get_selection_owner_reply) selectionOwnerReply = nullptr;

    bool loaded() const {
        return connect && hasError && disconnect && internAtom && internAtomReply && selectionOwner &&
               selectionOwnerReply;
    }
};

template <typename Function>
void resolve(void* library, const char* symbol, Function& into) {
    into = reinterpret_cast<Function>(dlsym(library, symbol));
}

const XcbLibrary& xcb() {
    static const XcbLibrary library = [] {
        XcbLibrary l;
        void* handle = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (!handle) return l;
        resolve(handle, "xcb_connect", l.connect);
        resolve(handle, "xcb_connection_has_error", l.hasError);
        resolve(handle, "xcb_disconnect", l.disconnect);
        resolve(handle, "xcb_intern_atom", l.internAtom);
        resolve(handle, "xcb_intern_atom_reply", l.internAtomReply);
        resolve(handle, "xcb_get_selection_owner", l.selectionOwner);
        resolve(handle, "xcb_get_selection_owner_reply", l.selectionOwnerReply);
        return l;
    }();
    return library;
}
#endif

}  // namespace

std::optional<bool> xCompositingManagerRunning() {
#if defined(_WIN32) || defined(__APPLE__)
    return std::nullopt;
#else
    const XcbLibrary& x = xcb();
    if (!x.loaded()) return std::nullopt;
    int screen = 0;
    xcb_connection_t* connection = x.connect(nullptr, &screen);
    struct Closer {
        const XcbLibrary& x;
        xcb_connection_t* connection;
        ~Closer() { x.disconnect(connection); }
    } closer{x, connection};
    if (x.hasError(connection)) return std::nullopt;

    // A compositing manager owns this selection while it runs (the EWMH rule).
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom = x.internAtomReply(
        connection, x.internAtom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (!atom) return std::nullopt;
    xcb_atom_t selection = atom->atom;
    std::free(atom);
    // Only if it exists: a name nobody has made is a selection nobody has owned.
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        x.selectionOwnerReply(connection, x.selectionOwner(connection, selection), nullptr);
    if (!owner) return std::nullopt;
    bool owned = owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
#endif
}

Compositing Desktop::compositing(const std::string& windowSystem) const {
    if (windowSystem == "xcb") {
        // When the display cannot be asked, the common case: a desktop with a compositing manager.
        return xCompositingManagerRunning().value_or(true) ? Compositing::Blended : Compositing::None;
    }
    // Every Wayland compositor blends; "wayland", "wayland-egl", ...
    if (windowSystem.rfind("wayland", 0) == 0) return Compositing::Blended;
    return Compositing::Full;
}

const Desktop& desktop() {
    const Desktop* d = currentDesktop.load(std::memory_order_acquire);
    return d ? *d : realDesktop();
}

ScopedDesktop::ScopedDesktop(const Desktop& replacement) : previous_(currentDesktop.exchange(&replacement)) {}
ScopedDesktop::~ScopedDesktop() { currentDesktop.store(previous_); }

}  // namespace pkv
