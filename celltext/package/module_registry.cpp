#include "celltext/package/module_registry.hpp"

#include <cstdlib>
#include <cstring>

#include "celltext/core/interpreter/modules.hpp"

namespace celltext {

module_registry_entry module_registry[] = {
    {"celltext", exec_package_module, REGISTRY_FLAG_PACKAGE},
    {"celltext.send_sms", exec_send_sms_module, 0},
    {nullptr, nullptr, 0},
};

namespace {

module_registry_entry* registered = nullptr;

constexpr size_t NAME_BUFFER_SIZE = 2048;

bool under_local_root(const char* name, const char* root, size_t root_length) noexcept {
    return std::strncmp(name, root, root_length) == 0 &&
           (name[root_length] == '\0' || name[root_length] == '.');
}

// Under an outer package (the import system loads us as "outer.celltext"), every name
// that starts with our own root gets the outer prefix. All names are checked before
// any is changed, so a failure leaves the table as it was.
int reroot(module_registry_entry* registry) noexcept {
    const char* context = interpreter::package_context();
    if (context == nullptr) return 0;
    const char* dot = std::strrchr(context, '.');
    if (dot == nullptr) return 0;
    const size_t prefix_length = static_cast<size_t>(dot - context) + 1;  // with the dot
    const char* root = dot + 1;
    const size_t root_length = std::strlen(root);
    for (auto* e = registry; e->full_name != nullptr; ++e) {
        if (!under_local_root(e->full_name, root, root_length)) continue;
        if (prefix_length + std::strlen(e->full_name) > NAME_BUFFER_SIZE - 1) {
            PyErr_Format(PyExc_ImportError,
                         "cannot register module %s under %s: the full name would be longer "
                         "than %d bytes",
                         e->full_name, context, static_cast<int>(NAME_BUFFER_SIZE - 1));
            return -1;
        }
    }
    for (auto* e = registry; e->full_name != nullptr; ++e) {
        if (!under_local_root(e->full_name, root, root_length)) continue;
        char buffer[NAME_BUFFER_SIZE];
        std::memcpy(buffer, context, prefix_length);
        std::strcpy(buffer + prefix_length, e->full_name);
        // Lives as long as the process, like the table itself.
        char* copy = static_cast<char*>(std::malloc(std::strlen(buffer) + 1));
        if (copy == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        std::strcpy(copy, buffer);
        e->full_name = copy;
    }
    return 0;
}

}  // namespace

int register_module_registry(module_registry_entry* registry) noexcept {
    if (registered != nullptr) return 0;
    // Names are re-rooted once, even when a later step fails and registration is tried
    // again.
    static bool rerooted = false;
    if (!rerooted) {
        if (reroot(registry) < 0) return -1;
        rerooted = true;
    }
    if (PyType_Ready(&embedded_module_loader) < 0) return -1;
    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
    if (meta_path == nullptr || !PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_ImportError, "sys.meta_path is missing or not a list");
        return -1;
    }
    if (PyList_Insert(meta_path, 2, reinterpret_cast<PyObject*>(&embedded_module_loader)) < 0)
        return -1;
    registered = registry;
    return 0;
}

int find_registry_entry(borrowed_ref full_name, module_registry_entry** entry) noexcept {
    Py_ssize_t length;
    const char* name = PyUnicode_AsUTF8AndSize(full_name.get(), &length);
    if (name == nullptr) {
        // A str with no UTF-8 form (a file name's undecodable byte, kept as a lone
        // surrogate) cannot be one of ours; not found lets the other finders answer it.
        if (!PyUnicode_Check(full_name.get()) || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    module_registry_entry* table = registered != nullptr ? registered : module_registry;
    for (auto* e = table; e->full_name != nullptr; ++e) {
        if (std::strlen(e->full_name) == static_cast<size_t>(length) &&
            std::memcmp(e->full_name, name, static_cast<size_t>(length)) == 0) {
            *entry = e;
            return 1;
        }
    }
    return 0;
}

owned_ref registry_load(borrowed_ref module, borrowed_ref full_name) noexcept {
    module_registry_entry* entry = nullptr;
    const int found = find_registry_entry(full_name, &entry);
    if (found < 0) return {};
    if (found == 0) return new_ref(Py_None);

    if (PyObject_SetItem(PyImport_GetModuleDict(), full_name.get(), module.get()) < 0) return {};
    owned_ref result = entry->exec_function(module, entry);
    if (result) {
        owned_ref spec = owned_ref::steal(PyObject_GetAttrString(result.get(), "__spec__"));
        if (!spec) return {};
        if (spec.get() != Py_None && PyObject_HasAttrString(spec.get(), "_initializing") &&
            PyObject_SetAttrString(spec.get(), "_initializing", Py_False) < 0)
            return {};
    }
    if (PyErr_Occurred()) return {};
    // The body may have replaced its own entry; what sys.modules holds now is the module.
    owned_ref loaded = owned_ref::steal(PyImport_GetModule(full_name.get()));
    if (!loaded && !PyErr_Occurred())
        PyErr_Format(PyExc_ImportError, "Loaded module %R not found in sys.modules",
                     full_name.get());
    return loaded;
}

}  // namespace celltext
