// How a caller lets a piece of work run in parts side by side.
#pragma once

#include <cstdint>
#include <functional>

namespace wup {

// Runs part(i) for every i in [0, parts), in any order and side by side; returns when all are
// done.
using ParallelParts = std::function<void(int32_t parts, const std::function<void(int32_t)>& part)>;

}  // namespace wup
