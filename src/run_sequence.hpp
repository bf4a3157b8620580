#pragma once

#include "base/status.hpp"
#include "io/io_context.hpp"

namespace kavro {

struct ProcessContext;

// Writes the banner, then how long formatting and delivering it took. Uses
// only the I/O context; allocates nothing. The first failure ends it.
Status runSequence(ProcessContext& context);
// The same, given the I/O context alone.
Status runSequence(IoContext& io);

}  // namespace kavro
