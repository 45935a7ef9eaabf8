// SPDX-License-Identifier: Apache-2.0
// The launcher-version information as the version check reads it: the input is the fetched body.
#include <optional>
#include <string>

#include "FuzzTarget.h"
#include "errors/Error.h"
#include "json/JsonText.h"
#include "launcher/LauncherVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::optional<pkv::LauncherUpdate> update;
    try {
        update = pkv::readLauncherUpdate(body, "1.5.9", "https://default.test/download", "https://info.test/");
    } catch (const pkv::Error&) {
        return 0;  // not JSON, or a document of another form: the check's own failures
    }
    if (update) pkv::fuzz::check(pkv::versionCmp(update->published, "1.5.9"), "an update is newer than ours");
    return 0;
}
