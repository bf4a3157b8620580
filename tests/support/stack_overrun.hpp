// A buffer overrun in a frame that the stack protector guards, for the probes
// (support/probe_failures.hpp, e2e/line_probe.cpp): the guard's report must
// name the function whose buffer was overrun.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/process.hpp"

namespace kavro::probes {

// Writes past the end of a buffer in its frame up to the guard, which the
// compiler places after the buffer (with or without padding between), and
// over the guard's first byte. The return address above stays whole, so the
// trace goes on to the callers. Through a volatile pointer: the compiler
// must not see the overrun.
__attribute__((noinline)) inline void overrunAStackBuffer() {
    char buffer[16];
    volatile char* volatile cursor = buffer;
    for (std::size_t at = sizeof buffer; at < sizeof buffer + 64; ++at) {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(cursor + at);
        const bool guard =
            address % sizeof(std::uintptr_t) == 0 &&
            *reinterpret_cast<const volatile std::uintptr_t*>(address) == __stack_chk_guard;
        cursor[at] = 'A';
        if (guard) {
            break;
        }
    }
}  // probe: stack smashing

}  // namespace kavro::probes
