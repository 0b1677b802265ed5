// Entry point of the metadata program.
#include "boot/metadata_main.h"

int main(int argc, char** argv) { return corvane::boot::metadata_main(argc, argv); }
