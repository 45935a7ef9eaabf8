// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

#include "messages/MessageQueue.h"
#include "updater/SparkleLibrary.h"

namespace pkv {

class Platform;
class Settings;
class Updater;

// Process initialisation, before the log directory is touched: loads WinSparkle where the OS name is
// "win32" and returns nothing elsewhere. Throws Error when the library cannot be loaded.
std::shared_ptr<const SparkleLibrary> loadSelfUpdateLibrary(const Settings& settings, const Platform& platform,
                                                            const std::string& libraryName = kSparkleLibraryName);

// Start-up, right after the window is built: makes the process's one Updater and starts the update
// check. Does nothing when no library was loaded. The hook lives until the process ends.
Updater* initialiseSelfUpdate(std::shared_ptr<const SparkleLibrary> sparkle, MessageQueue& launcherToGui,
                              const Settings& settings);

}  // namespace pkv
