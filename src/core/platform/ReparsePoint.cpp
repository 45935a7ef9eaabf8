// SPDX-License-Identifier: Apache-2.0
#include "platform/ReparsePoint.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace pkv {

// The name-surrogate bit of a reparse tag (IsReparseTagNameSurrogate).
bool reparseTagIsLink(std::uint32_t tag) { return (tag & 0x20000000U) != 0; }

#ifdef _WIN32

bool reparsePointIsLink(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(path.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    // For an entry with a reparse point, dwReserved0 holds its tag.
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && reparseTagIsLink(data.dwReserved0);
}

bool reparsePointIsLink(void* handle) {
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(static_cast<HANDLE>(handle), FileAttributeTagInfo, &info, sizeof info))
        return false;
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && reparseTagIsLink(info.ReparseTag);
}

#endif

}  // namespace pkv
