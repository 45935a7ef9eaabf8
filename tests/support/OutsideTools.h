// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pkv::test {

// Why a test cannot run without `program` (naming the Debian package that has it); none when the
// program is on PATH.
std::optional<std::string> missingTool(const std::string& program, const std::string& package);

}  // namespace pkv::test

// Skips the test (or the fixture's tests, in SetUp) where an outside tool it runs is not installed: a
// system with only the build's packages runs the rest.
#define PKV_SKIP_WITHOUT_TOOL(program, package) \
    if (auto pkvMissingTool = ::pkv::test::missingTool(program, package)) GTEST_SKIP() << *pkvMissingTool
