// What the start-up prepares and the exit stage releases, in this order of
// creation: allocator, arena, I/O context, environment map.
#pragma once

#include <cstdint>

#include "base/exit_status.hpp"
#include "io/io_context.hpp"
#include "services/allocator.hpp"
#include "services/arena.hpp"
#include "services/environment_map.hpp"

namespace kavro {

struct ProcessContext {
    Allocator& allocator;
    Arena arena;
    IoContext& io;
    EnvironmentMap environment;
};

// What the platform hands the process for its context.
struct ProcessServices {
    Allocator& allocator;
    IoContext& io;
    EnvironmentSource& environment;
};

// Start-up, run sequence and exit stage; gives the exit status.
std::uint32_t runProcess(const ProcessServices& services);

}  // namespace kavro
