#include "run_sequence.hpp"

#include "banner.hpp"
#include "io/file_stream.hpp"
#include "io/generic_writes.hpp"
#include "process_context.hpp"
#include "time/clock.hpp"
#include "time/duration.hpp"
#include "time/duration_text.hpp"

namespace kavro {
namespace {

// Each of the two texts collects here before its single flush.
constexpr std::size_t kOutputBufferSize = 4096;

}  // namespace

Status runSequence(ProcessContext& context) { return runSequence(context.io); }

Status runSequence(IoContext& io) {
    // The second stream reuses the first one's storage: the first is flushed
    // and never touched again by then.
    char buffer[kOutputBufferSize];

    const Timestamp start = readRealTimeClock(io);
    {
        // A scope of its own: the second stream takes the first one's place
        // in the frame too, which keeps the run's stack shallow.
        FileStream banner = createFileStream(io, io.standardOutput(), buffer);
        if (Status s = writeAll(banner, bannerLine); s.failed()) return s;
        if (Status s = banner.flush(); s.failed()) return s;
    }
    const Timestamp end = readRealTimeClock(io);
    const Duration elapsed = durationBetween(start, end);

    FileStream report = createFileStream(io, io.standardOutput(), buffer);
    if (Status s = writeAll(report, timeReportLabel, elapsed, "\n"); s.failed()) return s;
    return report.flush();
}

}  // namespace kavro
