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
// A base for digits, 2 to 36, fixed where the program is compiled: any
// other base does not compile, so printing has no failure of its own for it.
class NumberBase {
public:
    consteval NumberBase(unsigned base) : value_(base) {  // NOLINT: implicit by design
        if (base < 2 || base > 36) {
            baseOutsideTwoToThirtySix();
        }
    }
    constexpr unsigned value() const { return value_; }

private:
    // Never defined: a call of it cannot be evaluated at compile time.
    static void baseOutsideTwoToThirtySix();
    unsigned value_;
};

// `value` in `base`, lower-case letters for digits above 9.
Status printUnsigned(OutputStream& stream, std::uint64_t value, NumberBase base,
                     PadOptions options = {});

// A number as a piece of writeAll below.
struct UnsignedPiece {
    std::uint64_t value;
    NumberBase base;
    PadOptions options;
};
constexpr UnsignedPiece decimal(std::uint64_t value, PadOptions options = {}) {
    return {value, 10, options};
}
constexpr UnsignedPiece hexadecimal(std::uint64_t value, PadOptions options = {}) {
    return {value, 16, options};
}

// The pieces that writeAll takes; a higher layer adds its own types with an
// overload of writePiece in namespace kavro (found by argument lookup).
inline Status writePiece(OutputStream& stream, std::string_view bytes) {
    return writeAll(stream, bytes);
}
inline Status writePiece(OutputStream& stream, char byte) { return writeByte(stream, byte); }
inline Status writePiece(OutputStream& stream, const UnsignedPiece& number) {
    return printUnsigned(stream, number.value, number.base, number.options);
}

// A run of writes, piece after piece, that stops at the first failure and
// gives it: writeAll(out, "#", decimal(index), " at 0x", hexadecimal(address)).
template <typename... Pieces>
requires(sizeof...(Pieces) >= 2) Status writeAll(OutputStream& stream, const Pieces&... pieces) {
    Status status;
    (void)((status = writePiece(stream, pieces)).ok() && ...);
    return status;
}

// The digits of `value` in `base`, most significant first, formed at the end
// of `digits`; gives the view of them.
std::string_view formatUnsigned(std::uint64_t value, NumberBase base, char (&digits)[64]);

}  // namespace kavro
