#include "reports/report_error.hpp"

#include "io/generic_writes.hpp"
#include "reports/color.hpp"
#include "reports/stderr_lock.hpp"
#include "system/io_context.hpp"

namespace kavro {
namespace {

// The text steps stop at the first failed write; colour steps never stop them.
Status writeErrorLine(FileStream& stream, const TerminalMode& mode, ErrorKind kind,
                      std::string_view text) {
    (void)setColor(stream, mode, ColorStep::red);
    (void)setColor(stream, mode, ColorStep::bold);
    if (Status s = writeAll(stream, "error"); s.failed()) {
        return s;
    }
    (void)setColor(stream, mode, ColorStep::reset);
    (void)setColor(stream, mode, ColorStep::dim);
    (void)setColor(stream, mode, ColorStep::bold);
    if (Status s = writeAll(stream, ": "); s.failed()) {
        return s;
    }
    (void)setColor(stream, mode, ColorStep::reset);
    if (!text.empty()) {
        if (Status s = writeAll(stream, text); s.failed()) {
            return s;
        }
    }
    const std::string_view name = errorName(kind);
    if (Status s = writePadded(stream, name, name.size(), Alignment::right, ' '); s.failed()) {
        return s;
    }
    return writeAll(stream, "\n");
}

}  // namespace

void reportError(ErrorKind kind, std::string_view text) {
    const sys::IoCancellationHold hold;
    char buffer[64];
    const StandardErrorAccess access = lockStderr(buffer);
    (void)writeErrorLine(access.stream, access.mode, kind, text);
    unlockStderr();
}

}  // namespace kavro
