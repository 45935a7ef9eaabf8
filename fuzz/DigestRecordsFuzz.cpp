// SPDX-License-Identifier: Apache-2.0
// The digest records file as a patch run reads it back: whatever the bytes, reading gives records or
// none, and records read are written back to the same bytes.
#include <string>

#include "FuzzTarget.h"
#include "patcher/DigestRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto records = pkv::DigestRecords::decode(bytes);
    if (records) pkv::fuzz::check(pkv::DigestRecords::encode(*records) == bytes, "records round-trip");
    return 0;
}
