// A buffered byte stream over a buffer that its caller owns. Bytes collect in
// the buffer and reach the stream's sink only when they do not fit or when the
// caller flushes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/status.hpp"
#include "io/handle.hpp"

namespace kavro {

class OutputStream {
public:
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // The stream kind's operations, in this slot order. The design gives
    // every output stream these four, in this order, whether or not this
    // program calls them (it never copies from a file nor makes room).

    // Sends pending bytes and/or bytes of the pieces on; the last piece counts
    // `repeat` times. Gives how many of the pieces' bytes were consumed
    // (pending bytes sent are not counted). Called only when the bytes at
    // hand do not fit the free space, and by flush with one empty piece.
    virtual Result<std::size_t> sendOut(std::span<const std::string_view> pieces,
                                        std::size_t repeat) = 0;
    // Copies from a file into the stream; KAVRO never does.
    virtual Result<std::size_t> copyFromFile(Handle source, std::size_t limit) = 0;
    virtual Status flush() = 0;
    // Makes at least `room` bytes free while keeping the last `preserve`
    // pending bytes.
    virtual Status makeRoom(std::size_t preserve, std::size_t room) = 0;

    std::size_t used() const { return used_; }
    std::size_t capacity() const { return buffer_.size(); }
    std::size_t freeSpace() const { return buffer_.size() - used_; }
    std::string_view pending() const { return {buffer_.data(), used_}; }

    // Buffer primitives for the generic writes; callers check the room first.
    void store(std::string_view bytes) {
        if (!bytes.empty()) {
            __builtin_memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
        }
    }
    void storeFill(char byte, std::size_t count) {
        if (count != 0) {
            __builtin_memset(buffer_.data() + used_, byte, count);
            used_ += count;
        }
    }

protected:
    explicit OutputStream(std::span<char> buffer) : buffer_(buffer) {}
    ~OutputStream() = default;

    std::span<char> buffer_;
    std::size_t used_ = 0;
};

}  // namespace kavro
