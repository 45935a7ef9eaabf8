// SPDX-License-Identifier: Apache-2.0
#include "platform/Display.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#if !defined(_WIN32) && !defined(__APPLE__)
#include <dlfcn.h>
#include <xcb/xcb.h>
#endif

#include "platform/Platform.h"

namespace pkv {

// Tells whether a window can be seen, how the desktop treats transparent windows and which DPI the
// X resources name. The X questions each open a short-lived XConnection, which uses libxcb
// functions that xcb() loads once; without the library or a display they have no answer. Callers
// reach the compositing answer through desktop(), which returns the real Desktop unless a
// ScopedDesktop has put another in currentDesktop. On Windows and macOS the X parts are left out.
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

// Null stands for the real desktop. The pointer does not own its object, so a replacement must
// outlive the ScopedDesktop that installed it.
std::atomic<const Desktop*> currentDesktop{nullptr};

#if !defined(_WIN32) && !defined(__APPLE__)
// The X client library is loaded, not linked: only a launcher on X11 needs it, and there Qt's own X11
// platform plugin has loaded it already.
struct XcbLibrary {
    // decltype takes each pointer's type from the xcb header without making the program link to
    // the library.
    decltype(&xcb_connect) connect = nullptr;
    decltype(&xcb_connection_has_error) hasError = nullptr;
    decltype(&xcb_disconnect) disconnect = nullptr;
    decltype(&xcb_intern_atom) internAtom = nullptr;
    decltype(&xcb_intern_atom_reply) internAtomReply = nullptr;
    decltype(&xcb_get_selection_owner) selectionOwner = nullptr;
    decltype(&xcb_get_selection_owner_reply) selectionOwnerReply = nullptr;
    decltype(&xcb_get_setup) setup = nullptr;
    decltype(&xcb_setup_roots_iterator) roots = nullptr;
    decltype(&xcb_screen_next) nextScreen = nullptr;
    decltype(&xcb_get_property) property = nullptr;
    decltype(&xcb_get_property_reply) propertyReply = nullptr;
    decltype(&xcb_get_property_value) propertyValue = nullptr;
    decltype(&xcb_get_property_value_length) propertyValueLength = nullptr;

    // One missing symbol makes the whole library count as absent, so code that holds a usable
    // connection need not test single pointers.
    bool loaded() const {
        return connect && hasError && disconnect && internAtom && internAtomReply && selectionOwner &&
               selectionOwnerReply && setup && roots && nextScreen && property && propertyReply && propertyValue &&
               propertyValueLength;
    }
};

// The type of `into` decides the cast. A symbol that is not found leaves null there, which
// loaded() notices.
template <typename Function>
void resolve(void* library, const char* symbol, Function& into) {
    into = reinterpret_cast<Function>(dlsym(library, symbol));
}

const XcbLibrary& xcb() {
    // Initialised once, even when threads arrive together; a failed load is remembered and not
    // tried again.
    static const XcbLibrary library = [] {
        XcbLibrary l;
        // The handle is not closed after a successful load, since the function pointers must stay
        // valid as long as the process runs.
        void* handle = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (!handle) return l;
        resolve(handle, "xcb_connect", l.connect);
        resolve(handle, "xcb_connection_has_error", l.hasError);
        resolve(handle, "xcb_disconnect", l.disconnect);
        resolve(handle, "xcb_intern_atom", l.internAtom);
        resolve(handle, "xcb_intern_atom_reply", l.internAtomReply);
        resolve(handle, "xcb_get_selection_owner", l.selectionOwner);
        resolve(handle, "xcb_get_selection_owner_reply", l.selectionOwnerReply);
        resolve(handle, "xcb_get_setup", l.setup);
        resolve(handle, "xcb_setup_roots_iterator", l.roots);
        resolve(handle, "xcb_screen_next", l.nextScreen);
        resolve(handle, "xcb_get_property", l.property);
        resolve(handle, "xcb_get_property_reply", l.propertyReply);
        resolve(handle, "xcb_get_property_value", l.propertyValue);
        resolve(handle, "xcb_get_property_value_length", l.propertyValueLength);
        return l;
    }();
    return library;
}

// A connection to the display that $DISPLAY names, closed at the end of its scope.
struct XConnection {
    const XcbLibrary& x = xcb();
    int screen = 0;
    // Must stay declared after x and screen: members are initialised in that order, and this one
    // reads the first and writes the second. The null name makes xcb use $DISPLAY.
    xcb_connection_t* connection = x.loaded() ? x.connect(nullptr, &screen) : nullptr;

