// SPDX-License-Identifier: Apache-2.0
#include "updater/SelfUpdate.h"

#include "platform/Platform.h"
#include "settings/Settings.h"
#include "updater/Updater.h"

namespace pkv {

// A null result is how other systems opt out of self-update: initialiseSelfUpdate passes it on as
// a null Updater, so callers need no platform test of their own.
std::shared_ptr<const SparkleLibrary> loadSelfUpdateLibrary(const Settings& s, const Platform& p,
                                                            const std::string& libraryName) {
    if (!p.isWindows()) return nullptr;
    return loadSparkleLibrary(sparkleLibraryLocation(s, libraryName));
}

Updater* initialiseSelfUpdate(std::shared_ptr<const SparkleLibrary> sparkle, MessageQueue& launcherToGui,
                              const Settings& s) {
    if (!sparkle) return nullptr;
    // Never destroyed: WinSparkle may call back until its clean-up at exit.
    auto* updater = new Updater(launcherToGui, std::move(sparkle), s);
    // The constructor has already configured and initialised WinSparkle, which has to happen
    // before a check.
    updater->checkForUpdates();
    return updater;
}

}  // namespace pkv
