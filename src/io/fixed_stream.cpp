/*
 * Fills a caller's area that is itself the destination, so stored bytes are never drained to free
 * space. A write that overflows keeps the part that fits and fails, while flush succeeds with
 * nothing to do.
 */
#include "io/fixed_stream.hpp"

namespace kavro {

// Only called when the bytes do not fit: keep what fits, then fail.
[[gnu::cold]] Result<std::size_t> FixedStream::sendOut(std::span<const std::string_view> pieces,
                                                       std::size_t repeat) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        // The last piece goes in `repeat` times, the others once. With 3 bytes free, "ab" and "cd"
        // leave "abc" before the failure.
        const std::size_t times = piece.empty() ? 0 : (i + 1 == pieces.size() ? repeat : 1);
        for (std::size_t t = 0; t < times; ++t) {
            if (piece.size() > freeSpace()) {
                store({piece.data(), freeSpace()});
                return ErrorKind::WriteFailed;
            }
            store(piece);
        }
    }
    return ErrorKind::WriteFailed;
}

[[gnu::cold]] Result<std::size_t> FixedStream::copyFromFile(Handle, std::size_t) {
    return ErrorKind::Unimplemented;
}

[[gnu::cold]] Status FixedStream::flush() { return Status::success(); }

[[gnu::cold]] Status FixedStream::makeRoom(std::size_t, std::size_t) {
    return ErrorKind::WriteFailed;
}

}  // namespace kavro
