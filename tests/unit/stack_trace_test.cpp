// Stack traces: the frame-pointer walk over made-up stacks, also across a
// signal frame; the walk by unwind rules over a made-up stack and table, a
// frame at each kind of rule; traces written in the documented layout from
// a small table, and real traces of this test program, which has no table.
#include "reports/stack_trace.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fault_report_stack.hpp"
#include "io/fixed_stream.hpp"
#include "keep_frame_pointer.hpp"
#include "line_table_builder.hpp"
#include "system/linux/frame_pointer_walk.hpp"
#include "system/linux/rule_walk.hpp"
#include "system/linux/signal_frames.hpp"
#include "trace_frames.hpp"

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
    void* word(std::size_t index) { return &words_[index]; }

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

std::vector<std::uintptr_t> addressesOf(const StackTrace& trace) {
    return {trace.addresses, trace.addresses + trace.count};
}

TEST_P(FrameWalkTest, FollowsOnlyValidFramePointers) {
    const WalkCase& c = GetParam();
    FakeStack stack;
    c.build(stack);
    StackTrace trace;
    sys::walkFramePointers(stack.at(c.startWord), stack.range(), trace);
    std::vector<std::uintptr_t> expected;
    for (const std::size_t word : c.frameWords) expected.push_back(0x1000 + word);
    EXPECT_EQ(addressesOf(trace), expected);
    for (std::size_t i = 0; i < trace.count; ++i) {
        EXPECT_EQ(trace.frames[i], StackTrace::Frame::returnAddress) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Walks, FrameWalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                             return std::string(info.param.name);
                         });

// A context as the kernel saves it, with the interrupted instruction, frame
// pointer and stack pointer.
linux_abi::SignalContext interruptedAt(std::uintptr_t instruction, std::uintptr_t framePointer,
                                       std::uintptr_t stackPointer) {
    linux_abi::SignalContext context{};
#if defined(__x86_64__)
    context.registers[linux_abi::kRegRip] = instruction;
    context.registers[linux_abi::kRegRbp] = framePointer;
    context.registers[linux_abi::kRegRsp] = stackPointer;
#else
    context.programCounter = instruction;
    context.registers[linux_abi::kRegFramePointer] = framePointer;
    context.stackPointer = stackPointer;
#endif
    return context;
}

const auto kSignalReturn = reinterpret_cast<std::uintptr_t>(&kavro_signal_return);

// From word 40, a handler's frame at word 44 returns into the restorer; its
// signal frame, above it at word 60, holds the context the signal
// interrupted: at 0x7000, with its frame at word 100. Gives that context.
linux_abi::SignalContext& buildSignalFrame(FakeStack& s) {
    s.frame(40, s.at(44));
    s.set(44, s.at(90));  // the handler's caller's frame pointer: not followed
    s.set(45, kSignalReturn);
    s.frame(100, s.at(104));
    s.frame(104, 0);
    return *new (s.word(60)) linux_abi::SignalContext(interruptedAt(0x7000, s.at(100), s.at(98)));
}

TEST(FrameWalk, CrossesASignalFrameToTheInterruptedInstruction) {
    FakeStack stack;
    const sys::HandledSignal handled(buildSignalFrame(stack), kSignalReturn);
    StackTrace trace;
    sys::walkFramePointers(stack.at(40), stack.range(), trace);
    EXPECT_EQ(addressesOf(trace), (std::vector<std::uintptr_t>{0x1000 + 40, kSignalReturn, 0x7000,
                                                               0x1000 + 100, 0x1000 + 104}));
    ASSERT_EQ(trace.count, 5U);
    EXPECT_EQ(trace.frames[1], StackTrace::Frame::signalReturn);
    EXPECT_EQ(trace.frames[2], StackTrace::Frame::instruction);
    EXPECT_EQ(trace.frames[3], StackTrace::Frame::returnAddress);
}

