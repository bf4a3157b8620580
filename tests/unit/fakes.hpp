// Test doubles for the seams of the program: the I/O context, the console,
// the environment and the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "io/io_context.hpp"
#include "services/allocator.hpp"
#include "services/environment_source.hpp"
#include "system/console.hpp"

namespace kavro::testing {

// Each double implements one interface of the program and holds both the script a test sets and
// the record it reads afterwards. Replies come from plain fields, from queues that give up one
// entry per call and fall back to a default once empty, or from constructor arguments. Calls leave
// their trace in counters, logs and captured bytes, which the test compares once the code under
// test has run. The environment and the allocator also fail the running test themselves when a
// lock or a block is misused. None of this state is guarded against use from several threads.
inline constexpr Handle kStdout{1};
inline constexpr Handle kStderr{2};

// Records every system write and answers with scripted outcomes; a write with
// no script left takes every byte.
class FakeIoContext final : public IoContext {
public:
    struct Write {
        Handle handle;
        std::string bytes;  // what was offered
    };

    // A scripted answer: take at most `limit` bytes, be cancelled, or fail;
    // `overstate` bytes more than were taken is a sink that lies.
    struct Answer {
        // The defaults together mean "take every byte and report it truthfully"; write() relies on
        // this when the queue is empty.
        SystemWrite::Outcome outcome = SystemWrite::Outcome::written;
        std::size_t limit = SIZE_MAX;
        ErrorKind error = ErrorKind::Unexpected;
        std::size_t overstate = 0;

        static Answer take(std::size_t limit) { return {SystemWrite::Outcome::written, limit}; }
        static Answer cancel() { return {SystemWrite::Outcome::cancelled}; }
        // The 0 only fills the place before `error`: a failed answer returns before the limit is
        // read.
        static Answer fail(ErrorKind error) { return {SystemWrite::Outcome::failed, 0, error}; }
        // claimMore(2) on a write of 5 bytes delivers all 5 and reports 7.
        static Answer claimMore(std::size_t extra) {
            return {SystemWrite::Outcome::written, SIZE_MAX, ErrorKind::Unexpected, extra};
        }
    };

    Result<Timestamp> readRealTimeClock() override {
        ++clockReads;
        if (clock.empty()) {
            return Timestamp{0};
        }
        // A copy, because pop_front() destroys the element that front() refers to.
        const Result<Timestamp> next = clock.front();
        clock.pop_front();
        return next;
    }

    SystemWrite write(Handle handle, const char* bytes, std::size_t length) override {
        // Recorded before the answer is chosen, so cancelled and failed writes appear here too,
        // though they add nothing to `delivered`.
        writes.push_back({handle, std::string(bytes, length)});
        Answer answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        switch (answer.outcome) {
            case SystemWrite::Outcome::cancelled: return SystemWrite::cancelled();
            case SystemWrite::Outcome::failed: return SystemWrite::failed(answer.error);
            case SystemWrite::Outcome::written: break;
        }
        // With 10 bytes offered and a limit of 4, 4 are delivered and 4 reported; a caller that
        // retries adds a second entry holding the rest.
        const std::size_t taken = length < answer.limit ? length : answer.limit;
        delivered[handle.value] += std::string(bytes, taken);
        return SystemWrite::written(taken + answer.overstate);
    }

    Handle standardOutput() override { return kStdout; }
    Handle standardError() override { return kStderr; }
    void shutdown() override { ++shutdowns; }

    // Counts calls, not bytes, whatever their outcome was.
    std::size_t writesTo(Handle handle) const {
        std::size_t count = 0;
        for (const Write& w : writes) {
            count += w.handle == handle ? 1 : 0;
        }
        return count;
    }
    // Indexing creates an empty string for a handle that has received nothing, so this cannot be
    // const.
    std::string& output(Handle handle) { return delivered[handle.value]; }

    std::deque<Result<Timestamp>> clock;  // a failed reading stands for a failed clock
    std::deque<Answer> answers;
    std::vector<Write> writes;
    std::map<std::intptr_t, std::string> delivered;
    int clockReads = 0;
    int shutdowns = 0;
};

// A console that answers as configured and logs every request.
class FakeConsole final : public Console {
public:
    ConsoleReply getOutputMode(Handle, std::uint32_t& mode) override {
        log.push_back("getOutputMode");
        // Filled in whatever the reply is, so a caller that ignores a failure still sees
        // `outputMode`.
        mode = outputMode;
        return getModeReply;
    }
    ConsoleReply setOutputMode(Handle, std::uint32_t mode) override {
        log.push_back("setOutputMode");
        // Only a successful change is kept, and a later getOutputMode then returns it.
        if (setModeReply == ConsoleReply::success) {
            outputMode = mode;
        }
        return setModeReply;
    }
    ConsoleReply getScreenBufferAttribute(Handle, std::uint16_t& attribute) override {
        log.push_back("getScreenBufferAttribute");
        attribute = screenAttribute;
        return screenReply;
    }
    ConsoleReply setTextAttribute(Handle, std::uint16_t attribute) override {
        log.push_back("setTextAttribute");
        attributes.push_back(attribute);
        // The attribute is already logged when the hook runs. An empty std::function would throw
        // if called.
        if (onSetAttribute) {
            onSetAttribute();
        }
        return ConsoleReply::success;
    }
    NonConsoleKind describeNonConsole(Handle) override {
        log.push_back("describeNonConsole");
        NonConsoleKind what;
        what.kind = nonConsoleKind;
        // A name longer than the field is cut to fit. copy() adds no terminating NUL, so the
        // length stored below marks the end.
        const std::size_t n =
            pipeName.size() < sizeof what.pipeName ? pipeName.size() : sizeof what.pipeName;
        pipeName.copy(what.pipeName, n);
        what.pipeNameLength = static_cast<std::uint16_t>(n);
        return what;
    }

