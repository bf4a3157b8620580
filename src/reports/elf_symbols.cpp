/*
 * Finds the symbol table's section header in an ELF64 image and answers lookups by address or by
 * name from its entries. The constructor checks the headers first and sets the three members
 * together as its last step, so any earlier return leaves the table empty. Both lookups scan the
 * entries in order through functionAt, which decodes one entry and rejects what is not a defined
 * function with a terminated name. Members and returned names point into the image, which must
 * outlive them.
 */
#include "reports/elf_symbols.hpp"

#include <cstring>

#include "reports/image_fields.hpp"

namespace kavro {
namespace {

// Field offsets of the ELF64 structures (the System V gABI).
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::size_t kSymbolSize = 24;
constexpr std::uint32_t kSectionSymbolTable = 2;  // SHT_SYMTAB
constexpr std::uint8_t kSymbolFunction = 2;       // STT_FUNC
constexpr std::uint16_t kSectionUndefined = 0;    // SHN_UNDEF

using image::field;
using image::fits;

}  // namespace

ElfSymbolTable::ElfSymbolTable(std::span<const std::byte> image) {
    const std::byte* const bytes = image.data();
    const std::size_t total = image.size();
    static constexpr unsigned char kIdent[] = {0x7F, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* LSB */};
    if (total < kHeaderSize || std::memcmp(bytes, kIdent, sizeof kIdent) != 0) {
        return;
    }
    const auto sectionTable = field<std::uint64_t>(bytes, 0x28);     // e_shoff
    const auto entrySize = field<std::uint16_t>(bytes, 0x3A);        // e_shentsize
    std::uint64_t sectionCount = field<std::uint16_t>(bytes, 0x3C);  // e_shnum
    // Room for one header is checked first, since the count may have to be read from section 0
    // just below.
    if (sectionTable == 0 || entrySize != kSectionHeaderSize ||
        !fits(sectionTable, kSectionHeaderSize, total)) {
        return;
    }
    if (sectionCount == 0) {
        // Past 0xff00 sections the count moves to section 0's sh_size.
        sectionCount = field<std::uint64_t>(bytes, sectionTable + 0x20);
    }
    // The division bounds the count, so the multiplication after it cannot wrap: an image of 6400
    // bytes allows at most 100 headers.
    if (sectionCount > total / kSectionHeaderSize ||
        !fits(sectionTable, sectionCount * kSectionHeaderSize, total)) {
        return;
    }
    auto section = [&](std::uint64_t index) {
        return bytes + sectionTable + index * kSectionHeaderSize;
    };
    for (std::uint64_t i = 0; i < sectionCount; ++i) {
        const std::byte* const header = section(i);
        if (field<std::uint32_t>(header, 0x04) != kSectionSymbolTable) {  // sh_type
            continue;
        }
        const auto offset = field<std::uint64_t>(header, 0x18);  // sh_offset
        const auto size = field<std::uint64_t>(header, 0x20);    // sh_size
        const auto link = field<std::uint32_t>(header, 0x28);    // sh_link: its strings
        if (field<std::uint64_t>(header, 0x38) != kSymbolSize || !fits(offset, size, total) ||
            link >= sectionCount) {
            return;
        }
        const std::byte* const strings = section(link);
        const auto stringsOffset = field<std::uint64_t>(strings, 0x18);
        const auto stringsSize = field<std::uint64_t>(strings, 0x20);
        if (!fits(stringsOffset, stringsSize, total)) {
            return;
        }
        entries_ = bytes + offset;
        // Rounds down, so a partial entry at the end is ignored: 100 bytes give 4 entries.
        count_ = size / kSymbolSize;
        names_ = image.subspan(stringsOffset, stringsSize);
        return;  // a file has one .symtab
    }
}

// `index` must be below count_; it is not checked here, and an empty table has a null entries_.
std::optional<ElfSymbolTable::Symbol> ElfSymbolTable::functionAt(std::size_t index) const {
    const std::byte* const entry = entries_ + index * kSymbolSize;
    // The low four bits hold the type, the high four the binding: 0x12, a global function, gives
    // 2.
    const auto type = static_cast<std::uint8_t>(field<std::uint8_t>(entry, 4) & 0xF);  // st_info
    if (type != kSymbolFunction || field<std::uint16_t>(entry, 6) == kSectionUndefined) {
        return std::nullopt;
    }
    const auto nameOffset = field<std::uint32_t>(entry, 0);
    if (nameOffset >= names_.size()) {
        return std::nullopt;
    }
    const auto* const start = reinterpret_cast<const char*>(names_.data()) + nameOffset;
    const void* const end = std::memchr(start, '\0', names_.size() - nameOffset);
    if (end == nullptr) {
        return std::nullopt;  // a name must end inside its table
    }
    return Symbol{{start, static_cast<std::size_t>(static_cast<const char*>(end) - start)},
                  field<std::uint64_t>(entry, 8),
                  field<std::uint64_t>(entry, 16)};
}

std::optional<ElfSymbolTable::Symbol> ElfSymbolTable::functionContaining(
    std::uint64_t address) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const std::optional<Symbol> symbol = functionAt(i);
        // The subtraction cannot wrap after the first comparison, whereas address + size could.
        // With start 0x1000 and size 0x20, 0x101F matches and 0x1020 does not; size 0 never
        // matches.
        if (symbol && address >= symbol->address && address - symbol->address < symbol->size) {
            return symbol;
        }
    }
    return std::nullopt;
}

std::optional<ElfSymbolTable::Symbol> ElfSymbolTable::functionNamed(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const std::optional<Symbol> symbol = functionAt(i);
        // The first match in table order wins, as static functions of different source files may
        // share a name.
        if (symbol && symbol->name == name) {
            return symbol;
        }
    }
    return std::nullopt;
}

}  // namespace kavro
