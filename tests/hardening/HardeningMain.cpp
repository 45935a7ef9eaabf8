// SPDX-License-Identifier: Apache-2.0
// GoogleTest's main, except when the program is started as a child of one of the crash-safety tests.
#include <gtest/gtest.h>

#include <cstring>

#include "ChildProcess.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--patch-child") == 0) return pkv::test::patchChild(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--store-child") == 0) return pkv::test::storeChild(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