    ConsoleReply getModeReply = ConsoleReply::invalidHandle;
    ConsoleReply setModeReply = ConsoleReply::failure;
    ConsoleReply screenReply = ConsoleReply::failure;
    std::uint32_t outputMode = 0;
    std::uint16_t screenAttribute = 0x0007;
    NonConsoleKind::Kind nonConsoleKind = NonConsoleKind::Kind::other;
    std::string pipeName;
    std::vector<std::string> log;
    std::vector<std::uint16_t> attributes;
    std::function<void()> onSetAttribute;
};

// An environment given as "NAME=VALUE" texts.
class FakeEnvironment final : public EnvironmentSource {
public:
    explicit FakeEnvironment(std::vector<std::string> entries = {})
        : entries_(std::move(entries)) {}

    // A held lock stands for one whose holder is the caller: taking it again
    // would wait for ever.
    void lock() override {
        if (held) {
            ADD_FAILURE() << "the environment lock was taken again by its holder";
            return;
        }
        ++locks;
        held = true;
    }
    void unlock() override { held = false; }
    bool tryLock() override {
        ++tryLocks;
        if (held) {
            return false;
        }
        // A successful try also counts in `locks`; a refused one counts in `tryLocks` alone.
        lock();
        return true;
    }
    void rewind() override { position_ = 0; }
    bool next(EnvironmentEntry& entry) override {
        // The call that finds the end counts too: reading two entries to the end makes three
        // reads. rewind() does not reset the count.
        ++reads;
        if (position_ >= entries_.size()) {
            return false;
        }
        const std::string& text = entries_[position_++];
        // The search skips the first character, so a leading '=' stays in the name: "=A=b" gives
        // "=A" and "b". Later signs belong to the value: "A=b=c" gives "A" and "b=c".
        const std::size_t equals = text.find('=', 1);
        if (equals == std::string::npos) {
            entry = {text, {}};
        } else {
            entry = {std::string_view(text).substr(0, equals),
                     std::string_view(text).substr(equals + 1)};
        }
        return true;
    }

    int locks = 0;
    int tryLocks = 0;
    int reads = 0;
    bool held = false;

private:
    std::vector<std::string> entries_;
    std::size_t position_ = 0;
};

// Hands out blocks from the C library until `failAfter` allocations, then
// reports out of memory; checks every release.
class FailingAllocator final : public Allocator {
public:
    explicit FailingAllocator(std::size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}

    void* allocate(std::size_t size) override {
        // With a limit of 2 the third request and all later ones get null. Releasing a block does
        // not win back an allocation, as the count never falls.
        if (allocations_ >= failAfter_) {
            return nullptr;
        }
        ++allocations_;
        // The size is rounded up to a multiple of the alignment, then 16 is added so that an empty
        // request still gets a real block: 0 becomes 16, 1 becomes 32, 17 becomes 48.
        void* block = std::aligned_alloc(16, (size + 15) / 16 * 16 + 16);
        // The size as requested, not as rounded, since release() must be given the same one.
        live_.emplace_back(block, size);
        return block;
    }
    void release(void* block, std::size_t size) override {
        for (auto it = live_.begin(); it != live_.end(); ++it) {
            if (it->first == block) {
                // A wrong size fails the test but the block is still freed, so one mistake does
                // not also show up as a leak.
                EXPECT_EQ(it->second, size);
                live_.erase(it);
                std::free(block);
                return;
            }
        }
        ADD_FAILURE() << "release of a block that is not held";
    }
    void runEndTest() override { ++endTests; }

    // Blocks handed out and not yet released; above zero at the end of a test means a leak.
    std::size_t live() const { return live_.size(); }
    std::size_t allocations() const { return allocations_; }
    int endTests = 0;

private:
    std::size_t failAfter_;
    std::size_t allocations_ = 0;
    std::vector<std::pair<void*, std::size_t>> live_;
};

}  // namespace kavro::testing
