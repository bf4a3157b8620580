// Processor faults. Until the handler lands, faults keep the system's default.
#include "system/system.hpp"

namespace kavro::sys {

void installFaultHandler() {}
void removeFaultHandler() {}

}  // namespace kavro::sys
