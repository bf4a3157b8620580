// The one error line on standard error: "error: " and the error's name, in
// colour where standard error shows colour.
#pragma once

#include <string_view>

#include "base/error_kind.hpp"

namespace kavro {

// `text` stands between ": " and the name. No failure reaches the caller: if
// standard error is closed or broken, the line is simply lost.
void reportError(ErrorKind kind, std::string_view text = {});

}  // namespace kavro
