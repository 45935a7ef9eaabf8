// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

namespace pkv {

// On Windows a name can hold a reparse point. Only a name surrogate (a symbolic link, a junction, a
// mount point) names another place and counts as a link; any other kind (a cloud-file placeholder, a
// deduplicated file) holds the file's own data, which reading through the file system supplies.
bool reparseTagIsLink(std::uint32_t tag);

#ifdef _WIN32
// Whether the reparse point at `path` is a link (false when it has none, or cannot be examined).
bool reparsePointIsLink(const std::wstring& path);
// The same for a handle opened with FILE_FLAG_OPEN_REPARSE_POINT.
bool reparsePointIsLink(void* handle);
#endif

}  // namespace pkv