// A frame is followed when both its words lie in the stack: under a stack
// that ends a byte short of the second frame's end, that frame is not.
TEST(FrameWalk, FollowsAFrameOnlyWhenBothItsWordsLieInTheStack) {
    FakeStack stack;
    stack.frame(10, stack.at(20));
    stack.frame(20, 0);
    for (const std::uintptr_t beyond : {16, 15}) {
        StackTrace trace;
        sys::walkFramePointers(stack.at(10), {stack.at(0), stack.at(20) + beyond}, trace);
        EXPECT_EQ(addressesOf(trace), beyond == 16 ? (std::vector<std::uintptr_t>{0x100a, 0x1014})
                                                   : (std::vector<std::uintptr_t>{0x100a}))
            << beyond;
    }
}

TEST(FrameWalk, EndsAtASignalFrameWhoseContextIsNotKnown) {
    FakeStack stack;
    buildSignalFrame(stack);
    // Only a call under way below the handler's frame (a signal in the
    // handler): none of its own.
    auto& below = *new (stack.word(0))
                      linux_abi::SignalContext(interruptedAt(0x7000, stack.at(100), stack.at(98)));
    const sys::HandledSignal handled(below, kSignalReturn);
    StackTrace trace;
    sys::walkFramePointers(stack.at(40), stack.range(), trace);
    EXPECT_EQ(addressesOf(trace), (std::vector<std::uintptr_t>{0x1000 + 40, kSignalReturn}));
    EXPECT_EQ(trace.frames[1], StackTrace::Frame::signalReturn);
}

// The walk by unwind rules over a made-up stack and the rules of
// testing::ruleTable(): a frame at each kind of row.
using testing::Frames;
using testing::framesOf;

// From the leaf at 0x1004 (its return address, 0x1019, in the link
// register) up through framed's three kinds of row, the restorer's signal
// frame, framed at its first instruction, a return address that is the
// next function's start, to the outermost frame.
struct RuleStack {
    FakeStack s;
    sys::WalkRegisters start{};

    RuleStack() {
        start = {0x1004, s.at(2), s.at(10), 0x1019};
        s.set(10, s.at(12));  // framed at +9: CFA = fp + 16
        s.set(11, 0x1015);    // framed at +5: CFA = sp + 16
        s.set(12, s.at(50));  // (the frame pointer that the signal frame replaces)
        s.set(13, 0x1031);    // into the restorer
        s.set(15, s.at(40));  // the signal frame: fp, pc, sp, lr
        s.set(16, 0x1010);
        s.set(17, s.at(30));
        s.set(18, 0x7777);
        s.set(30, 0x1030);  // framed's last call: its caller starts the restorer
        s.set(40, 0);
        s.set(41, 0x1045);  // into the outermost frame
    }
};

const Frames kRuleStackFrames = {
    {0x1019, StackTrace::Frame::returnAddress}, {0x1015, StackTrace::Frame::returnAddress},
    {0x1031, StackTrace::Frame::signalReturn},  {0x1010, StackTrace::Frame::instruction},
    {0x1030, StackTrace::Frame::returnAddress}, {0x1045, StackTrace::Frame::returnAddress}};

TEST(RuleWalk, FollowsEachKindOfRuleToTheOutermostFrame) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    RuleStack stack;
    StackTrace trace;
    sys::walkRules(table, stack.start, sys::WalkFrom::fault, 0, stack.s.range(), trace);
    EXPECT_EQ(framesOf(trace), kRuleStackFrames);
}

// From a running function: only the callers of the frame whose canonical
// frame address lies above the given frame address.
TEST(RuleWalk, FromAFrameLeavesOutTheFramesBelowIt) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    RuleStack stack;
    StackTrace trace;
    // The second framed frame's: CFA at word 14, its frame at word 12.
    sys::walkRules(table, stack.start, sys::WalkFrom::runningFunction, stack.s.at(12),
                   stack.s.range(), trace);
    EXPECT_EQ(framesOf(trace), Frames(kRuleStackFrames.begin() + 2, kRuleStackFrames.end()));
}

