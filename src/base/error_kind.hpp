// Every failure in KAVRO is a value of this enumeration; nothing throws.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavro {

// The printed name of each kind is its identifier (see errorName).
enum class ErrorKind : std::uint8_t {
    WriteFailed,
    OutOfMemory,
    Unimplemented,
    NotOpenForWriting,
    SystemResources,
    AccessDenied,
    LockViolation,
    NoSpaceLeft,
    BrokenPipe,
    FileTooBig,
    InputOutput,
    Unexpected,
};

std::string_view errorName(ErrorKind kind);

}  // namespace kavro
