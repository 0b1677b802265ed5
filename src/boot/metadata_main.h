#pragma once

namespace corvane::boot {

int metadata_main(int argc, char** argv);

}  // namespace corvane::boot
