#include "celltext/core/extension_file.hpp"

#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace celltext {

namespace {

// Null until first asked; then a heap copy that lives as long as the process.
char* extension_directory = nullptr;

struct loaded_file_search {
    std::uintptr_t address;
    const char* path;
};

// The loader's list of loaded objects is walked rather than asking dladdr, whose only
// symbol version in glibc 2.34 and later would make the extension file need that glibc.
int find_loaded_file(dl_phdr_info* info, size_t, void* data) noexcept {
    auto* search = static_cast<loaded_file_search*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (search->address >= start && search->address - start < segment.p_memsz) {
            search->path = info->dlpi_name;
            return 1;
        }
    }
    return 0;
}

const char* directory_of_this_file() noexcept {
    if (extension_directory != nullptr) return extension_directory;
    loaded_file_search search{reinterpret_cast<std::uintptr_t>(&directory_of_this_file),
                              nullptr};
    if (dl_iterate_phdr(find_loaded_file, &search) == 0 || search.path == nullptr ||
        search.path[0] == '\0') {
        PyErr_SetString(PyExc_ImportError,
                        "cannot determine the path of the celltext extension file");
        return nullptr;
    }
    const char* path = search.path;
    const char* slash = std::strrchr(path, '/');
    // A bare file name was loaded from the working directory.
    size_t length = slash == nullptr ? 1 : static_cast<size_t>(slash - path);
    const char* source = slash == nullptr ? "." : path;
    if (slash == path) length = 0;  // a file in "/" itself
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, source, length);
    copy[length] = '\0';
    extension_directory = copy;
    return extension_directory;
}

}  // namespace

owned_ref module_file_value(const char* relative) noexcept {
    const char* directory = directory_of_this_file();
    if (directory == nullptr) return {};
    // Paths are bytes to the loader; they become str the way the interpreter decodes them.
    owned_ref prefix = owned_ref::steal(PyUnicode_DecodeFSDefault(directory));
    if (!prefix) return {};
    return owned_ref::steal(PyUnicode_FromFormat("%U/%s", prefix.get(), relative));
}

}  // namespace celltext
