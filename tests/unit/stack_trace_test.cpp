// Stack traces: the frame-pointer walk over made-up stacks, and real traces
// of this test program written in the documented layout.
#include "reports/stack_trace.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "io/fixed_stream.hpp"
#include "keep_frame_pointer.hpp"
#include "system/linux/frame_pointer_walk.hpp"

namespace kavro {
namespace {

// A made-up stack: a frame at word i holds the caller's frame pointer, then
// the return address 0x1000 + i.
class FakeStack {
public:
    static constexpr std::size_t kWords = 512;

    // Word -1 and below lie below the stack.
    std::uintptr_t at(std::ptrdiff_t word) const {
        return reinterpret_cast<std::uintptr_t>(&words_[0]) + static_cast<std::uintptr_t>(word * 8);
    }
    void frame(std::size_t word, std::uintptr_t callerFrame) {
        words_[word] = callerFrame;
        words_[word + 1] = 0x1000 + word;
    }
    void set(std::size_t word, std::uintptr_t value) { words_[word] = value; }
    sys::AddressRange range() const { return {at(0), at(kWords)}; }

private:
    alignas(16) std::uintptr_t words_[kWords] = {};
};

struct WalkCase {
    const char* name;
    void (*build)(FakeStack& stack);
    std::ptrdiff_t startWord;
    std::vector<std::size_t> frameWords;  // whose return addresses come out, in order
};

std::vector<std::size_t> wordsUpTo(std::size_t count, std::size_t step) {
    std::vector<std::size_t> words;
    for (std::size_t i = 0; i < count; ++i) words.push_back(i * step);
    return words;
}

const WalkCase kWalkCases[] = {
    {"EndsAtAZeroFramePointer",
     [](FakeStack& s) {
         s.frame(0, s.at(4));
         s.frame(4, s.at(10));
         s.frame(10, 0);
     },
     0,
     {0, 4, 10}},
    {"StopsWhenTheChainGoesDown",
     [](FakeStack& s) {
         s.frame(10, s.at(20));
         s.frame(20, s.at(4));
         s.frame(4, s.at(30));
     },
     10,
     {10, 20}},
    {"StopsWhenAFrameLinksToItself", [](FakeStack& s) { s.frame(6, s.at(6)); }, 6, {6}},
    // A caller's frame must lie above both words of this one.
    {"StopsWhenFramesOverlap", [](FakeStack& s) { s.frame(6, s.at(7)); }, 6, {6}},
    {"StopsAtAMisalignedFramePointer", [](FakeStack& s) { s.frame(0, s.at(4) + 4); }, 0, {0}},
    {"StopsAboveTheStack",
     [](FakeStack& s) {
         s.frame(0, s.at(4));
         s.frame(4, s.at(FakeStack::kWords + 64));
     },
     0,
     {0, 4}},
    // Both words of the outermost frame are the stack's last two.
    {"KeepsAFrameEndingAtTheTopOfTheStack",
     [](FakeStack& s) {
         s.frame(0, s.at(FakeStack::kWords - 2));
         s.frame(FakeStack::kWords - 2, 0);
     },
     0,
     {0, FakeStack::kWords - 2}},
    {"StopsWhenTheLastFrameHasNoRoom",
     [](FakeStack& s) { s.frame(0, s.at(FakeStack::kWords - 1)); },
     0,
     {0}},
    {"StopsBelowTheStack", [](FakeStack& s) { s.frame(0, 0); }, -8, {}},
    {"StopsAtAZeroReturnAddress",
     [](FakeStack& s) {
         s.frame(0, s.at(4));
         s.set(4, s.at(8));
         s.set(5, 0);
     },
     0,
     {0}},
    {"StopsAtTheDepthLimit",
     [](FakeStack& s) {
         for (std::ptrdiff_t i = 0; i + 2 < std::ptrdiff_t{FakeStack::kWords}; i += 2) {
             s.frame(static_cast<std::size_t>(i), s.at(i + 2));
         }
     },
     0, wordsUpTo(StackTrace::kMaxFrames, 2)},
};

class FrameWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FrameWalkTest, FollowsOnlyValidFramePointers) {
    const WalkCase& c = GetParam();
    FakeStack stack;
    c.build(stack);
    StackTrace trace;
    sys::walkFramePointers(stack.at(c.startWord), stack.range(), trace);
    std::vector<std::uintptr_t> expected;
    for (const std::size_t word : c.frameWords) expected.push_back(0x1000 + word);
    EXPECT_EQ(std::vector<std::uintptr_t>(trace.addresses, trace.addresses + trace.count),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Walks, FrameWalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                             return std::string(info.param.name);
                         });

std::string written(const StackTrace& trace) {
    static char area[64 * 1024];
    FixedStream out(area);
    EXPECT_TRUE(writeStackTrace(out, trace).ok());
    return std::string(out.written());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// One line split by the documented layout:
// "  #<n> 0x<16 hex digits> <function>+0x<hex>" or "  #<n> 0x<16 hex digits> ???".
struct FrameLine {
    std::size_t index = 0;
    std::uintptr_t address = 0;
    std::string function;  // empty for "???"
    std::uintptr_t offset = 0;
};

bool isHex(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::optional<FrameLine> parseFrameLine(const std::string& line) {
    FrameLine frame;
    const std::size_t space = line.find(' ', 3);
    if (!line.starts_with("  #") || space == std::string::npos || space == 3) return std::nullopt;
    const std::string index = line.substr(3, space - 3);
    if (index.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    frame.index = std::stoul(index);
    const std::string address = line.substr(space + 1, 18);
    if (!address.starts_with("0x") || !isHex(address.substr(2)) || address.size() != 18 ||
        line.size() < space + 21 || line[space + 19] != ' ') {
        return std::nullopt;
    }
    frame.address = std::stoul(address.substr(2), nullptr, 16);
    const std::string rest = line.substr(space + 20);
    if (rest == "???") return frame;
    const std::size_t plus = rest.rfind("+0x");
    if (plus == std::string::npos || plus == 0 || !isHex(rest.substr(plus + 3)))
        return std::nullopt;
    frame.function = rest.substr(0, plus);
    frame.offset = std::stoul(rest.substr(plus + 3), nullptr, 16);
    return frame;
}

__attribute__((noinline)) StackTrace traceHere() {
    StackTrace trace = traceFromFrame(__builtin_frame_address(0));
    asm volatile("");  // keeps the call above from becoming a jump
    return trace;
}

__attribute__((noinline)) StackTrace callerOfTraceHere() {
    KAVRO_KEEP_FRAME_POINTER();
    StackTrace trace = traceHere();
    asm volatile("");
    return trace;
}

TEST(StackTraceText, NamesTheCallersInTheDocumentedLayout) {
    KAVRO_KEEP_FRAME_POINTER();
    const StackTrace trace = callerOfTraceHere();
    const std::vector<std::string> text = lines(written(trace));
    ASSERT_GE(text.size(), 2u);
    ASSERT_EQ(text.size(), trace.count);
    std::vector<FrameLine> frames;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::optional<FrameLine> frame = parseFrameLine(text[i]);
        ASSERT_TRUE(frame) << text[i];
        EXPECT_EQ(frame->index, i);
        EXPECT_EQ(frame->address, trace.addresses[i]);
        frames.push_back(*frame);
    }
    EXPECT_EQ(frames[0].function, "kavro::(anonymous namespace)::callerOfTraceHere()");
    // The offset is from the function's start to the address shown.
    EXPECT_EQ(frames[0].offset,
              trace.addresses[0] - reinterpret_cast<std::uintptr_t>(&callerOfTraceHere));
    EXPECT_EQ(
        frames[1].function,
        "kavro::(anonymous namespace)::StackTraceText_NamesTheCallersInTheDocumentedLayout_Test::TestBody()");
}

// The first instruction of a function, as frame 0 of a fault and as a return
// address: a return address belongs to the call just before it, so it must
// not name the function that starts there.
TEST(StackTraceText, LooksUpReturnAddressesOneByteEarlier) {
    StackTrace trace;
    trace.addresses[0] = reinterpret_cast<std::uintptr_t>(&callerOfTraceHere);
    trace.count = 1;
    for (const bool startsAtFault : {true, false}) {
        trace.startsAtFault = startsAtFault;
        const std::string text = written(trace);
        const std::optional<FrameLine> frame = parseFrameLine(text.substr(0, text.size() - 1));
        ASSERT_TRUE(frame && text.ends_with("\n")) << text;
        if (startsAtFault) {
            EXPECT_EQ(frame->function, "kavro::(anonymous namespace)::callerOfTraceHere()");
            EXPECT_EQ(frame->offset, 0u);
        } else {
            EXPECT_NE(frame->function, "kavro::(anonymous namespace)::callerOfTraceHere()") << text;
        }
    }
}

TEST(StackTraceText, FrameOutsideEveryFunctionShowsQuestionMarks) {
    StackTrace trace;
    trace.addresses[0] = 0x10;
    trace.count = 1;
    trace.startsAtFault = true;
    EXPECT_EQ(written(trace), "  #0 0x0000000000000010 ???\n");
}

TEST(StackTraceText, FaultTraceStartsAtTheInstruction) {
    const std::uintptr_t instruction = reinterpret_cast<std::uintptr_t>(&callerOfTraceHere) + 3;
    const StackTrace trace =
        traceFromFault(instruction, 0, reinterpret_cast<std::uintptr_t>(&instruction));
    ASSERT_EQ(trace.count, 1u);  // frame pointer 0: no callers
    EXPECT_TRUE(trace.startsAtFault);
    EXPECT_EQ(trace.addresses[0], instruction);
}

}  // namespace
}  // namespace kavro
