// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/Error.h"

namespace pkv::json {

// JSON values keep the order of object members as they were read or set.
using Json = nlohmann::ordered_json;

// Bytes that are not a JSON text (bad encoding, bad syntax, trailing garbage).
class JsonError : public Error {
public:
    using Error::Error;
};

// The JSON text's bytes as UTF-8: a leading UTF-8 byte-order mark is dropped, and UTF-16 and UTF-32
// (either byte order, with or without a byte-order mark) are recognised from the first bytes as the
// JSON standard describes. Throws JsonError when the bytes are not valid in the detected encoding.
std::string decodeJsonText(std::string_view bytes);

// The deepest nesting of arrays and objects a JSON text may have; every document the launcher reads
// has fewer than five levels.
inline constexpr int kMaxJsonDepth = 256;

// Parses a whole JSON text from its bytes (any of the encodings above). White space may surround the
// value; anything else may not; nesting deeper than kMaxJsonDepth is refused. Throws JsonError.
Json parseJsonBytes(std::string_view bytes);

// The member of an object by its key, or null when the object has none.
inline const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace pkv::json