    XConnection() = default;
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    ~XConnection() {
        // xcb_connect returns an object even when connecting failed, and that one has to be
        // released too; hence usable() asks hasError() as well.
        if (connection) x.disconnect(connection);
    }
    bool usable() const { return connection && !x.hasError(connection); }
};
#endif

}  // namespace

std::optional<int> xftDpiFromResources(const std::string& resources) {
    // As Qt reads it: each line that begins with the name, a colon and a tab, then a whole number with
    // blanks around it; the last such line counts, and only a positive number.
    static const std::string name = "Xft.dpi:\t";
    // The last valid line wins, so each one overwrites this.
    std::optional<long> last;
    std::size_t at = 0;
    while (at < resources.size()) {
        std::size_t end = resources.find('\n', at);
        if (end == std::string::npos) end = resources.size();
        if (resources.compare(at, name.size(), name) == 0) {
            // The name holds no line break, so a match lies within the line and the length cannot
            // fall below zero. For "Xft.dpi:\t96\n" the name takes 9 characters and end is 11,
            // which leaves the 2 characters "96".
            std::string value = resources.substr(at + name.size(), end - at - name.size());
            char* rest = nullptr;
            errno = 0;
            long dpi = std::strtol(value.c_str(), &rest, 10);
            while (rest && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
            // Text after the number, as in "96.5", skips the line and keeps the earlier value.
            // errno catches what overflows a long, and INT_MAX what fits a long but not an int.
            if (rest != value.c_str() && rest && *rest == '\0' && errno == 0 && dpi <= INT_MAX) last = dpi;
        }
        at = end + 1;
    }
    // Checked after the loop, so a final 0 gives no value even when an earlier line said 96.
    if (!last || *last <= 0) return std::nullopt;
    return static_cast<int>(*last);
}

// Reads the RESOURCE_MANAGER text from the root window of the screen that $DISPLAY selects, then
// leaves the parsing to xftDpiFromResources().
std::optional<int> xResourcesDpi() {
#if defined(_WIN32) || defined(__APPLE__)
    return std::nullopt;
#else
    XConnection c;
    if (!c.usable()) return std::nullopt;
    const XcbLibrary& x = c.x;
    xcb_screen_iterator_t screens = x.roots(x.setup(c.connection));
    // Screens can only be reached by stepping from the first; rem drops to 0 when the number lies
    // past the last one.
    for (int i = 0; i < c.screen && screens.rem > 0; ++i) x.nextScreen(&screens);
    if (screens.rem <= 0) return std::nullopt;
    std::string resources;
    // Read in pieces, as long as the server says more follows.
    for (uint32_t offset = 0;;) {
        // Offset and length count units of 4 bytes, so 8192 asks for up to 32768 bytes at a time.
        xcb_get_property_reply_t* reply = x.propertyReply(
            c.connection,
            x.property(c.connection, 0, screens.data->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, offset, 8192),
            nullptr);
        // After a failed request, whatever arrived before it is still parsed.
        if (!reply) break;
        int length = x.propertyValueLength(reply);
        resources.append(static_cast<const char*>(x.propertyValue(reply)), static_cast<std::size_t>(length));
        // A property of another type comes back with no bytes but a non-zero bytes_after; without
        // the length test the loop would never end.
        bool more = reply->bytes_after > 0 && length > 0;
        std::free(reply);
        if (!more) break;
        // Back to 4-byte units: a full piece of 32768 bytes moves the offset by 8192.
        offset += static_cast<uint32_t>(length) / 4;
    }
    return xftDpiFromResources(resources);
#endif
}

std::optional<bool> xCompositingManagerRunning() {
#if defined(_WIN32) || defined(__APPLE__)
    return std::nullopt;
#else
    XConnection c;
    if (!c.usable()) return std::nullopt;
    const XcbLibrary& x = c.x;
    xcb_connection_t* connection = c.connection;
    int screen = c.screen;

    // A compositing manager owns this selection while it runs (the EWMH rule).
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    // The 1 means only if it exists, so asking does not create the name on the server. For screen
    // 0 the name is _NET_WM_CM_S0.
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
    // Names that match neither case above, unknown ones included, end here.
    return Compositing::Full;
}

const Desktop& desktop() {
    const Desktop* d = currentDesktop.load(std::memory_order_acquire);
    return d ? *d : realDesktop();
}

// Keeps the pointer it replaces and puts it back at the end, so nested replacements must end in
// reverse order, as scopes do.
ScopedDesktop::ScopedDesktop(const Desktop& replacement) : previous_(currentDesktop.exchange(&replacement)) {}
ScopedDesktop::~ScopedDesktop() { currentDesktop.store(previous_); }

}  // namespace pkv
