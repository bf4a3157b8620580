#include "runtime/failure_stop.hpp"

#include <string_view>

#include "system/system.hpp"

namespace kavro {
namespace {

constinit unsigned stopsBegun = 0;

void writeRecursiveStopLine() {
    // The report itself may be what broke, so bypass the stream and the lock.
    constexpr std::string_view line = "aborting due to recursive panic\n";
    IoContext& io = sys::systemIoContext();
    (void)io.write(io.standardError(), line.data(), line.size());
}

}  // namespace

bool beginFailureStop() {
    const unsigned stop = __atomic_add_fetch(&stopsBegun, 1, __ATOMIC_SEQ_CST);
    if (stop == 2) {
        writeRecursiveStopLine();
    }
    return stop == 1;
}

[[noreturn]] void endFailureStop() { sys::exitProcess(3); }

}  // namespace kavro
