// Arms the memory-ceiling watchdog as the data node does and then idles for up to 60 s.
#include <chrono>
#include <thread>

#include "util/gates.h"
#include "util/logging.h"

int main() {
  corvane::util::init_logging("mem_ceiling_probe");
  corvane::util::spawn_mem_ceiling_watchdog("data-node");
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
