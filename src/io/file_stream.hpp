// An output stream that sends its bytes to a system handle, at the handle's
// current position (the end, for a file opened for appending).
#pragma once

#include <optional>

#include "io/io_context.hpp"
#include "io/output_stream.hpp"

namespace kavro {

class FileStream final : public OutputStream {
public:
    FileStream(IoContext& context, Handle handle, std::span<char> buffer)
        : OutputStream(buffer), context_(&context), handle_(handle) {}

    Result<std::size_t> sendOut(std::span<const std::string_view> pieces,
                                std::size_t repeat) override;
    Result<std::size_t> copyFromFile(Handle source, std::size_t limit) override;
    Status flush() override;
    Status makeRoom(std::size_t preserve, std::size_t room) override;

    // The underlying kind of the last failed system write; only recorded.
    std::optional<ErrorKind> lastError() const { return lastError_; }
    void forgetError() { lastError_.reset(); }

    // Swaps in another buffer with nothing pending (the standard-error stream
    // borrows its buffer from whoever holds the lock).
    void lendBuffer(std::span<char> buffer) {
        buffer_ = buffer;
        used_ = 0;
    }

private:
    // One system write of `bytes`; a cancelled write is issued again. A count
    // larger than the request is an internal error and ends the process.
    Result<std::size_t> writeOnce(std::string_view bytes);

    IoContext* context_;
    Handle handle_;
    std::optional<ErrorKind> lastError_;
};

inline FileStream createFileStream(IoContext& context, Handle handle, std::span<char> buffer) {
    return FileStream(context, handle, buffer);
}

}  // namespace kavro
