// The process-wide allocator: size classes of 16 to 4096 bytes carved from
// chunks of whole pages, larger blocks in pages of their own. Every block has
// a small header, so the end test can walk the chunks and name each block
// still held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "services/allocator.hpp"
#include "system/mutex.hpp"

namespace kavro {

class GeneralPurposeAllocator final : public Allocator {
public:
    // `firstChunk` (16-aligned, may be empty) serves before any page is
    // asked of the system; it is never given back.
    explicit constexpr GeneralPurposeAllocator(std::span<std::byte> firstChunk = {})
        : firstChunk_(firstChunk) {}

    void* allocate(std::size_t size) override;
    void release(void* block, std::size_t size) override;
    // A run that holds no block calls nothing of the reports.
    void runEndTest() override {
        if (live_ != 0) {
            reportHeldBlocks();
        }
    }

    struct LiveBlock {
        const void* address;
        std::size_t size;
    };
    // Calls visit(LiveBlock) for every block still held, newest chunk first.
    template <typename Visit>
    void forEachLiveBlock(Visit&& visit);

    static constexpr std::size_t kClassCount = 9;  // 16, 32, ..., 4096
    static constexpr std::size_t kLargestClass = 4096;

private:
    // A run of whole pages; blocks follow the header back to back.
    struct Chunk {
        Chunk* next;
        Chunk* previous;
        std::size_t bytes;  // the whole run, header included
        std::size_t used;   // bytes carved so far, header included
    };

    void* allocateLarge(std::size_t size);
    void* carve(std::size_t classIndex);
    bool addChunk(std::size_t minimumPayload);
    // Puts a fresh chunk over `memory` at the front of `list`.
    static Chunk* pushChunk(Chunk*& list, std::byte* memory, std::size_t bytes, std::size_t used);
    void visitChunk(Chunk* chunk, void (*visit)(void*, LiveBlock), void* state);
    // One line on standard error per block still held: a failure report,
    // defined with the reports (reports/leak_report.cpp).
    void reportHeldBlocks();

    Mutex lock_;
    std::span<std::byte> firstChunk_;
    bool firstChunkUsed_ = false;
    Chunk* chunks_ = nullptr;  // carved chunks, newest first
    Chunk* large_ = nullptr;   // one block each, newest first
    void* freeLists_[kClassCount] = {};
    std::size_t live_ = 0;
};

template <typename Visit>
void GeneralPurposeAllocator::forEachLiveBlock(Visit&& visit) {
    using Callable = std::remove_reference_t<Visit>;
    auto thunk = [](void* state, LiveBlock block) { (*static_cast<Callable*>(state))(block); };
    MutexGuard guard(lock_);
    for (Chunk* chunk = chunks_; chunk != nullptr;) {
        visitChunk(chunk, thunk, &visit);
        chunk = chunk->next;
    }
    for (Chunk* chunk = large_; chunk != nullptr;) {
        visitChunk(chunk, thunk, &visit);
        chunk = chunk->next;
    }
}

}  // namespace kavro
