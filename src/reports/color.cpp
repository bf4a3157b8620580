/*
 * Turns a colour step into escape bytes in the stream or an attribute set on the console, as the
 * terminal mode selects. Escape bytes keep their place among the buffered text, while an attribute
 * takes effect outside the stream.
 */
#include "reports/color.hpp"

#include "io/generic_writes.hpp"

namespace kavro {

std::string_view escapeSequence(ColorStep step) {
    switch (step) {
        case ColorStep::red: return "\x1b[31m";
        case ColorStep::bold: return "\x1b[1m";
        case ColorStep::dim: return "\x1b[2m";
        case ColorStep::reset: return "\x1b[0m";
    }
    // Reached only with a value outside the four enumerators.
    return "\x1b[0m";
}

std::uint16_t consoleAttribute(ColorStep step, std::uint16_t savedAttribute) {
    switch (step) {
        case ColorStep::red: return 0x0004;   // red foreground
        case ColorStep::bold: return 0x000F;  // bright white
        case ColorStep::dim: return 0x0008;   // intensity alone: dark grey
        case ColorStep::reset: return savedAttribute;
    }
    return savedAttribute;
}

Status setColor(FileStream& stream, const TerminalMode& mode, ColorStep step) {
    switch (mode.kind) {
        case TerminalMode::Kind::plain: return Status::success();
        case TerminalMode::Kind::escapeSequences: return writeAll(stream, escapeSequence(step));
        case TerminalMode::Kind::consoleAttributes:
            // Text already written must show in the colour it was written in.
            if (Status s = stream.flush(); s.failed()) {
                // The attribute stays unchanged here, since unsent text would otherwise take the
                // new colour.
                return s;
            }
            (void)mode.console->setTextAttribute(mode.handle,
                                                 consoleAttribute(step, mode.savedAttribute));
            // Success means the flush worked; the console call's own result is dropped.
            return Status::success();
    }
    return Status::success();
}

}  // namespace kavro
