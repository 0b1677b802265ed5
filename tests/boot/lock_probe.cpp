// Takes the data-directory lock of argv[1] and holds it until killed; on failure prints
// "Error: <message>" and exits 1, as the data node does.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "boot/data_dir_lock.h"
#include "util/logging.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  corvane::util::init_logging("lock_probe");
  auto lock = corvane::boot::lock_data_dir(argv[1]);
  if (!lock.ok()) {
    std::fprintf(stderr, "Error: %s\n", std::string(lock.status().message()).c_str());
    return 1;
  }
  for (;;) ::pause();
}
