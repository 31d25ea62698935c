#include "celltext/core/extension_file.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace celltext {

namespace {

// Null until first asked; then a heap copy that lives as long as the process.
char* extension_directory = nullptr;

const char* directory_of_this_file() noexcept {
    if (extension_directory != nullptr) return extension_directory;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&directory_of_this_file), &info) == 0 ||
        info.dli_fname == nullptr) {
        PyErr_SetString(PyExc_ImportError,
                        "cannot determine the path of the celltext extension file");
        return nullptr;
    }
    const char* path = info.dli_fname;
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
