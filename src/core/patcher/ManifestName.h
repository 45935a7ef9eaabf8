#pragma once

#include <optional>
#include <string>

namespace pkv {

// Why a manifest file name would lead outside the installation (absolute, a drive on Windows, a ".."
// segment, a NUL byte that would cut the path short), or no value for a name that stays inside.
// "\" counts as a separator on Windows, where the OS treats it as one.
std::optional<std::string> refusedNameReason(const std::string& name, bool windows);

}  // namespace pkv
