#pragma once

namespace pkv {

class Platform;

// Whether a player could see a window of ours: always on Windows and macOS; elsewhere when an X or
// Wayland display is named and Qt is not told to draw off screen.
bool graphicalDisplayAvailable(const Platform& platform);

}  // namespace pkv
