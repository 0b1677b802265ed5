// Entry point of the gateway program.
#include "boot/gateway_main.h"

int main(int argc, char** argv) { return corvane::boot::gateway_main(argc, argv); }
