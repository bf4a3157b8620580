#include "process_context.hpp"
#include "reports/report_error.hpp"
#include "run_sequence.hpp"

namespace kavro {

std::uint32_t runProcess(const ProcessServices& services) {
    // Start-up: the allocator is ready; then arena, I/O context, environment.
    ProcessContext context{services.allocator, Arena{}, services.io,
                           EnvironmentMap{services.allocator}};
    if (Status copied = context.environment.copyFrom(services.environment); copied.failed()) {
        // The lock and the partial map are already released. The process
        // ends right after the line, without the rest of the exit stage.
        reportError(copied.error(), "failed to parse environment variables: ");
        return kExitFailure;
    }

    const Status ran = runSequence(context);

    // Exit stage, releasing in the reverse order of creation.
    std::uint32_t status = kExitSuccess;
    if (ran.failed()) {
        reportError(ran.error());
        status = kExitFailure;
    }
    context.environment.release();
    context.io.shutdown();
    context.arena.release();
    context.allocator.runEndTest();
    return status;
}

}  // namespace kavro
