// Start-up of the three programs. Each grows into its full start sequence as the subsystems
// it wires land; for now a program reports that it is not yet able to serve.
#include <cstdio>

#include "boot/gateway_main.h"
#include "boot/keldrun_main.h"
#include "boot/metadata_main.h"

namespace corvane::boot {

namespace {
int not_ready(const char* program) {
  std::fprintf(stderr, "%s: this build cannot serve yet\n", program);
  return 2;
}
}  // namespace

int gateway_main(int, char**) { return not_ready("gateway"); }
int keldrun_main(int, char**) { return not_ready("keldrun"); }
int metadata_main(int, char**) { return not_ready("tollwen"); }

}  // namespace corvane::boot
