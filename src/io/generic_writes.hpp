// The writes every output stream offers. Each stops at the first failure and
// gives WriteFailed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "io/output_stream.hpp"

namespace kavro {

enum class Alignment : unsigned char { left, center, right };

struct PadOptions {
    std::optional<std::size_t> width;  // absent: exactly as wide as the text
    Alignment alignment = Alignment::right;
    char fill = ' ';
};

// Bytes that fit are stored here, inline: the usual case costs no call.
Status writeAllSendingOut(OutputStream& stream, std::string_view bytes);
inline Status writeAll(OutputStream& stream, std::string_view bytes) {
    if (bytes.size() <= stream.freeSpace()) {
        stream.store(bytes);
        return Status::success();
    }
    return writeAllSendingOut(stream, bytes);
}
Status writeByte(OutputStream& stream, char byte);
Status writeFill(OutputStream& stream, char byte, std::size_t count);
Status writePadded(OutputStream& stream, std::string_view bytes, std::size_t width,
                   Alignment alignment, char fill);
// `value` in `base` (2 to 36), lower-case letters for digits above 9.
Status printUnsigned(OutputStream& stream, std::uint64_t value, unsigned base,
                     PadOptions options = {});

// The digits of `value` in `base`, most significant first, formed at the end
// of `digits`; gives the view of them.
std::string_view formatUnsigned(std::uint64_t value, unsigned base, char (&digits)[64]);

}  // namespace kavro
