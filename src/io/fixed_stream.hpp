// An output stream whose buffer is the destination itself: what is written
// stays there, and the caller reads the first used() bytes.
#pragma once

#include "io/output_stream.hpp"

namespace kavro {

class FixedStream final : public OutputStream {
public:
    explicit FixedStream(std::span<char> area) : OutputStream(area) {}

    Result<std::size_t> sendOut(std::span<const std::string_view> pieces,
                                std::size_t repeat) override;
    Result<std::size_t> copyFromFile(Handle source, std::size_t limit) override;
    Status flush() override;
    Status makeRoom(std::size_t preserve, std::size_t room) override;

    std::string_view written() const { return pending(); }
};

}  // namespace kavro
