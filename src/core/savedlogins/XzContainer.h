// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pkv {

// Unpacks the store file's container: one or more streams one after another, each in the xz format or
// the legacy .lzma format, their outputs joined. Once a stream has been decoded, bytes that do not
// start another valid stream are ignored; a last stream cut short gives the output decoded so far.
// nullopt when the bytes do not start with a valid stream, when a stream needs more than 128 MiB to
// unpack, or when the text would exceed 16 MiB. No bytes unpack to no bytes.
std::optional<std::string> decompress_lzma(std::string_view bytes);

// Packs the text as the store writes it: one xz stream, LZMA2 at preset 0 with the extreme flag, CRC64
// check. Throws Error when the compressor fails.
std::string compressStoreText(std::string_view text);

}  // namespace pkv
