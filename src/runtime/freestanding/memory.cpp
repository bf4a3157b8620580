// The memory functions the compiler may call, for the binary that links no C
// library. String instructions keep them short, and keep the compiler from
// turning a byte loop back into a call to the function itself.
#include <cstddef>

extern "C" {

void* memcpy(void* destination, const void* source, std::size_t count) {
    void* start = destination;
    asm volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
    return start;
}

void* memmove(void* destination, const void* source, std::size_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    if (d <= s || d >= s + count) {
        return memcpy(destination, source, count);
    }
    // Overlapping with the destination above: copy backwards.
    d += count - 1;
    s += count - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return destination;
}

void* memset(void* destination, int value, std::size_t count) {
    void* start = destination;
    asm volatile("rep stosb" : "+D"(destination), "+c"(count) : "a"(value) : "memory");
    return start;
}

int memcmp(const void* a, const void* b, std::size_t count) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < count; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
        asm volatile("");  // keep this a loop, not a call to memcmp
    }
    return 0;
}

void* memchr(const void* area, int value, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(area);
    for (std::size_t i = 0; i < count; ++i) {
        if (p[i] == static_cast<unsigned char>(value)) {
            return const_cast<unsigned char*>(p + i);
        }
        asm volatile("");
    }
    return nullptr;
}

std::size_t strlen(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
        asm volatile("");
    }
    return length;
}

}  // extern "C"
