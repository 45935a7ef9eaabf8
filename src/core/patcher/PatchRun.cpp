#include "patcher/PatchRun.h"

#include "errors/Error.h"

namespace pkv {

PatcherFactory defaultPatcherFactory() {
    return [](MessageQueue&) -> std::unique_ptr<PatchRun> { throw Error("Patcher not built"); };
}

}  // namespace pkv
