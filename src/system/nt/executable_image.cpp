// The running program's own file, mapped read-only as data, for the symbol
// names of a stack trace. The COFF symbol table lies after the sections, so
// the loader never maps it: the file is opened again by the image path of
// the process parameters.
#include "system/executable_image.hpp"
#include "system/nt/nt_api.hpp"
#include "system/pages.hpp"

namespace kavro::sys {

using namespace nt_abi;

namespace {

// The NT form of a Win32 path: "C:\dir\x.exe" and "\\?\C:\dir\x.exe" become
// "\??\C:\dir\x.exe", "\\server\share\x.exe" becomes
// "\??\UNC\server\share\x.exe". Gives the length in units written to `out`,
// which has room for the path and 8 more units.
std::size_t ntPathOf(const UnicodeString& path, char16_t* out) {
    const char16_t* units = path.buffer;
    std::size_t count = path.length / 2;
    std::size_t length = 0;
    auto append = [&](const char16_t* text, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[length++] = text[i];
    };
    append(u"\\??\\", 4);
    auto startsWith = [&](const char16_t* prefix, std::size_t n) {
        if (count < n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (units[i] != prefix[i]) return false;
        }
        return true;
    };
    if (startsWith(u"\\\\?\\", 4) || startsWith(u"\\??\\", 4)) {
        units += 4;
        count -= 4;
    } else if (startsWith(u"\\\\", 2)) {
        append(u"UNC\\", 4);
        units += 2;
        count -= 2;
    }
    append(units, count);
    return length;
}

NtHandle openImageFile() {
    const UnicodeString& imagePath = processParameters().imagePathName;
    const std::size_t bytes = (imagePath.length / 2 + 8) * sizeof(char16_t);
    auto* path = static_cast<char16_t*>(allocatePages(bytes));
    if (path == nullptr) {
        return nullptr;
    }
    const std::size_t units = ntPathOf(imagePath, path);
    UnicodeString name{static_cast<std::uint16_t>(units * 2), static_cast<std::uint16_t>(units * 2),
                       path};
    NtHandle file = nullptr;
    if (units * 2 <= 0xFFFF) {
        ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &name,
                                    OBJ_CASE_INSENSITIVE,     nullptr, nullptr};
        IoStatusBlock ioStatus{};
        // Whoever else has the file open (the loader, for one) may go on
        // reading, writing or deleting it.
        const NtStatus status =
            NtCreateFile(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &ioStatus, nullptr, 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
        if (!succeeded(status)) {
            file = nullptr;
        }
    }
    freePages(path, bytes);
    return file;
}

}  // namespace

MappedImage mapExecutableImage() {
    NtHandle file = openImageFile();
    if (file == nullptr) {
        return {nullptr, 0};
    }
    MappedImage image{nullptr, 0};
    FileStandardInformationData standard{};
    IoStatusBlock ioStatus{};
    NtHandle section = nullptr;
    if (succeeded(NtQueryInformationFile(file, &ioStatus, &standard, sizeof standard,
                                         FileStandardInformation)) &&
        standard.endOfFile > 0 &&
        succeeded(NtCreateSection(&section, SECTION_QUERY | SECTION_MAP_READ, nullptr, nullptr,
                                  PAGE_READONLY, SEC_COMMIT, file))) {
        void* base = nullptr;
        std::size_t viewBytes = 0;  // the whole file
        if (succeeded(NtMapViewOfSection(section, currentProcess(), &base, 0, 0, nullptr,
                                         &viewBytes, VIEW_UNMAP, 0, PAGE_READONLY))) {
            image = {static_cast<const std::byte*>(base),
                     static_cast<std::size_t>(standard.endOfFile)};
        }
        NtClose(section);  // the view stays valid without the handles
    }
    NtClose(file);
    return image;
}

void unmapExecutableImage(MappedImage image) {
    if (image.bytes != nullptr) {
        NtUnmapViewOfSection(currentProcess(), const_cast<std::byte*>(image.bytes));
    }
}

}  // namespace kavro::sys
