// SPDX-License-Identifier: Apache-2.0
// The .users reader: the bytes as a store file (xz or .lzma container, then the JSON shapes), and the
// same bytes as an already unpacked text. Whatever record comes out must survive the next save and
// load unchanged.
#include <sstream>
#include <string_view>

#include "FuzzTarget.h"
#include "savedlogins/SavedLoginsDecoder.h"
#include "savedlogins/XzContainer.h"

namespace {

void roundTrip(const pkv::SavedLogins& record) {
    std::ostringstream ignored;
    std::string packed = pkv::compressStoreText(pkv::encodeSavedLogins(record));
    auto unpacked = pkv::decompress_lzma(packed);
    pkv::fuzz::check(unpacked.has_value(), "the store's own file unpacks");
    pkv::fuzz::check(pkv::SavedLoginsDecoder(ignored).decode(*unpacked) == record, "a saved record reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::ostringstream ignored;
    pkv::SavedLoginsDecoder decoder(ignored);
    if (auto text = pkv::decompress_lzma(bytes)) roundTrip(decoder.decode(*text));
    roundTrip(decoder.decode(bytes));
    return 0;
}
