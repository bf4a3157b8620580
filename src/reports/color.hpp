#pragma once

#include <cstdint>
#include <string_view>

#include "io/file_stream.hpp"
#include "reports/terminal_mode.hpp"

namespace kavro {

enum class ColorStep : std::uint8_t { red, bold, dim, reset };

std::string_view escapeSequence(ColorStep step);
// The console text attribute of a step; `reset` gives the saved word.
std::uint16_t consoleAttribute(ColorStep step, std::uint16_t savedAttribute);

// Applies one step. Callers ignore the result: a failed step leaves the
// colour as it was, and the report goes on.
Status setColor(FileStream& stream, const TerminalMode& mode, ColorStep step);

}  // namespace kavro