// After an epilogue's pop the frame pointer's slot lies below the stack
// pointer: the register holds the caller's value again.
TEST(RuleWalk, ARegisterSavedBelowTheStackPointerIsRestoredAlready) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    FakeStack stack;
    stack.set(1, 0x5555);   // the popped slot
    stack.set(2, 0x1019);   // into framed at +9: CFA = fp + 16
    stack.set(21, 0x1045);  // into the outermost frame
    StackTrace trace;
    sys::walkRules(table, {0x1084, stack.at(2), stack.at(20), 0}, sys::WalkFrom::fault, 0,
                   stack.range(), trace);
    EXPECT_EQ(framesOf(trace), (Frames{{0x1019, StackTrace::Frame::returnAddress},
                                       {0x1045, StackTrace::Frame::returnAddress}}));
}

// A saved word is read when all of it lies in the stack, the top word too:
// framed's return address, word 21, under a stack that ends just above it,
// and under one that ends a byte short of its end.
TEST(RuleWalk, ReadsTheStacksTopWordAndNothingPastIt) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    FakeStack stack;
    stack.set(2, 0x1019);   // into framed at +9: CFA = fp + 16
    stack.set(20, 0);       // framed's saved frame pointer
    stack.set(21, 0x1045);  // into the outermost frame
    const Frames both = {{0x1019, StackTrace::Frame::returnAddress},
                         {0x1045, StackTrace::Frame::returnAddress}};
    const struct {
        std::uintptr_t high;
        Frames expected;
    } cases[] = {
        {stack.at(22), both},
        {stack.at(22) - 1, Frames(both.begin(), both.begin() + 1)},
    };
    for (const auto& c : cases) {
        StackTrace trace;
        sys::walkRules(table, {0x1084, stack.at(2), stack.at(20), 0}, sys::WalkFrom::fault, 0,
                       {stack.at(0), c.high}, trace);
        EXPECT_EQ(framesOf(trace), c.expected) << std::hex << c.high - stack.at(0);
    }
}

// A register that a rule leaves undefined has no value: a caller that
// looks for its return address there (the leaf's rule: in the link
// register, which framed's rule leaves undefined) finds none, and the walk
// ends there.
TEST(RuleWalk, AnUndefinedLinkRegisterHoldsNoReturnAddress) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    FakeStack stack;
    stack.set(2, 0x1004);  // framed at +0 returns into the leaf
    StackTrace trace;
    sys::walkRules(table, {0x1010, stack.at(2), stack.at(20), 0x1045}, sys::WalkFrom::fault, 0,
                   stack.range(), trace);
    EXPECT_EQ(framesOf(trace), (Frames{{0x1004, StackTrace::Frame::returnAddress}}));
}

// From a fault every frame is shown, whatever the registers: here a leaf
// whose stack pointer is 0, its return address in the link register.
TEST(RuleWalk, FromAFaultShowsTheCallerOfALeafWhoseStackPointerIsZero) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    StackTrace trace;
    sys::walkRules(table, {0x1004, 0, 0, 0x1045}, sys::WalkFrom::fault, 0, {0, 64}, trace);
    EXPECT_EQ(framesOf(trace), (Frames{{0x1045, StackTrace::Frame::returnAddress}}));
}

// A signal handler's frames on a stack of their own (an alternate signal
// stack; here on the heap), the context it interrupted on this thread's
// stack: past the signal frame the walk reads the interrupted stack.
TEST(RuleWalk, CrossesASignalFrameToAContextOnAnotherStack) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    const auto handler = std::make_unique<RuleStack>();
    FakeStack interrupted;
    handler->s.set(15, interrupted.at(40));  // the signal frame's fp and sp
    handler->s.set(17, interrupted.at(30));
    interrupted.set(30, 0x1030);
    interrupted.set(41, 0x1045);
    StackTrace trace;
    sys::walkRules(table, handler->start, sys::WalkFrom::fault, 0, handler->s.range(), trace);
    EXPECT_EQ(framesOf(trace), kRuleStackFrames);
}

