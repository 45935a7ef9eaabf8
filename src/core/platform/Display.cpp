#include "platform/Display.h"

#include <string>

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

}  // namespace pkv
