#pragma once

namespace corvane::boot {

int gateway_main(int argc, char** argv);

}  // namespace corvane::boot
