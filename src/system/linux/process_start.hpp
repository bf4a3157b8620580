#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::sys {

// What the kernel handed the process on its initial stack.
struct ProcessStart {
    long argumentCount;
    const char* const* arguments;
    const char* const* environment;     // ends with nullptr
    const char* const* environmentEnd;  // that nullptr
    std::size_t pageSize;               // AT_PAGESZ of the auxiliary vector; 0 where none came
    const std::byte* randomBytes;       // AT_RANDOM's 16 bytes; nullptr where none came
};

const ProcessStart& linuxProcessStart();

}  // namespace kavro::sys