// A handler that is a leaf returns into the restorer from the link
// register, and so may the function the signal interrupted: each keeps its
// stack pointer once, on either side of the signal frame.
TEST(RuleWalk, TheLinkRegisterServesOnceOnEachSideOfASignalFrame) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    FakeStack stack;
    stack.set(15, stack.at(40));  // the signal frame at word 14: fp, pc, sp, lr
    stack.set(16, 0x1004);        // interrupted in the leaf
    stack.set(17, stack.at(30));
    stack.set(18, 0x1045);  // its return address, into the outermost frame
    StackTrace trace;
    sys::walkRules(table, {0x1004, stack.at(14), stack.at(20), 0x1031}, sys::WalkFrom::fault, 0,
                   stack.range(), trace);
    EXPECT_EQ(framesOf(trace), (Frames{{0x1031, StackTrace::Frame::signalReturn},
                                       {0x1004, StackTrace::Frame::instruction},
                                       {0x1045, StackTrace::Frame::returnAddress}}));
}

// From a fault whose signal context is not known, there is no link
// register to read: a leaf whose return address is there has no caller.
TEST(RuleWalk, FromAFaultWithoutItsContextALeafHasNoCaller) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    FakeStack stack;
    StackTrace trace;
    sys::walkStack(sys::WalkFrom::fault, 0x1004, stack.at(20), {stack.at(2), stack.range().high},
                   trace, &table);
    EXPECT_EQ(framesOf(trace), Frames{});
}

TEST(RuleWalk, EndsWhereTheRulesCannotBeFollowed) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    using enum StackTrace::Frame;
    const struct {
        const char* name;
        void (*change)(RuleStack& stack);
        Frames expected;
    } cases[] = {
        {"a return address without a rule",
         [](RuleStack& r) { r.start.linkRegister = 0x1055; },
         {{0x1055, returnAddress}}},
        {"a return address outside every function",
         [](RuleStack& r) { r.start.linkRegister = 0x2000; },
         {{0x2000, returnAddress}}},
        {"a damaged rule",
         [](RuleStack& r) { r.start.linkRegister = 0x1065; },
         {{0x1065, returnAddress}}},
        {"a return address of 0", [](RuleStack& r) { r.start.linkRegister = 0; }, {}},
        {"a frame pointer below the stack",
         [](RuleStack& r) { r.start.framePointer = r.s.at(-4); },
         {{0x1019, returnAddress}}},
        {"a frame pointer above the stack",
         [](RuleStack& r) { r.start.framePointer = r.s.at(FakeStack::kWords - 2); },
         {{0x1019, returnAddress}}},
        {"a frame pointer below the callee's frame",
         [](RuleStack& r) { r.start.framePointer = r.s.at(0); },
         {{0x1019, returnAddress}}},
        {"a misaligned frame pointer",
         [](RuleStack& r) { r.start.framePointer = r.s.at(10) + 4; },
         {{0x1019, returnAddress}}},
        // A return address still in the link register keeps the stack
        // pointer, once: twice would go round for ever.
        {"the link register twice at one stack pointer",
         [](RuleStack& r) { r.start.linkRegister = 0x1008; },
         {{0x1008, returnAddress}}},
    };
    for (const auto& c : cases) {
        RuleStack stack;
        c.change(stack);
        StackTrace trace;
        sys::walkRules(table, stack.start, sys::WalkFrom::fault, 0, stack.s.range(), trace);
        EXPECT_EQ(framesOf(trace), c.expected) << c.name;
    }
}

