/*
 * Turns an error kind into the spelling of its enumerator; the results are string literals, so the
 * returned view stays valid for the whole run.
 */
#include "base/error_kind.hpp"

namespace kavro {

std::string_view errorName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::WriteFailed: return "WriteFailed";
        case ErrorKind::OutOfMemory: return "OutOfMemory";
        case ErrorKind::Unimplemented: return "Unimplemented";
        case ErrorKind::NotOpenForWriting: return "NotOpenForWriting";
        case ErrorKind::SystemResources: return "SystemResources";
        case ErrorKind::AccessDenied: return "AccessDenied";
        case ErrorKind::LockViolation: return "LockViolation";
        case ErrorKind::NoSpaceLeft: return "NoSpaceLeft";
        case ErrorKind::BrokenPipe: return "BrokenPipe";
        case ErrorKind::FileTooBig: return "FileTooBig";
        case ErrorKind::InputOutput: return "InputOutput";
        case ErrorKind::Unexpected: return "Unexpected";
    }
    // Reached only by a value without a case above; running off the end instead would be undefined
    // behaviour.
    return "Unexpected";
}

}  // namespace kavro
