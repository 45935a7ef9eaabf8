// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pkv {

// Runs task(0) .. task(count - 1) on `workers` threads named namePrefix + "0", namePrefix + "1", ...
// Tasks are taken in index order; outcomes are collected in index order, each awaited only after all
// before it. At the first failure so collected, tasks not yet started never start, running ones are
// left to finish (their outcomes, failures too, are dropped), and once they have ended the failure is
// rethrown. Returns when every task has succeeded.
void runOrdered(std::size_t count, int workers, const std::string& namePrefix,
                const std::function<void(std::size_t)>& task);

}  // namespace pkv
