// Between the fault handler and the stack walk: the CONTEXT record that the
// system handed the vectored exception handler for the fault being reported.
#pragma once

#include "system/nt/nt_api.hpp"

namespace kavro::sys {

// The record of the latest fault that the handler reports, or nullptr. It
// stays valid while the report runs: the report never returns to the
// dispatcher whose stack holds it. Another thread's fault may replace it, so
// a reader checks that its registers are the ones it was given.
const nt_abi::Context* reportedFaultContext();

}  // namespace kavro::sys
