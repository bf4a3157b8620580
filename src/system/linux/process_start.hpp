#pragma once

#include <cstdint>

namespace kavro::sys {

// What the kernel handed the process on its initial stack.
struct ProcessStart {
    long argumentCount;
    const char* const* arguments;
    const char* const* environment;  // ends with nullptr
};

const ProcessStart& linuxProcessStart();

}  // namespace kavro::sys