// A caller's registers lie at or above its stack pointer: a frame pointer
// that puts a saved return address below it (here deep's, 40 bytes below a
// frame address 48 above the frame pointer) ends the walk, though the word
// there lies in the stack.
TEST(RuleWalk, ReadsNothingBelowTheCallersStackPointer) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    FakeStack stack;
    stack.set(7, 0x1045);  // below the caller's stack pointer: not its return address
    StackTrace trace;
    sys::walkRules(table, {0x1004, stack.at(10), stack.at(6), 0x1091}, sys::WalkFrom::fault, 0,
                   stack.range(), trace);
    EXPECT_EQ(framesOf(trace), (Frames{{0x1091, StackTrace::Frame::returnAddress}}));
}

#if defined(__x86_64__)
// A fault at an address without a rule (a call through a wild function
// pointer): its first frame is unwound as a call leaves it, on x86-64 the
// return address at the stack pointer and the caller's stack pointer 8
// above; then the rules again, and only where that return address has one.
TEST(RuleWalk, AFaultWithoutARuleIsUnwoundAsTheCallLeftIt) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    using enum StackTrace::Frame;
    const struct {
        const char* name;
        std::uintptr_t instruction;
        std::uintptr_t returnAddress;  // at the stack pointer, word 2
        Frames expected;
    } cases[] = {
        // framed at +4: CFA = sp + 16, so the caller's stack pointer counts.
        {"at 0", 0, 0x1015, {{0x1015, returnAddress}, {0x1045, returnAddress}}},
        {"at a wild address",
         0x7f0000001000,
         0x1015,
         {{0x1015, returnAddress}, {0x1045, returnAddress}}},
        {"in the image outside every function",
         0x10a8,
         0x1015,
         {{0x1015, returnAddress}, {0x1045, returnAddress}}},
        {"a return address without a rule", 0, 0x1055, {}},
        {"a return address outside the program", 0, 0x2000, {}},
        {"no return address", 0, 0, {}},
    };
    for (const auto& c : cases) {
        FakeStack stack;
        stack.set(2, c.returnAddress);
        stack.set(3, stack.at(30));  // framed's saved frame pointer
        stack.set(4, 0x1045);        // into the outermost frame
        StackTrace trace;
        sys::walkRules(table, {c.instruction, stack.at(2), stack.at(20), 0}, sys::WalkFrom::fault,
                       0, stack.range(), trace);
        EXPECT_EQ(framesOf(trace), c.expected) << c.name;
    }
}

// Only the first frame of a fault: a later frame without a rule ends the
// walk, though the word at its stack pointer is a return address into the
// program. And from a running function, no frame is unwound that way.
TEST(RuleWalk, OnlyAFaultsFirstFrameIsUnwoundAsACall) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    RuleStack stack;
    stack.start.linkRegister = 0x2000;  // the leaf returns outside the program
    stack.s.set(2, 0x1015);
    StackTrace trace;
    sys::walkRules(table, stack.start, sys::WalkFrom::fault, 0, stack.s.range(), trace);
    EXPECT_EQ(framesOf(trace), (Frames{{0x2000, StackTrace::Frame::returnAddress}}));

    FakeStack wild;
    wild.set(2, 0x1015);
    wild.set(4, 0x1045);
    StackTrace fromFunction;
    sys::walkRules(table, {0, wild.at(2), wild.at(20), 0}, sys::WalkFrom::runningFunction,
                   wild.at(0), wild.range(), fromFunction);
    EXPECT_EQ(fromFunction.count, 0u);
}

// The walk's entry says where it starts: a fault at 0 is a fault like any
// other, walked from its registers, not from the running function.
TEST(RuleWalk, AFaultAtZeroIsWalkedFromTheFaultingContext) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    FakeStack stack;
    stack.set(2, 0x1015);
    stack.set(4, 0x1045);
    StackTrace trace;
    sys::walkStack(sys::WalkFrom::fault, 0, stack.at(20),
                   {stack.at(2), stack.at(FakeStack::kWords)}, trace, &table);
    EXPECT_EQ(framesOf(trace), (Frames{{0x1015, StackTrace::Frame::returnAddress},
                                       {0x1045, StackTrace::Frame::returnAddress}}));
}
#endif

