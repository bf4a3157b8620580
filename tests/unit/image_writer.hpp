// Builds small executable images field by field for the symbol-table tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace kavro::testing {

// Writes little-endian fields into a byte vector of a fixed size.
class ImageWriter {
public:
    explicit ImageWriter(std::size_t size) : bytes(size) {}
    template <typename T>
    void put(std::size_t offset, T value) {
        ASSERT_LE(offset + sizeof value, bytes.size());
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }
    void putText(std::size_t offset, std::string_view text) {
        ASSERT_LE(offset + text.size(), bytes.size());
        std::memcpy(bytes.data() + offset, text.data(), text.size());
    }
    std::vector<std::byte> bytes;
};

}  // namespace kavro::testing
