// SPDX-License-Identifier: Apache-2.0
#include "patcher/PatchRun.h"

#include "patcher/Patcher.h"

namespace pkv {

// Hands out a factory whose every call builds a new Patcher, passing an empty ClientMaker.
PatcherFactory defaultPatcherFactory() {
    return [](PatchReports& reports, DigestCheck check) -> std::unique_ptr<PatchRun> {
        return std::make_unique<Patcher>(reports, Patcher::ClientMaker{}, check);
    };
}

}  // namespace pkv
