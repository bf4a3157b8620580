#include "reports/line_table.hpp"

#include <cstring>

#include "reports/image_fields.hpp"

#if defined(_WIN32)
// The image's first byte, its headers, which MinGW's linker defines.
extern "C" const std::byte __ImageBase[];  // NOLINT(bugprone-reserved-identifier)
#else
// The table's bounds, which the linker script of a program built with one
// defines (image_layout.ld.in); weak, so that a program without them (the
// tests) links and finds no table.
extern "C" {
extern const std::byte kavro_line_table_start[] __attribute__((weak));
extern const std::byte kavro_line_table_end[] __attribute__((weak));
}
#endif

namespace kavro {
namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kFileSize = 4;
constexpr unsigned char kMagic[] = {'K', 'L', 'T', '1'};
// An LEB128 number of 64 bits takes at most 10 bytes.
constexpr std::size_t kMaxNumberBytes = 10;

using image::field;

// Reads LEB128 numbers from [at, end); false once a number runs out.
struct RowReader {
    const std::byte* at;
    const std::byte* end;

    bool next(std::uint64_t& value) {
        value = 0;
        for (std::size_t i = 0; i < kMaxNumberBytes && at < end; ++i) {
            const auto byte = static_cast<std::uint8_t>(*at++);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace

LineTable::LineTable(std::span<const std::byte> table) {
    const std::byte* const bytes = table.data();
    const std::size_t total = table.size();
    if (total < kHeaderSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return;
    }
    const auto functions = field<std::uint32_t>(bytes, 4);
    const auto files = field<std::uint32_t>(bytes, 8);
    const auto rowBytes = field<std::uint32_t>(bytes, 12);
    const auto textBytes = field<std::uint32_t>(bytes, 16);
    // Four 32-bit counts cannot overflow 64 bits here.
    const std::uint64_t filesAt = kHeaderSize + std::uint64_t{functions} * kEntrySize;
    const std::uint64_t rowsAt = filesAt + std::uint64_t{files} * kFileSize;
    const std::uint64_t textAt = rowsAt + rowBytes;
    if (textAt + textBytes > total) {
        return;
    }
    entries_ = bytes + kHeaderSize;
    functions_ = functions;
    files_ = bytes + filesAt;
    fileCount_ = files;
    rows_ = table.subspan(rowsAt, rowBytes);
    text_ = table.subspan(textAt, textBytes);
    base_ = field<std::uint64_t>(bytes, 24);
}

LineTable LineTable::ofImage() {
#if defined(_WIN32)
    // The section that the build adds last (tools/line_table.py), found in
    // the image's own headers, which the system loaded and checked.
    static constexpr char kSection[8] = {'.', 'k', 'v', 'l', 'i', 'n', 'e', 's'};
    constexpr std::size_t kSectionHeaderSize = 40;
    const std::byte* const image = __ImageBase;
    const std::size_t fileHeader = field<std::uint32_t>(image, 0x3C) + 4;  // e_lfanew
    const std::size_t optionalHeader = fileHeader + 20;
    const std::size_t headersSize = field<std::uint32_t>(image, optionalHeader + 60);
    const std::size_t sections = optionalHeader + field<std::uint16_t>(image, fileHeader + 16);
    const std::size_t count = field<std::uint16_t>(image, fileHeader + 2);
    for (std::size_t i = 0; i < count && sections + (i + 1) * kSectionHeaderSize <= headersSize;
         ++i) {
        const std::byte* const header = image + sections + i * kSectionHeaderSize;
        if (std::memcmp(header, kSection, sizeof kSection) == 0) {
            return LineTable({image + field<std::uint32_t>(header, 12),  // VirtualAddress
                              field<std::uint32_t>(header, 8)});         // VirtualSize
        }
    }
    return {};
#else
    if (kavro_line_table_start == nullptr || kavro_line_table_end == nullptr ||
        +kavro_line_table_end < +kavro_line_table_start) {
        return {};
    }
    return LineTable({kavro_line_table_start, kavro_line_table_end});
#endif
}

LineTable::Entry LineTable::entry(std::size_t index) const {
    const std::byte* const at = entries_ + index * kEntrySize;
    return {base_ + field<std::uint32_t>(at, 0), field<std::uint32_t>(at, 4),
            field<std::uint32_t>(at, 8), field<std::uint32_t>(at, 12)};
}

std::string_view LineTable::text(std::uint64_t offset) const {
    if (offset >= text_.size()) {
        return {};
    }
    const auto* const begin = reinterpret_cast<const char*>(text_.data() + offset);
    const std::size_t room = text_.size() - offset;
    const void* const end = std::memchr(begin, 0, room);
    return end == nullptr ? std::string_view{}
                          : std::string_view(begin, static_cast<const char*>(end) - begin);
}

std::size_t LineTable::indexContaining(std::uint64_t address) const {
    // The last function that starts at or below `address` (entries are
    // sorted by start; in a damaged table this finds some function or none).
    std::size_t low = 0;
    std::size_t high = functions_;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (entry(middle).start <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) {
        return functions_;
    }
    const Entry found = entry(low - 1);
    return address - found.start < found.size ? low - 1 : functions_;
}

std::optional<LineTable::Function> LineTable::functionContaining(std::uint64_t address) const {
    const std::size_t index = indexContaining(address);
    if (index == functions_) {
        return std::nullopt;
    }
    const Entry found = entry(index);
    const std::string_view name = text(found.name);
    if (name.empty()) {
        return std::nullopt;
    }
    return Function{name, found.start};
}

std::optional<LineTable::Function> LineTable::functionNamed(std::string_view name) const {
    for (std::size_t i = 0; i < functions_; ++i) {
        const Entry candidate = entry(i);
        if (text(candidate.name) == name) {
            return Function{text(candidate.name), candidate.start};
        }
    }
    return std::nullopt;
}

std::optional<LineTable::Place> LineTable::placeOf(std::uint64_t address) const {
    const std::size_t index = indexContaining(address);
    if (index == functions_) {
        return std::nullopt;
    }
    const Entry found = entry(index);
    const std::uint64_t end = index + 1 < functions_ ? entry(index + 1).firstRow : rows_.size();
    if (found.firstRow > end || end > rows_.size()) {
        return std::nullopt;
    }
    RowReader rows{rows_.data() + found.firstRow, rows_.data() + end};
    std::uint64_t rowAddress = found.start;
    std::uint64_t line = 0;
    std::uint64_t file = 0;
    std::optional<Place> place;
    std::uint64_t step = 0;
    std::uint64_t change = 0;
    // Each row takes at least two bytes, so the rows of one function end.
    while (rows.next(step) && rows.next(change)) {
        rowAddress += step;
        if (rowAddress > address) {
            break;
        }
        const std::uint64_t zigzag = change >> 1;
        line += (zigzag >> 1) ^ (0 - (zigzag & 1));  // modulo 2^64, as written
        if ((change & 1) != 0 && !rows.next(file)) {
            break;
        }
        place.reset();
        if (line != 0 && line <= UINT32_MAX && file < fileCount_) {
            const std::string_view name = text(field<std::uint32_t>(files_, file * kFileSize));
            if (!name.empty()) {
                place = Place{name, static_cast<std::uint32_t>(line)};
            }
        }
    }
    return place;
}

}  // namespace kavro
