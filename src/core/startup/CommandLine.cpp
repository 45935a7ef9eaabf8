// SPDX-License-Identifier: Apache-2.0
#include "startup/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "settings/BuildConfig.h"

namespace pkv {
namespace {

// Qt's own options (QGuiApplication, QApplication, the X11 platform), which Qt takes out of the
// arguments itself. Qt accepts each with one dash or two.
constexpr std::array<std::string_view, 12> kQtOptionsWithValue = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
    "display",         "geometry",           "style",         "stylesheet"};
// A match here skips one argument, while a name in the list above also uses up the argument after
// it, so a name in the wrong list shifts the rest of the scan.
constexpr std::array<std::string_view, 6> kQtFlags = {"reverse", "widgetcount", "nograb",
                                                      "dograb",  "sync",        "qmljsdebugger"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A lone "-" and the empty string do not count as options; the size test also keeps arg[0] in
// range.
bool looksLikeOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

// The first deciding argument ends the scan. {"-style", "fusion", "--version"} gives PrintVersion,
// but {"-style", "--version"} gives Start, because "--version" is taken as the style's value.
CommandLineReading readCommandLine(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!looksLikeOption(arg)) continue;
        if (arg == "--version") return {CommandLineAction::PrintVersion, {}};
        if (arg == "--help" || arg == "-h") return {CommandLineAction::PrintHelp, {}};
        std::string_view name(arg);
        // A bare "--" leaves an empty name, which is in neither list and so is refused.
        name.remove_prefix(name.rfind("--", 0) == 0 ? 2 : 1);
        auto eq = name.find('=');
        bool inlineValue = eq != std::string_view::npos;
        // Without "=", eq is npos and substr keeps the whole name; "-style=fusion" is cut to
        // "style".
        name = name.substr(0, eq);
        if (contains(kQtOptionsWithValue, name)) {
            if (!inlineValue) ++i;  // its value, whatever it looks like
            continue;
        }
        if (contains(kQtFlags, name)) continue;
        return {CommandLineAction::Refuse, arg};
    }
    return {};
}

std::string versionLine() { return std::string("pellwick-launcher ") + PKV_VERSION; }

std::string noOptionsLine() {
    return "pellwick-launcher takes no command-line options: start it without any to open the launcher window.";
}

}  // namespace pkv