// The deepest walk, on a stack of the fault report's size.
TEST(RuleWalk, StopsAtTheDepthLimit) {
    // framed at +0 returning into itself, frame after frame.
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    FakeStack stack;
    for (std::size_t i = 0; i < FakeStack::kWords; ++i) stack.set(i, 0x1011);
    StackTrace trace;
    testing::FaultReportStack reportStack;
    ASSERT_TRUE(reportStack.started());
    reportStack.run([&] {
        sys::walkRules(table, {0x1010, stack.at(0), 0, 0}, sys::WalkFrom::fault, 0, stack.range(),
                       trace);
    });
    EXPECT_EQ(trace.count, StackTrace::kMaxFrames);
}

std::string written(const StackTrace& trace, const LineTable& table) {
    static char area[256 * 1024];
    FixedStream out(area);
    EXPECT_TRUE(writeStackTrace(out, trace, table).ok());
    return std::string(out.written());
}

StackTrace traceOf(std::initializer_list<std::pair<std::uintptr_t, StackTrace::Frame>> frames) {
    StackTrace trace;
    for (const auto& [address, frame] : frames) trace.add(address, frame);
    return trace;
}

TEST(StackTraceText, WritesEachFrameInTheDocumentedLayout) {
    const testing::LineTableBuilder made = testing::smallTable();
    const LineTable table(made.bytes);
    using enum StackTrace::Frame;
    const StackTrace trace = traceOf({
        {0x1004, instruction},    // two calls inlined at the instruction
        {0x1011, returnAddress},  // one inlined at the call before it
        {0x1040, returnAddress},  // the end of a function without lines
        {0x2000, signalReturn},   // a signal handler returns here
        {0x1040, instruction},    // the interrupted instruction, at its own address
        {0x10, returnAddress},    // outside every function
        {0x1021, returnAddress},  // no inlined call
        {0x1021, returnAddress},
        {0x1021, returnAddress},
        {0x1021, returnAddress},
        {0x1005, returnAddress},  // frame 10: the inlined calls' lines indented further
    });
    EXPECT_EQ(written(trace, table),
              "  #0 0x0000000000001004 inner at src/b.hpp:20\n"
              "     inlined into kavro::middle(int) at src/c.hpp:7\n"
              "     inlined into kavro::alpha()+0x4 at src/a.cpp:11\n"
              "  #1 0x0000000000001011 kavro::middle(int) at src/c.hpp:5\n"
              "     inlined into kavro::alpha()+0x11 at src/a.cpp:11\n"
              "  #2 0x0000000000001040 kavro::beta()+0x10\n"
              "  #3 0x0000000000002000 <signal frame>\n"
              "  #4 0x0000000000001040 gamma+0x0\n"
              "  #5 0x0000000000000010 ???\n"
              "  #6 0x0000000000001021 kavro::alpha()+0x21 at src/a.cpp:12\n"
              "  #7 0x0000000000001021 kavro::alpha()+0x21 at src/a.cpp:12\n"
              "  #8 0x0000000000001021 kavro::alpha()+0x21 at src/a.cpp:12\n"
              "  #9 0x0000000000001021 kavro::alpha()+0x21 at src/a.cpp:12\n"
              "  #10 0x0000000000001005 inner at src/b.hpp:20\n"
              "      inlined into kavro::middle(int) at src/c.hpp:7\n"
              "      inlined into kavro::alpha()+0x5 at src/a.cpp:11\n");
}

