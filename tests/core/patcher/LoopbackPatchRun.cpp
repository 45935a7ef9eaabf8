// SPDX-License-Identifier: Apache-2.0
#include "LoopbackPatchRun.h"

#include "PatchFixtures.h"
#include "http/Http.h"

namespace pkv::test {

// Ties the fixture's members into one runnable patch setup. The constructor makes the fake
// platform current and derives the configuration from the port and CA file of `web`. Tests then
// fill `mirrors` and `manifest`, and makePatcher publishes the manifest and builds a patcher that
// reports into `reports`.
LoopbackPatchRun::LoopbackPatchRun() : base(outer.path() + "/game"), tmp(outer.path() + "/tmp") {
    scoped.emplace(platform);
    config = loopbackPatcherConfig(platform, base, tmp, web.port(), web.caFile());
}

void LoopbackPatchRun::serveMirrorList(std::vector<std::string> list) {
    mirrors = std::move(list);
    web.handle("/api/mirrors", Response::ok(json::Json(mirrors).dump()));
}

// The manifest is turned into text here, so entries added to `manifest` later are not served until
// the next call.
std::unique_ptr<Patcher> LoopbackPatchRun::makePatcher(double stallSeconds, double connectSeconds) {
    web.handle("/content/patchmanifest.txt", Response::ok(manifest.dump()));
    return std::make_unique<Patcher>(config, reports, [stallSeconds, connectSeconds](http::ClientOptions options) {
        options.stallTimeoutSeconds = stallSeconds;
        options.connectTimeoutSeconds = connectSeconds;
        return http::makeClient(options);
    });
}

std::string LoopbackPatchRun::installed(const std::string& name) const { return readFile(base + "/" + name); }

std::string LoopbackPatchRun::mirrorFailedLine(const std::string& file, const std::string& mirror) {
    return "ManagedFile." + file + " ERROR Mirror " + mirror + " failed integrity checks, removing...";
}

}  // namespace pkv::test
