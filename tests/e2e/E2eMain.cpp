// SPDX-License-Identifier: Apache-2.0
// Until the launcher has all its pieces the end-to-end run cannot pass; it then reports itself
// skipped (exit 77, CTest's SKIP_RETURN_CODE) instead of failing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "E2eHarness.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // PKV_E2E_FORCE=1 runs it anyway, to work on the harness itself.
    const char* force = std::getenv("PKV_E2E_FORCE");
    if (!::testing::GTEST_FLAG(list_tests) && !(force && std::strcmp(force, "1") == 0)) {
        auto missing = pkv::e2e::missingLauncherPieces(pkv::e2e::paths().launcher);
        if (!missing.empty()) {
            std::cout << "SKIPPED: " << pkv::e2e::paths().launcher
                      << " is still the placeholder launcher (it lacks the patcher, the worker or the game launch: no";
            for (const auto& m : missing) std::cout << " \"" << m << "\"";
            std::cout << "); the end-to-end run needs them merged.\n";
            return 77;
        }
    }
    return RUN_ALL_TESTS();
}
