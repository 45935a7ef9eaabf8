// SPDX-License-Identifier: Apache-2.0
#include "savedlogins/LoginStore.h"

#include <algorithm>

namespace pkv {

// Like the other lookups here, this is an exact, case-sensitive scan from the front.
bool SavedLogins::has(const std::string& username) const {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == username; });
}

// Updating in place keeps each name's position, so `selected` stays right, and a name already
// present gains no second entry.
void SavedLogins::set(const std::string& username, std::optional<std::string> cookie) {
    for (auto& p : pairs) {
        if (p.first == username) {
            p.second = std::move(cookie);
            return;
        }
    }
    pairs.emplace_back(username, std::move(cookie));
}

// The found value is wrapped in an outer optional: a name without a cookie gives a set outer value
// holding an empty inner one, so callers test both layers.
std::optional<std::optional<std::string>> SavedLogins::get(const std::string& username) const {
    for (const auto& p : pairs) {
        if (p.first == username) return p.second;
    }
    return std::nullopt;
}

void SavedLogins::remove(const std::string& username) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == username; });
    if (it == pairs.end()) return;
    // The selection keeps naming the same account: none when it was this one, one place up when it
    // came after it.
    auto position = static_cast<int>(it - pairs.begin());
    if (selected == position) {
        selected = -1;
    } else if (selected > position) {
        // With `selected` 2 and position 0 removed, the later entries move up one, so the same
        // account is now at 1.
        --selected;
    }
    pairs.erase(it);
}

void SavedLogins::select(const std::string& username) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].first == username) {
            selected = static_cast<int>(i);
            return;
        }
    }
}

std::vector<std::string> SavedLogins::names() const {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.first);
    return out;
}

}  // namespace pkv
