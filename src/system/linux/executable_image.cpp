// The running program's own file, mapped read-only, for the symbol names of
// a stack trace. /proc/self/exe names the file the process runs even when
// it was started through a relative path or a link.
#include "system/executable_image.hpp"
#include "system/linux/linux_api.hpp"

namespace kavro::sys {

using namespace linux_abi;

MappedImage mapExecutableImage() {
    static constexpr char kPath[] = "/proc/self/exe";
    const SysResult<int> opened = sysOpen(kPath, kOpenReadOnly | kOpenCloseOnExec);
    if (opened.failed()) {
        return {nullptr, 0};
    }
    const int fd = opened.value;
    MappedImage image{nullptr, 0};
    const SysResult<long> end = sysLseek(fd, 0, kSeekEnd);
    if (!end.failed() && end.value > 0) {
        const auto length = static_cast<std::size_t>(end.value);
        const SysResult<void*> mapped = sysMmap(nullptr, length, kProtRead, kMapPrivate, fd, 0);
        if (!mapped.failed()) {
            image = {static_cast<const std::byte*>(mapped.value), length};
        }
    }
    sysClose(fd);  // the mapping stays valid without the descriptor
    return image;
}

void unmapExecutableImage(MappedImage image) {
    if (image.bytes != nullptr) {
        sysMunmap(image.bytes, image.size);
    }
}

}  // namespace kavro::sys
