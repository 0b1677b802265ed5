#pragma once
#include <cstdlib>
#include <cstring>

namespace corvane::engine::testing {

// Stress sizes: short by default, CORVANE_TEST_SIZE=long for the long variant.
inline bool long_run() {
  const char* v = std::getenv("CORVANE_TEST_SIZE");
  return v != nullptr && std::strcmp(v, "long") == 0;
}

}  // namespace corvane::engine::testing
