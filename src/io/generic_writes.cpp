/*
 * Builds whole writes, fills, padding and number text on two stream operations: store, for bytes
 * that fit the free space, and sendOut, for when they do not. The loops here count what sendOut
 * consumed and go round again until all is stored or sent, or a failure comes back. Numbers are
 * formed as text first, then padded like other bytes.
 */
#include "io/generic_writes.hpp"

namespace kavro {

[[gnu::cold]] Status writeAllSendingOut(OutputStream& stream, std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const std::string_view rest{bytes.data() + taken, bytes.size() - taken};
        if (rest.size() <= stream.freeSpace()) {
            stream.store(rest);
            return Status::success();
        }
        // A stream may spend this call on its pending bytes and consume none of `rest`. Zero is
        // therefore progress, and the next round checks the free space again.
        const Result<std::size_t> consumed = stream.sendOut({&rest, 1}, 1);
        if (consumed.failed()) {
            return consumed.error();
        }
        taken += consumed.value();
    }
    return Status::success();
}

Status writeByte(OutputStream& stream, char byte) {
    const std::string_view one{&byte, 1};
    while (stream.freeSpace() == 0) {
        const Result<std::size_t> consumed = stream.sendOut({&one, 1}, 1);
        if (consumed.failed()) {
            return consumed.error();
        }
        // The byte has already gone out, so storing it as well would write it twice.
        if (consumed.value() > 0) {
            return Status::success();
        }
    }
    stream.store(one);
    return Status::success();
}

Status writeFill(OutputStream& stream, char byte, std::size_t count) {
    const std::string_view one{&byte, 1};
    while (count > 0) {
        if (count <= stream.freeSpace()) {
            stream.storeFill(byte, count);
            return Status::success();
        }
        // FileStream sends at most one fill byte a call: 10 bytes into an empty 8-byte buffer take
        // two such sends, then 8 are stored.
        const Result<std::size_t> consumed = stream.sendOut({&one, 1}, count);
        if (consumed.failed()) {
            return consumed.error();
        }
        // Clamped so that the unsigned count cannot wrap below zero.
        count -= consumed.value() < count ? consumed.value() : count;
    }
    return Status::success();
}

Status writePadded(OutputStream& stream, std::string_view bytes, std::size_t width,
                   Alignment alignment, char fill) {
    // Text wider than the field is written whole, never cut.
    if (width <= bytes.size()) {
        return writeAll(stream, bytes);
    }
    const std::size_t padding = width - bytes.size();
    std::size_t before = 0;
    switch (alignment) {
        case Alignment::left: before = 0; break;
        // An odd space goes after the text: "abc" in width 8 gets 2 before and 3 after.
        case Alignment::center: before = padding / 2; break;
        case Alignment::right: before = padding; break;
    }
    if (Status s = writeFill(stream, fill, before); s.failed()) {
        return s;
    }
    if (Status s = writeAll(stream, bytes); s.failed()) {
        return s;
    }
    return writeFill(stream, fill, padding - before);
}

namespace {

// "00" to "99": base-10 digits leave two at a time.
constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

// Digits are laid from the end of the array backwards, and 64 places hold even a full base-2
// value. The view points into `digits`, so it is valid only as long as that array.
std::string_view formatUnsigned(std::uint64_t value, NumberBase numberBase, char (&digits)[64]) {
    const unsigned base = numberBase.value();
    char* const end = digits + sizeof digits;
    char* p = end;
    if (base == 10) {
        while (value >= 100) {
            // For 1234 the pair index is 68, giving "34"; the 12 left over is written below.
            const unsigned pair = static_cast<unsigned>(value % 100) * 2;
            value /= 100;
            *--p = kDigitPairs[pair + 1];
            *--p = kDigitPairs[pair];
        }
        if (value >= 10) {
            const unsigned pair = static_cast<unsigned>(value) * 2;
            *--p = kDigitPairs[pair + 1];
            *--p = kDigitPairs[pair];
        } else {
            *--p = static_cast<char>('0' + value);
        }
    } else {
        // Tested after the first digit, so that zero still prints as "0".
        do {
            const unsigned digit = static_cast<unsigned>(value % base);
            value /= base;
            *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
        } while (value != 0);
    }
    return {p, static_cast<std::size_t>(end - p)};
}

Status printUnsigned(OutputStream& stream, std::uint64_t value, NumberBase base,
                     PadOptions options) {
    char digits[64];
    const std::string_view text = formatUnsigned(value, base, digits);
    const std::size_t width = options.width ? *options.width : text.size();
    return writePadded(stream, text, width, options.alignment, options.fill);
}

}  // namespace kavro
