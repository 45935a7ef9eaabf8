// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

namespace pkv {

class Platform;

// Whether a player could see a window of ours: always on Windows and macOS; elsewhere when an X or
// Wayland display is named and Qt is not told to draw off screen.
bool graphicalDisplayAvailable(const Platform& platform);

// How the desktop shows a window whose picture has transparent parts.
enum class Compositing {
    // Blended with what lies below, and the pointer passes through fully transparent pixels: Windows,
    // macOS, and Qt's own off-screen and single-window platforms.
    Full,
    // Blended, but the window takes the pointer over its whole rectangle: X11 with a compositing manager,
    // Wayland.
    Blended,
    // Not blended: transparent pixels are painted black, and take the pointer. X11 without a compositing
    // manager.
    None,
};

// The windowing system's answers about the desktop. The process uses the real one; tests install
// their own to play a desktop with or without a compositing manager.
class Desktop {
public:
    virtual ~Desktop() = default;

    // `windowSystem` is the name of Qt's platform plugin in use ("xcb", "wayland", "windows", "cocoa",
    // "offscreen", ...). On X11 the display's compositing-manager selection is asked, each call anew:
    // a manager may start or stop while the launcher runs.
    virtual Compositing compositing(const std::string& windowSystem) const;
};

const Desktop& desktop();

class ScopedDesktop {
public:
    explicit ScopedDesktop(const Desktop& replacement);
    ~ScopedDesktop();
    ScopedDesktop(const ScopedDesktop&) = delete;
    ScopedDesktop& operator=(const ScopedDesktop&) = delete;

private:
    const Desktop* previous_;
};

// Whether a compositing manager owns the X display's `_NET_WM_CM_S<screen>` selection, for the display
// and screen that $DISPLAY names. No value when there is no X client library or no display to ask.
std::optional<bool> xCompositingManagerRunning();

// The desktop's DPI as the X display's resources give it ("Xft.dpi:", which GNOME's and XFCE's scaling
// set, read as Qt's X11 platform reads it), for the display that $DISPLAY names. No value when the
// resources hold none, or when there is no X client library or no display to ask.
std::optional<int> xResourcesDpi();
// The same, from the text of the resources.
std::optional<int> xftDpiFromResources(const std::string& resources);

}  // namespace pkv
