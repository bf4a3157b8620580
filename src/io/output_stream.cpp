/*
 * Appends one byte value repeatedly after the pending bytes, without checking free space.
 */
#include "io/output_stream.hpp"

#include <cstring>

namespace kavro {

void OutputStream::storeFill(char byte, std::size_t count) {
    if (count != 0) {
        std::memset(buffer_.data() + used_, byte, count);
        used_ += count;
    }
}

}  // namespace kavro
