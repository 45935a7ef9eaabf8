// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "patcher/PatchRun.h"
#include "patcher/PatcherConfig.h"

namespace pkv {

class Platform;
class Settings;

// The patcher's configuration from the launcher's settings; the platform's game files are those the
// installation uses now (its 32-bit marker looked at on every call).
PatcherConfig patcherConfig(const Settings& settings, const Platform& platform);

// The real patcher, configured from the settings of the process when each is made.
PatcherFactory defaultPatcherFactory();

}  // namespace pkv
