// The running program's own file, mapped read-only, for the symbol names of
// a stack trace. /proc/self/exe names the file the process runs even when
// it was started through a relative path or a link.
#include "system/executable_image.hpp"
#include "system/linux/syscall.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {
constexpr long kOpenReadOnlyCloseOnExec = 0 | 02000000;
constexpr long kSeekEnd = 2;
constexpr long kProtRead = 0x1;
constexpr long kMapPrivate = 0x02;
}  // namespace

MappedImage mapExecutableImage() {
    static constexpr char kPath[] = "/proc/self/exe";
    const SyscallResult opened =
        decode(syscall2(Nr::open, reinterpret_cast<long>(kPath), kOpenReadOnlyCloseOnExec));
    if (opened.failed()) {
        return {nullptr, 0};
    }
    const long fd = opened.value;
    MappedImage image{nullptr, 0};
    const SyscallResult end = decode(syscall3(Nr::lseek, fd, 0, kSeekEnd));
    if (!end.failed() && end.value > 0) {
        const SyscallResult mapped =
            decode(syscall6(Nr::mmap, 0, end.value, kProtRead, kMapPrivate, fd, 0));
        if (!mapped.failed()) {
            image = {reinterpret_cast<const std::byte*>(mapped.value),
                     static_cast<std::size_t>(end.value)};
        }
    }
    syscall1(Nr::close, fd);  // the mapping stays valid without the descriptor
    return image;
}

void unmapExecutableImage(MappedImage image) {
    if (image.bytes != nullptr) {
        syscall2(Nr::munmap, reinterpret_cast<long>(image.bytes), static_cast<long>(image.size));
    }
}

}  // namespace kavro::sys