// The first instruction of a function, as a fault's instruction and as a
// return address: a return address belongs to the call just before it, so
// it must not name the function that starts there.
TEST(StackTraceText, LooksUpReturnAddressesOneByteEarlier) {
    const testing::LineTableBuilder made = testing::smallTable();
    const LineTable table(made.bytes);
    EXPECT_EQ(written(traceOf({{0x1042, StackTrace::Frame::instruction}}), table),
              "  #0 0x0000000000001042 gamma+0x2 at src/a.cpp:7\n");
    EXPECT_EQ(written(traceOf({{0x1042, StackTrace::Frame::returnAddress}}), table),
              "  #0 0x0000000000001042 gamma+0x2\n");
    EXPECT_EQ(written(traceOf({{0x1040, StackTrace::Frame::returnAddress}}), table),
              "  #0 0x0000000000001040 kavro::beta()+0x10\n");
}

// A damaged table gives "???" for a function it cannot name, and the
// function alone where a chain's call cannot be read.
TEST(StackTraceText, ADamagedTableGivesQuestionMarksOrAShorterChain) {
    testing::LineTableBuilder made = testing::smallTable();
    made.put(made.functionField(2, 2), std::uint32_t{100000});  // gamma's name
    made.put(made.nodeAt(1), std::uint32_t{100000});            // inner's name
    const LineTable table(made.bytes);
    using enum StackTrace::Frame;
    EXPECT_EQ(written(traceOf({{0x1004, instruction}, {0x1043, returnAddress}}), table),
              "  #0 0x0000000000001004 kavro::alpha()+0x4\n"
              "  #1 0x0000000000001043 ???\n");
}

// The deepest trace, every frame a chain as deep as a table holds, is
// written on a stack of the fault report's size.
TEST(StackTraceText, TheDeepestTraceFitsTheReportStack) {
    testing::TableFunction function{0, 4, "outer", {}, {}};
    for (std::size_t i = 1; i < LineTable::kMaxChain; ++i) {
        function.nodes.push_back({"call", 1, 1, static_cast<std::uint16_t>(i - 1)});
    }
    function.rows.push_back({0, LineTable::kMaxChain - 1, 1, 1});
    const testing::LineTableBuilder made(0x1000, {function}, {"f.cpp"});
    StackTrace trace;
    while (trace.add(0x1000, StackTrace::Frame::instruction)) {
    }
    testing::FaultReportStack stack;
    ASSERT_TRUE(stack.started());
    std::string text;
    stack.run([&] { text = written(trace, LineTable(made.bytes)); });
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, StackTrace::kMaxFrames * LineTable::kMaxChain);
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

// This program has no line table: every frame is its address and "???".
TEST(StackTraceText, AProgramWithoutATableShowsAddressesOnly) {
    KAVRO_KEEP_FRAME_POINTER();
    const StackTrace trace = callerOfTraceHere();
    ASSERT_GE(trace.count, 2U);
    // The first frame returns into the caller of traceHere.
    const auto caller = reinterpret_cast<std::uintptr_t>(&callerOfTraceHere);
    EXPECT_GT(trace.addresses[0], caller);
    EXPECT_LT(trace.addresses[0] - caller, 0x100U);
    std::string expected;
    for (std::size_t i = 0; i < trace.count; ++i) {
        EXPECT_EQ(trace.frames[i], StackTrace::Frame::returnAddress);
        char line[64];
        std::snprintf(line, sizeof line, "  #%zu 0x%016lx ???\n", i,
                      static_cast<unsigned long>(trace.addresses[i]));
        expected += line;
    }
    const LineTable none = LineTable::ofImage();
    ASSERT_TRUE(none.empty());
    EXPECT_EQ(written(trace, none), expected);
}

TEST(StackTraceText, FaultTraceStartsAtTheInstruction) {
    const std::uintptr_t instruction = reinterpret_cast<std::uintptr_t>(&callerOfTraceHere) + 3;
    const StackTrace trace =
        traceFromFault(instruction, 0, reinterpret_cast<std::uintptr_t>(&instruction));
    ASSERT_EQ(trace.count, 1u);  // frame pointer 0: no callers
    EXPECT_EQ(trace.frames[0], StackTrace::Frame::instruction);
    EXPECT_EQ(trace.addresses[0], instruction);
}

}  // namespace
}  // namespace kavro
