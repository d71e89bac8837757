// The longest input scripts/fuzz.sh gives a target (its -max_len): a seed
// past it is cut on load and never reaches what lies behind the cut, so
// every seed program holds its seeds to it.
#pragma once

#include <cstddef>

inline constexpr size_t kFuzzInputCap = 20480;
