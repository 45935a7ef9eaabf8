// SPDX-License-Identifier: Apache-2.0
#include "patcher/PatchRun.h"

#include "patcher/Patcher.h"

namespace pkv {

PatcherFactory defaultPatcherFactory() {
    return [](MessageQueue& output, DigestCheck check) -> std::unique_ptr<PatchRun> {
        return std::make_unique<Patcher>(output, Patcher::ClientMaker{}, check);
    };
}

}  // namespace pkv
