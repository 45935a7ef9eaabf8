// SPDX-License-Identifier: Apache-2.0
// Every JSON document the launcher reads from others, nested far deeper than any real one: refused as
// invalid by every reader, where copying or printing it would otherwise overflow the stack.
#include <gtest/gtest.h>

#include <sstream>

#include "json/JsonText.h"
#include "launcher/AccountAnswer.h"
#include "patcher/PatchDocuments.h"
#include "savedlogins/SavedLoginsDecoder.h"

namespace pkv {
namespace {

std::string nested(int depth, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(DeepJson, EveryReaderRefusesDocumentsNestedDeeperThanTheLimit) {
    const int deep = 200000;  // 400 kB of brackets
    EXPECT_THROW(json::parseJsonBytes(nested(deep)), json::JsonError);
    EXPECT_THROW(readMirrorList(nested(deep), "https://web.test/api/mirrors"), json::JsonError);

    http::PostResult answer;
    answer.status = 200;
    answer.body = R"({"success": "delayed", "queueToken": )" + nested(deep) + "}";
    EXPECT_EQ(readAccountAnswer(answer, "web.test").kind, AccountAnswer::Kind::Unreadable);

    std::ostringstream out;
    EXPECT_EQ(SavedLoginsDecoder(out).decode("[3, 0, " + nested(deep) + "]"), SavedLogins{});

    // Real documents are far from the limit.
    EXPECT_NO_THROW(json::parseJsonBytes(nested(json::kMaxJsonDepth)));
    EXPECT_THROW(json::parseJsonBytes(nested(json::kMaxJsonDepth + 2)), json::JsonError);
    EXPECT_NO_THROW(json::parseJsonBytes(R"({"a": {"only": ["linux"], "patches": {"d": {"filename": "f"}}}})"));
}

}  // namespace
}  // namespace pkv
