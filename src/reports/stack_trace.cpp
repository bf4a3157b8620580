/*
 * Captures stack traces and writes them as numbered frames with function names, source lines and
 * inlined calls. traceFromFrame and traceFromFault fill a StackTrace through the system's stack
 * walk; writeStackTrace later turns its addresses into text, looking each one up in the table it
 * is given. Capture needs no output stream, so a trace can be taken first and printed afterwards.
 * Writing stops at the first failure and returns its status.
 */
#include "reports/stack_trace.hpp"

#include "io/generic_writes.hpp"

namespace kavro {

// The table's texts and places as pieces of writeAll, found by argument
// lookup, so in the namespace itself; internal all the same.

// A name or file of the table.
static Status writePiece(OutputStream& out, const LineTable::Text& text) {
    Status status;
    // forEachPiece cannot be stopped early, so after a failure the remaining pieces are visited
    // but not written.
    text.forEachPiece([&](std::string_view piece) {
        if (status.ok()) {
            status = writeAll(out, piece);
        }
    });
    return status;
}

// " at <file>:<line>", or nothing for no place.
static Status writePiece(OutputStream& out, const std::optional<LineTable::Place>& place) {
    if (!place) {
        return Status::success();
    }
    return writeAll(out, " at ", place->file, ":", decimal(place->line));
}

namespace {

Status writeFrame(OutputStream& out, const LineTable& table, std::size_t index,
                  std::uintptr_t address, StackTrace::Frame kind) {
    const std::string_view lead = "  #";
    if (Status s = writeAll(out, lead, decimal(index), " 0x",
                            hexadecimal(address, {2 * sizeof address, Alignment::right, '0'}), " ");
        s.failed()) {
        return s;
    }
    if (kind == StackTrace::Frame::signalReturn) {
        return writeAll(out, "<signal frame>\n");
    }
    // A return address is that of the instruction after the call, which may belong to another
    // source line or even to the next function. One byte back lies inside the call itself.
    const std::uintptr_t lookup = kind == StackTrace::Frame::returnAddress ? address - 1 : address;
    const std::optional<LineTable::Chain> chain = table.chainAt(lookup);
    if (!chain) {
        return writeAll(out, "???\n");
    }
    // The lines of inlined calls' callers start under the address.
    constexpr std::string_view kSpaces = "                        ";
    char digits[64];
    // Lines up with the "0x" of the frame's first line: for index 12 that is 3 + 2 + 1 = 6 spaces.
    const std::size_t indent = lead.size() + formatUnsigned(index, 10, digits).size() + 1;
    for (std::size_t i = 0; i < chain->length; ++i) {
        const LineTable::Call& call = chain->calls[i];
        Status s = i == 0 ? writePiece(out, call.name)
                          : writeAll(out, kSpaces.substr(0, indent), "inlined into ", call.name);
        // The offset goes on the out-of-line function alone and counts from the printed address,
        // not from lookup: return address 0x1010 in a function starting at 0x1000 gives +0x10.
        if (s.ok() && i + 1 == chain->length) {
            s = writeAll(out, "+0x", hexadecimal(address - chain->functionStart));
        }
        if (s.ok()) {
            s = writeAll(out, call.place, "\n");
        }
        if (s.failed()) {
            return s;
        }
    }
    return Status::success();
}

// The system's walk with the unwind rules of the image's table, where it has one.
void walkWithTheImagesRules(sys::WalkFrom from, std::uintptr_t instruction,
                            std::uintptr_t framePointer, sys::AddressRange stack,
                            StackTrace& trace) {
    const LineTable table = LineTable::ofImage();
    // The table is a local of this function, so the pointer is good for this call only.
    sys::walkStack(from, instruction, framePointer, stack, trace, table.empty() ? nullptr : &table);
}

}  // namespace

StackTrace traceFromFrame(const void* framePointer) {
    StackTrace trace;
    const auto start = reinterpret_cast<std::uintptr_t>(framePointer);
    walkWithTheImagesRules(sys::WalkFrom::runningFunction, 0, start, sys::stackAbove(start), trace);
    return trace;
}

StackTrace traceFromFault(std::uintptr_t instruction, std::uintptr_t framePointer,
                          std::uintptr_t stackPointer) {
    StackTrace trace;
    // Added before the walk so that the faulting instruction is frame 0. Its kind makes writeFrame
    // look it up as it is, not one byte back.
    trace.add(instruction, StackTrace::Frame::instruction);
    walkWithTheImagesRules(sys::WalkFrom::fault, instruction, framePointer,
                           sys::stackAbove(stackPointer), trace);
    return trace;
}

Status writeStackTrace(OutputStream& out, const StackTrace& trace, const LineTable& table) {
    // Subtracting the bias from a printed address gives the link address; at bias 0 the two are
    // equal and the line is left out.
    if (table.loadBias() != 0) {
        if (Status s = writeAll(
                out, "  load bias 0x",
                hexadecimal(table.loadBias(), {2 * sizeof(std::uintptr_t), Alignment::right, '0'}),
                "\n");
            s.failed()) {
            return s;
        }
    }
    for (std::size_t i = 0; i < trace.count; ++i) {
        if (Status s = writeFrame(out, table, i, trace.addresses[i], trace.frames[i]); s.failed()) {
            return s;
        }
    }
    return Status::success();
}

}  // namespace kavro
