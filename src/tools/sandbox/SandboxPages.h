// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace pkv::sandbox {

// A whole HTML page with the title also as its heading; the body is HTML already.
std::string page(const std::string& title, const std::string& body);

}  // namespace pkv::sandbox
