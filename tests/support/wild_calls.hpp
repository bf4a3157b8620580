// Calls and a return to wild addresses, which every fault probe makes the
// same way (tests/cross, tests/nt, and the x86-64 line probe of tests/e2e,
// which finds the marked lines here): each in a function of its own, whose
// frame a trace shows as frame #1, at the line of the call.
#pragma once

#include <cstdint>

namespace kavro {

// With external linkage: the compiler cannot know every class derived from
// it, so the virtual call stays one.
struct ProbeDrawable {
    virtual void draw() = 0;

protected:
    ~ProbeDrawable() = default;
};

struct ProbeSquare : ProbeDrawable {
    int sides = 4;
    void draw() override;
};

namespace {

// A function that takes its own frame address keeps a frame of its own.
#define KAVRO_WILD_CALLER() asm volatile("" : : "r"(__builtin_frame_address(0)))
// Something left to do after the call: it is no tail call, whose jump would
// leave no return address into the caller.
#define KAVRO_AFTER_THE_CALL() asm volatile("" ::: "memory")

// Calls to wild addresses: each faults at its target, outside every
// function, with the return address into the caller where the call left it
// (on the stack, or in the link register). The targets come through
// variables: a call through null is undefined, and a compiler that saw it
// could drop the call or everything after it.
using WildFunction = void (*)();

// No memory is mapped there on any of the systems the probes run on.
constexpr std::uintptr_t kUnmappedAddress = 0xdead0000;

WildFunction volatile nullFunction = nullptr;
volatile std::uintptr_t unmappedAddress = kUnmappedAddress;
// Writable data, not code: the fetch faults.
alignas(16) unsigned char writableBytes[16];

__attribute__((noinline)) void callThroughNull() {
    KAVRO_WILD_CALLER();
    nullFunction();  // probe: null call
    KAVRO_AFTER_THE_CALL();
}

__attribute__((noinline)) void callIntoUnmappedMemory() {
    KAVRO_WILD_CALLER();
    reinterpret_cast<WildFunction>(unmappedAddress)();  // probe: unmapped call
    KAVRO_AFTER_THE_CALL();
}

unsigned char* volatile writableAddress = writableBytes;

__attribute__((noinline)) void callIntoWritableData() {
    KAVRO_WILD_CALLER();
    reinterpret_cast<WildFunction>(writableAddress)();  // probe: data call
    KAVRO_AFTER_THE_CALL();
}

// Constants, not code: no executable page holds them, so the fetch faults
// at the first byte. Were they executable, the no-operations (x86-64's
// nop) would run on to fault elsewhere, or another processor would find no
// instruction there: either way not this report.
alignas(16) const unsigned char constantBytes[16] = {
    0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
const unsigned char* volatile constantAddress = constantBytes;

__attribute__((noinline)) void callIntoConstants() {
    KAVRO_WILD_CALLER();
    const auto target = reinterpret_cast<std::uintptr_t>(constantAddress);
    reinterpret_cast<WildFunction>(target)();  // probe: constant call
    KAVRO_AFTER_THE_CALL();
}

// An object whose vtable pointer (its first word) a stray write replaced:
// its virtual call goes wherever the word now points, here to a table whose
// first entry is the unmapped address.
ProbeSquare square;
ProbeDrawable* volatile drawable = &square;
std::uintptr_t strayTable[2] = {kUnmappedAddress, kUnmappedAddress};

__attribute__((noinline)) void overwriteTheVtablePointer(void* object) {
    const std::uintptr_t* table = strayTable;
    __builtin_memcpy(object, &table, sizeof table);
}

// Without a frame pointer of its own, as the release build's code: its
// frame is found from the stack pointer that the call left.
__attribute__((noinline)) void callThroughAnOverwrittenVtable() {
    ProbeDrawable* object = drawable;
    overwriteTheVtablePointer(object);
    object->draw();  // probe: vtable call
    KAVRO_AFTER_THE_CALL();
}

// A function whose return-address slot a stray write replaced: it returns
// to the unmapped address. The slot lies by the frame address (x86-64,
// arm64: just above the frame record's first word; riscv64: just below the
// frame pointer), found by its value. The write comes from a call, so that
// the function reads the slot only after it (arm64 and riscv64 keep the
// return address in the slot across the call).
__attribute__((noinline)) void overwriteTheReturnAddress(std::uintptr_t* frame,
                                                         std::uintptr_t returnAddress) {
    for (int i = -4; i <= 8; ++i) {
        volatile std::uintptr_t& slot = frame[i];
        if (slot == returnAddress) {
            slot = unmappedAddress;
            return;
        }
    }
}

__attribute__((noinline)) void returnThroughAnOverwrittenAddress() {
    overwriteTheReturnAddress(static_cast<std::uintptr_t*>(__builtin_frame_address(0)),
                              reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    KAVRO_AFTER_THE_CALL();
}

}  // namespace

void ProbeSquare::draw() { sides = sides + 1; }

}  // namespace kavro
