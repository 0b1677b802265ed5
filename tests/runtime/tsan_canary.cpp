// Built only with CORVANE_TSAN_CANARY=ON: two threads write one plain integer without any
// synchronisation. ThreadSanitizer must report it; the test itself always passes.
#include <thread>

#include <gtest/gtest.h>

namespace {

int shared_counter = 0;

TEST(TsanCanary, UnsynchronisedWritesAreReported) {
  std::thread a([] {
    for (int i = 0; i < 1000; ++i) ++shared_counter;
  });
  std::thread b([] {
    for (int i = 0; i < 1000; ++i) ++shared_counter;
  });
  a.join();
  b.join();
  SUCCEED();
}

}  // namespace
