#include "io/file_stream.hpp"

#include <cstring>

#include "base/panic.hpp"

namespace kavro {
namespace {

// A single system write never carries more than this.
constexpr std::size_t kMaxSystemWrite = 0xFFFFFFFFu;

// memmove with a zero length is still undefined on null pointers, which a
// stream over an empty buffer has.
void moveBytes(char* to, const char* from, std::size_t count) {
    if (count > 0) {
        std::memmove(to, from, count);
    }
}

}  // namespace

Result<std::size_t> FileStream::writeOnce(std::string_view bytes) {
    const std::size_t length = bytes.size() < kMaxSystemWrite ? bytes.size() : kMaxSystemWrite;
    for (;;) {
        const SystemWrite result = context_->write(handle_, bytes.data(), length);
        switch (result.outcome) {
            case SystemWrite::Outcome::written:
                // More than was offered would mean bytes lost under a
                // success: no system gives that.
                if (result.count > length) {
                    panic("a system write reported more bytes than it was given");
                }
                return result.count;
            case SystemWrite::Outcome::cancelled: continue;
            case SystemWrite::Outcome::failed:
                lastError_ = result.error;
                return ErrorKind::WriteFailed;
        }
    }
}

Result<std::size_t> FileStream::sendOut(std::span<const std::string_view> pieces,
                                        std::size_t repeat) {
    // Choose the one run this call sends: pending bytes first.
    std::string_view run;
    if (used_ > 0) {
        run = pending();
    } else {
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            if (!pieces[i].empty()) {
                run = pieces[i];
                break;
            }
        }
        if (run.empty() && !pieces.empty() && repeat >= 1) {
            run = pieces.back();
        }
        if (run.empty()) {
            return std::size_t{0};
        }
    }

    const Result<std::size_t> written = writeOnce(run);
    if (written.failed()) {
        return written.error();
    }
    const std::size_t n = written.value();
    if (n < used_) {
        moveBytes(buffer_.data(), buffer_.data() + n, used_ - n);
        used_ -= n;
        return std::size_t{0};
    }
    const std::size_t consumed = n - used_;
    used_ = 0;
    return consumed;
}

[[gnu::cold]] Result<std::size_t> FileStream::copyFromFile(Handle, std::size_t) {
    return ErrorKind::Unimplemented;
}

Status FileStream::flush() {
    const std::string_view nothing;
    while (used_ > 0) {
        const Result<std::size_t> sent = sendOut({&nothing, 1}, 1);
        if (sent.failed()) {
            return sent.error();
        }
    }
    return Status::success();
}

[[gnu::cold]] Status FileStream::makeRoom(std::size_t preserve, std::size_t room) {
    if (preserve > used_) {
        preserve = used_;
    }
    if (room > capacity() - preserve) {
        return ErrorKind::WriteFailed;
    }
    std::size_t head = used_ - preserve;
    std::size_t start = 0;
    while (head > 0) {
        const Result<std::size_t> written = writeOnce({buffer_.data() + start, head});
        if (written.failed()) {
            // Keep what was not sent at the front, in order.
            moveBytes(buffer_.data(), buffer_.data() + start, used_ - start);
            used_ -= start;
            return written.error();
        }
        start += written.value();
        head -= written.value();
    }
    moveBytes(buffer_.data(), buffer_.data() + start, preserve);
    used_ = preserve;
    return Status::success();
}

}  // namespace kavro
