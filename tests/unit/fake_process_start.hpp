// A made-up initial stack as the Linux kernel lays one out for a new
// process: argc, argv, envp and the auxiliary vector, with the environment's
// strings back to back. sys::captureProcessStart reads it as it reads the
// kernel's; it keeps pointers into it, so it must outlive the process (a
// death test's child).
#pragma once

#include <elf.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::testing {

using AuxiliaryPair = std::pair<std::uintptr_t, std::uintptr_t>;

class FakeProcessStart {
public:
    // `environment`: the entries' text, each ended by a NUL; `auxiliary`: the
    // pairs before AT_NULL.
    FakeProcessStart(std::string_view environment, std::initializer_list<AuxiliaryPair> auxiliary)
        : text_(environment) {
        words_ = {1, address(kProgram)};
        words_.push_back(0);
        for (std::size_t at = 0; at < text_.size(); at = text_.find('\0', at) + 1) {
            words_.push_back(address(text_.data() + at));
        }
        words_.push_back(0);
        for (const auto& [type, value] : auxiliary) {
            words_.push_back(type);
            words_.push_back(value);
        }
        words_.push_back(AT_NULL);
        words_.push_back(0);
    }

    const void* stack() const { return words_.data(); }

private:
    static std::uintptr_t address(const char* text) {
        return reinterpret_cast<std::uintptr_t>(text);
    }

    static constexpr char kProgram[] = "kavro";
    std::string_view text_;
    std::vector<std::uintptr_t> words_;
};

}  // namespace kavro::testing
