// The system layer: the program's own executable file, which the stack
// traces read their symbols from.
#pragma once

#include <cstddef>

namespace kavro::sys {

// The running program's executable file, mapped read-only in whole.
// Allocates nothing and is safe in a fault handler; a run that does not
// fail never calls it.
struct MappedImage {
    const std::byte* bytes;  // nullptr when the file could not be mapped
    std::size_t size;
};
MappedImage mapExecutableImage();
void unmapExecutableImage(MappedImage image);

}  // namespace kavro::sys
