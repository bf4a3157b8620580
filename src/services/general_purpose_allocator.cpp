/*
 * Hands out memory blocks, each behind a 16-byte header, and takes them back. A size up to 4096
 * bytes is rounded up to a power-of-two class and served from that class's free list or, when the
 * list is empty, from the unused end of the newest chunk; a larger size gets a page run of its
 * own. Released small blocks return to their list while their chunks stay, but a large block's
 * pages go back to the system at once. The helpers take no lock themselves and rely on the caller
 * holding it.
 */
#include "services/general_purpose_allocator.hpp"

#include "base/panic.hpp"
#include "system/pages.hpp"

namespace kavro {
namespace {

// Sits in front of every block and keeps the payload 16-aligned.
struct BlockHeader {
    std::uint32_t classIndex;  // kLargeClass for a block with pages of its own
    std::uint32_t state;
    std::uint64_t size;  // the size asked for
};
static_assert(sizeof(BlockHeader) == 16);

constexpr std::uint32_t kLargeClass = 0xFFFFFFFF;
constexpr std::uint32_t kLive = 0x4C495645;  // "LIVE"
constexpr std::uint32_t kFree = 0x46524545;  // "FREE"
constexpr std::size_t kChunkBytes = 256 * 1024;

constexpr std::size_t classSize(std::size_t index) { return std::size_t{16} << index; }

// Rounds up to the smallest class that fits: 16 gives 0, 17 gives 1 (32 bytes), 4096 gives 8. A
// size above kLargestClass would give an index past the end of freeLists_, so allocate sends those
// to allocateLarge.
constexpr std::size_t classFor(std::size_t size) {
    std::size_t index = 0;
    while (classSize(index) < size) {
        ++index;
    }
    return index;
}

BlockHeader* headerOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

}  // namespace

GeneralPurposeAllocator::Chunk* GeneralPurposeAllocator::pushChunk(Chunk*& list, std::byte* memory,
                                                                   std::size_t bytes,
                                                                   std::size_t used) {
    Chunk* chunk = reinterpret_cast<Chunk*>(memory);
    *chunk = Chunk{list, nullptr, bytes, used};
    if (list != nullptr) {
        list->previous = chunk;
    }
    list = chunk;
    return chunk;
}

bool GeneralPurposeAllocator::addChunk(std::size_t minimumPayload) {
    std::byte* memory = nullptr;
    std::size_t bytes = 0;
    // A first chunk too small for this request stays unused and can still serve a smaller one
    // later.
    if (!firstChunkUsed_ && firstChunk_.size() >= sizeof(Chunk) + minimumPayload) {
        firstChunkUsed_ = true;
        memory = firstChunk_.data();
        bytes = firstChunk_.size();
    } else {
        bytes = sys::roundToPages(sizeof(Chunk) + minimumPayload);
        bytes = bytes < kChunkBytes ? kChunkBytes : bytes;
        memory = static_cast<std::byte*>(sys::allocatePages(bytes));
        if (memory == nullptr) {
            return false;
        }
    }
    pushChunk(chunks_, memory, bytes, sizeof(Chunk));
    return true;
}

void* GeneralPurposeAllocator::carve(std::size_t classIndex) {
    const std::size_t blockBytes = sizeof(BlockHeader) + classSize(classIndex);
    // Only the front chunk is carved: once addChunk puts a new one before it, the old chunk's
    // remaining tail is left unused.
    if (chunks_ == nullptr || chunks_->bytes - chunks_->used < blockBytes) {
        if (!addChunk(blockBytes)) {
            return nullptr;
        }
    }
    auto* header =
        reinterpret_cast<BlockHeader*>(reinterpret_cast<std::byte*>(chunks_) + chunks_->used);
    chunks_->used += blockBytes;
    // Written once and kept through every release and reuse, because visitChunk steps from block
    // to block by it.
    header->classIndex = static_cast<std::uint32_t>(classIndex);
    return header + 1;
}

void* GeneralPurposeAllocator::allocateLarge(std::size_t size) {
    const std::size_t bytes = sys::roundToPages(sizeof(Chunk) + sizeof(BlockHeader) + size);
    if (bytes < size) {
        return nullptr;  // the size wrapped around
    }
    auto* memory = static_cast<std::byte*>(sys::allocatePages(bytes));
    if (memory == nullptr) {
        return nullptr;
    }
    Chunk* chunk = pushChunk(large_, memory, bytes, bytes);
    auto* header = reinterpret_cast<BlockHeader*>(chunk + 1);
    header->classIndex = kLargeClass;
    return header + 1;
}

void* GeneralPurposeAllocator::allocate(std::size_t size) {
    MutexGuard guard(lock_);
    void* block = nullptr;
    if (size > kLargestClass) {
        block = allocateLarge(size);
    } else {
        const std::size_t index = classFor(size == 0 ? 1 : size);
        if (freeLists_[index] != nullptr) {
            block = freeLists_[index];
            // A free block's first payload bytes hold the pointer to the next free block, which
            // even the 16-byte class has room for.
            freeLists_[index] = *static_cast<void**>(block);
        } else {
            block = carve(index);
        }
    }
    if (block == nullptr) {
        return nullptr;
    }
    BlockHeader* header = headerOf(block);
    header->state = kLive;
    header->size = size;
    ++live_;
    return block;
}

void GeneralPurposeAllocator::release(void* block, std::size_t size) {
    if (block == nullptr) {
        return;
    }
    MutexGuard guard(lock_);
    BlockHeader* header = headerOf(block);
    // The size must be the one asked for, not the class size: a 20-byte request sits in a 32-byte
    // block but is released as 20.
    if (header->state != kLive || header->size != size) {
        panic("allocator: release of a block that is not held, or with the wrong size");
    }
    header->state = kFree;
    --live_;
    if (header->classIndex != kLargeClass) {
        *static_cast<void**>(block) = freeLists_[header->classIndex];
        freeLists_[header->classIndex] = block;
        return;
    }
    // A large block's header directly follows its Chunk, so one step back finds the list node to
    // unlink.
    Chunk* chunk = reinterpret_cast<Chunk*>(header) - 1;
    if (chunk->previous != nullptr) {
        chunk->previous->next = chunk->next;
    } else {
        large_ = chunk->next;
    }
    if (chunk->next != nullptr) {
        chunk->next->previous = chunk->previous;
    }
    sys::freePages(chunk, chunk->bytes);
}

[[gnu::cold]] void GeneralPurposeAllocator::visitChunk(Chunk* chunk,
                                                       void (*visit)(void*, LiveBlock),
                                                       void* state) {
    std::byte* const start = reinterpret_cast<std::byte*>(chunk);
    std::size_t offset = sizeof(Chunk);
    while (offset < chunk->used) {
        auto* header = reinterpret_cast<BlockHeader*>(start + offset);
        if (header->state == kLive) {
            visit(state, LiveBlock{header + 1, static_cast<std::size_t>(header->size)});
        }
        if (header->classIndex == kLargeClass) {
            break;
        }
        // Released blocks keep their headers, so the walk steps over them too: class 1 advances 16
        // + 32 = 48 bytes.
        offset += sizeof(BlockHeader) + classSize(header->classIndex);
    }
}

}  // namespace kavro
