#include "patcher/PatchRun.h"

#include "patcher/Patcher.h"

namespace pkv {

PatcherFactory defaultPatcherFactory() {
    return [](MessageQueue& output) -> std::unique_ptr<PatchRun> { return std::make_unique<Patcher>(output); };
}

}  // namespace pkv
