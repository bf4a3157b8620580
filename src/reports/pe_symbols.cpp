/*
 * Finds functions by address or by exact name in the COFF symbol table of a PE image held in
 * memory. The constructor checks the headers front to back and sets the members only after the
 * last check, so a rejected image leaves the table empty. Both lookups step through the entries
 * with nextEntry, let functionAt filter and decode each one, and have withExtent work out the size
 * with a further scan. Returned names point into the image's bytes, which must outlive them.
 */
#include "reports/pe_symbols.hpp"

#include <cstring>

#include "reports/image_fields.hpp"

namespace kavro {
namespace {

// Sizes and field offsets of the PE/COFF structures (Microsoft's PE format
// documentation).
constexpr std::size_t kDosHeaderSize = 0x40;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 18;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint16_t kTypeFunction = 0x20;  // DTYPE_FUNCTION in the complex-type bits
constexpr std::uint8_t kClassExternal = 2;
constexpr std::uint8_t kClassStatic = 3;
constexpr std::uint32_t kSectionCode = 0x20;
constexpr std::uint32_t kSectionExecute = 0x20000000;

using image::field;
using image::fits;

}  // namespace

PeSymbolTable::PeSymbolTable(std::span<const std::byte> image) {
    const std::byte* const bytes = image.data();
    const std::size_t total = image.size();
    if (total < kDosHeaderSize || field<char>(bytes, 0) != 'M' || field<char>(bytes, 1) != 'Z') {
        return;
    }
    // The four bytes at 0x3C end exactly at 0x40, so the size check above covers this read.
    const auto peHeader = field<std::uint32_t>(bytes, 0x3C);  // e_lfanew
    if (!fits(peHeader, 4 + kFileHeaderSize, total) ||
        std::memcmp(bytes + peHeader, "PE\0\0", 4) != 0) {
        return;
    }
    const std::uint64_t fileHeader = peHeader + 4;
    const auto sectionCount = field<std::uint16_t>(bytes, fileHeader + 2);
    const auto symbolTable = field<std::uint32_t>(bytes, fileHeader + 8);
    const auto symbolCount = field<std::uint32_t>(bytes, fileHeader + 12);
    const auto optionalSize = field<std::uint16_t>(bytes, fileHeader + 16);
    const std::uint64_t optionalHeader = fileHeader + kFileHeaderSize;
    // The smallest size let through, 32 bytes, covers both image base reads below: 28 + 4 for PE32
    // and 24 + 8 for PE32+.
    if (optionalSize < 32 || !fits(optionalHeader, optionalSize, total)) {
        return;
    }
    std::uint64_t imageBase = 0;
    switch (field<std::uint16_t>(bytes, optionalHeader)) {
        case kMagicPe32: imageBase = field<std::uint32_t>(bytes, optionalHeader + 28); break;
        case kMagicPe32Plus: imageBase = field<std::uint64_t>(bytes, optionalHeader + 24); break;
        default: return;
    }
    const std::uint64_t sections = optionalHeader + optionalSize;
    if (!fits(sections, std::uint64_t{sectionCount} * kSectionHeaderSize, total)) {
        return;
    }
    // Widened before multiplying: a 32-bit count times 18 could wrap to a small number and pass
    // the bounds check.
    const std::uint64_t symbolBytes = std::uint64_t{symbolCount} * kSymbolSize;
    if (symbolTable == 0 || symbolCount == 0 || !fits(symbolTable, symbolBytes, total)) {
        return;
    }
    // The string table follows the symbols; its first word is its size,
    // that word included.
    const std::uint64_t strings = symbolTable + symbolBytes;
    if (!fits(strings, 4, total)) {
        return;
    }
    const auto stringsSize = field<std::uint32_t>(bytes, strings);
    if (stringsSize < 4 || !fits(strings, stringsSize, total)) {
        return;
    }
    entries_ = bytes + symbolTable;
    count_ = symbolCount;
    names_ = image.subspan(strings, stringsSize);
    sections_ = bytes + sections;
    sectionCount_ = sectionCount;
    imageBase_ = imageBase;
}

// Byte 17 of an entry counts the auxiliary records behind it: entry 5 with 2 of them leads to 8.
// The result is at least index + 1, so scans end, but a damaged count can carry it past count_.
// Callers must test it against count_ before reading there.
std::size_t PeSymbolTable::nextEntry(std::size_t index) const {
    const auto auxiliaryRecords = field<std::uint8_t>(entries_ + index * kSymbolSize, 17);
    return index + 1 + auxiliaryRecords;
}

// Precondition: index is below count_, which is not checked here. An entry that fails a test gives
// no value, and the scans pass over it.
std::optional<PeSymbolTable::Function> PeSymbolTable::functionAt(std::size_t index) const {
    const std::byte* const entry = entries_ + index * kSymbolSize;
    const auto section = field<std::int16_t>(entry, 12);  // 1-based; 0 and below: none
    const auto type = field<std::uint16_t>(entry, 14);
    const auto storageClass = field<std::uint8_t>(entry, 16);
    // The test for section < 1 comes first, so a negative section number is never cast to an
    // unsigned one. The mask keeps the derived-type bits alone: types 0x20 and 0x24 both pass,
    // 0x30 does not.
    if (section < 1 || static_cast<std::size_t>(section) > sectionCount_ ||
        (type & 0xF0) != kTypeFunction ||
        (storageClass != kClassExternal && storageClass != kClassStatic)) {
        return std::nullopt;
    }
    const std::byte* const header = sections_ + (section - 1) * kSectionHeaderSize;
    const auto characteristics = field<std::uint32_t>(header, 36);
    // Either flag is enough; a section need not carry both.
    if ((characteristics & (kSectionCode | kSectionExecute)) == 0) {
        return std::nullopt;
    }
    std::string_view name;
    // Four zero bytes at the front mark a long name, whose string table offset is in the next
    // four.
    if (field<std::uint32_t>(entry, 0) != 0) {
        // Up to 8 bytes in the entry itself, NUL-padded.
        const auto* const text = reinterpret_cast<const char*>(entry);
        std::size_t length = 0;
        while (length < 8 && text[length] != '\0') {
            ++length;
        }
        name = {text, length};
    } else {
        // An offset into the string table, which counts its size word.
        const auto offset = field<std::uint32_t>(entry, 4);
        // Offsets 0 to 3 would point into the size word. The upper bound also keeps the length
        // given to memchr from wrapping.
        if (offset < 4 || offset >= names_.size()) {
            return std::nullopt;
        }
        const auto* const start = reinterpret_cast<const char*>(names_.data()) + offset;
        const void* const end = std::memchr(start, '\0', names_.size() - offset);
        if (end == nullptr) {
            return std::nullopt;  // a name must end inside its table
        }
        name = {start, static_cast<std::size_t>(static_cast<const char*>(end) - start)};
    }
    if (name.empty()) {
        return std::nullopt;
    }
    const std::uint64_t sectionStart = imageBase_ + field<std::uint32_t>(header, 12);
    // A linker may leave the virtual size 0; then the file size stands in.
    std::uint64_t sectionSize = field<std::uint32_t>(header, 8);
    if (sectionSize == 0) {
        sectionSize = field<std::uint32_t>(header, 16);
    }
    return Function{name, sectionStart + field<std::uint32_t>(entry, 8),
                    sectionStart + sectionSize};
}

// The nearest higher function start becomes the end, or the section's end if none is nearer. For a
// function at 0x1000 in a section ending at 0x2000, with others at 0x1100 and 0x1040, the end
// drops to 0x1100, then to 0x1040, and the size is 0x40. Functions at the same address do not
// shorten one another.
PeSymbolTable::Symbol PeSymbolTable::withExtent(const Function& function) const {
    std::uint64_t end = function.sectionEnd;
    for (std::size_t i = 0; i < count_; i = nextEntry(i)) {
        const std::optional<Function> other = functionAt(i);
        if (other && other->address > function.address && other->address < end) {
            end = other->address;
        }
    }
    // An entry's value can place it at or past its section's end; the size is then 0 instead of a
    // wrapped difference.
    const std::uint64_t size = end > function.address ? end - function.address : 0;
    return Symbol{function.name, function.address, size};
}

std::optional<PeSymbolTable::Symbol> PeSymbolTable::functionContaining(
    std::uint64_t address) const {
    // The function that starts last at or below the address; at one address
    // the first in the table.
    std::optional<Function> best;
    for (std::size_t i = 0; i < count_; i = nextEntry(i)) {
        const std::optional<Function> function = functionAt(i);
        if (function && function->address <= address &&
            (!best || function->address > best->address)) {
            best = function;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    const Symbol symbol = withExtent(*best);
    // The nearest start below may belong to a function that ends before the address, for example
    // in an earlier section. The subtraction cannot wrap, as the scan took only starts at or below
    // the address, and a function of size 0 never matches.
    if (address - symbol.address >= symbol.size) {
        return std::nullopt;
    }
    return symbol;
}

std::optional<PeSymbolTable::Symbol> PeSymbolTable::functionNamed(std::string_view name) const {
    // Names need not be unique, since static functions count too; the first match in table order
    // wins.
    for (std::size_t i = 0; i < count_; i = nextEntry(i)) {
        const std::optional<Function> function = functionAt(i);
        if (function && function->name == name) {
            return withExtent(*function);
        }
    }
    return std::nullopt;
}

}  // namespace kavro
