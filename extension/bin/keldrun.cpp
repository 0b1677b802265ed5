// Entry point of the keldrun program.
#include "boot/keldrun_main.h"

int main(int argc, char** argv) { return corvane::boot::keldrun_main(argc, argv); }
