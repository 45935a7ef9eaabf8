// SPDX-License-Identifier: Apache-2.0
#include "launcher/PatcherSetup.h"

#include "patcher/Patcher.h"
#include "platform/Platform.h"
#include "settings/Settings.h"

namespace pkv {

// Only the platform entry depends on the platform passed in; the other fields come from the
// settings alone.
PatcherConfig patcherConfig(const Settings& settings, const Platform& platform) {
    PatcherConfig config;
    config.baseDir = settings.PatcherBaseDir;
    config.platform = settings.getPlatform(platform);
    config.mirrorListSources = settings.MirrorListSources;
    config.manifestUrl = settings.PatchManifestUrl;
    config.releaseKeys = settings.ReleaseKeys;
    config.extraCaFile = settings.ExtraCaFile;
    config.userAgent = settings.UserAgent;
    return config;
}

// The lambda captures nothing and calls settings() and platform() whenever it runs, so a patcher
// made for a second attempt is configured afresh.
PatcherFactory defaultPatcherFactory() {
    return [](PatchReports& reports, DigestCheck check) -> std::unique_ptr<PatchRun> {
        return std::make_unique<Patcher>(patcherConfig(settings(), platform()), reports, Patcher::ClientMaker{}, check);
    };
}

}  // namespace pkv
