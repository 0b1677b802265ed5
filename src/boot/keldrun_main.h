#pragma once

namespace corvane::boot {

int keldrun_main(int argc, char** argv);

}  // namespace corvane::boot
