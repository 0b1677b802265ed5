#pragma once
// Stress, crash and simulation tests run short by default; CORVANE_TEST_SIZE=long selects
// the long variant.
#include <cstdlib>
#include <cstring>

namespace corvane::testing {

inline bool long_run() {
  const char* v = std::getenv("CORVANE_TEST_SIZE");
  return v != nullptr && std::strcmp(v, "long") == 0;
}

}  // namespace corvane::testing
