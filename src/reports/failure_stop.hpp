// The one counter behind every internal-error stop and processor-fault
// report, so that a failure inside a report is caught instead of looping.
#pragma once

namespace kavro {

// Counts a stop. True for the first in the process: the caller writes its
// report, then calls endFailureStop. For the second (a failure inside that
// report) this writes "aborting due to recursive panic" itself; for any later
// one, nothing. Either way the caller then calls endFailureStop.
bool beginFailureStop();

// Ends the process with status 3.
[[noreturn]] void endFailureStop();

}  // namespace kavro
