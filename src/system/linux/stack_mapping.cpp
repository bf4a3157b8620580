// Which mapping a stack pointer lies in, read from /proc/self/maps when a
// failure report asks: the start-up records nothing for it, so a run that
// does not fail pays no system call.
#include "system/faults.hpp"
#include "system/linux/linux_api.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {

// Reads "low-high perms ..." lines one character at a time, so a line may
// straddle two reads and a long path name costs nothing.
class MapsLineReader {
public:
    explicit MapsLineReader(std::uintptr_t address) : address_(address) {}

    // False once the mapping is found: the lines come in ascending order.
    bool take(char c) {
        switch (field_) {
            case Field::low:
            case Field::high: {
                std::uintptr_t& value = field_ == Field::low ? low_ : high_;
                if (const int digit = hexDigit(c); digit >= 0) {
                    value = value * 16 + static_cast<std::uintptr_t>(digit);
                } else if (field_ == Field::low && c == '-') {
                    field_ = Field::high;
                } else if (field_ == Field::high && c == ' ') {
                    field_ = Field::permissions;
                } else {
                    field_ = Field::rest;  // not a line of the expected form
                }
                break;
            }
            case Field::permissions:
                if (permissionIndex_ == 0) readable_ = c == 'r';
                if (permissionIndex_ == 1) writable_ = c == 'w';
                if (++permissionIndex_ == 2) {
                    complete_ = true;
                    field_ = Field::rest;
                }
                break;
            case Field::rest: break;
        }
        if (c == '\n') {
            if (complete_ && readable_ && writable_ && high_ > address_) {
                found_ = true;
                return false;
            }
            *this = MapsLineReader(address_);
        }
        return true;
    }

    bool found() const { return found_; }
    AddressRange mapping() const { return {low_, high_}; }

private:
    enum class Field : unsigned char { low, high, permissions, rest };

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    std::uintptr_t address_;
    std::uintptr_t low_ = 0;
    std::uintptr_t high_ = 0;
    Field field_ = Field::low;
    int permissionIndex_ = 0;
    bool readable_ = false;
    bool writable_ = false;
    bool complete_ = false;
    bool found_ = false;
};

}  // namespace

bool findStackMapping(std::uintptr_t address, AddressRange& mapping) {
    static constexpr char kPath[] = "/proc/self/maps";
    const SysResult<int> opened = sysOpen(kPath, kOpenReadOnly | kOpenCloseOnExec);
    if (opened.failed()) {
        return false;
    }
    MapsLineReader reader(address);
    char buffer[1024];
    bool reading = true;
    while (reading) {
        const SysResult<long> got = sysRead(opened.value, buffer, sizeof buffer);
        if (got.failed() && got.error == kEintr) {
            continue;
        }
        if (got.failed() || got.value == 0) {
            break;
        }
        for (long i = 0; i < got.value && reading; ++i) {
            reading = reader.take(buffer[i]);
        }
    }
    sysClose(opened.value);
    if (reader.found()) {
        mapping = reader.mapping();
    }
    return reader.found();
}

}  // namespace kavro::sys
