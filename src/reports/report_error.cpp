/*
 * Writes one styled error line to standard error and drops the outcome. reportError takes the
 * cancellation hold before the stderr lock and keeps it until after the unlock. A failed write
 * returns from writeErrorLine only, so the unlock still runs.
 */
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
    ignoreFailure(setColor(stream, mode, ColorStep::red));
    ignoreFailure(setColor(stream, mode, ColorStep::bold));
    if (Status s = writeAll(stream, "error"); s.failed()) {
        return s;
    }
    // The reset ends the red of the first word and its bold with it, so bold is set again for the
    // colon.
    ignoreFailure(setColor(stream, mode, ColorStep::reset));
    ignoreFailure(setColor(stream, mode, ColorStep::dim));
    ignoreFailure(setColor(stream, mode, ColorStep::bold));
    if (Status s = writeAll(stream, ": "); s.failed()) {
        return s;
    }
    ignoreFailure(setColor(stream, mode, ColorStep::reset));
    return writeAll(stream, text, errorName(kind), "\n");
}

}  // namespace

void reportError(ErrorKind kind, std::string_view text) {
    const sys::IoCancellationHold hold;
    char buffer[64];
    const StandardErrorAccess access = lockStderr(buffer);
    ignoreFailure(writeErrorLine(access.stream, access.mode, kind, text));
    unlockStderr();
}

}  // namespace kavro
