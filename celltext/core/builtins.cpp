#include "celltext/core/builtins.hpp"

namespace celltext {

namespace {
PyObject* builtins_module = nullptr;  // kept for the life of the process
}

PyObject* builtins_dict() noexcept {
    if (builtins_module == nullptr) builtins_module = PyImport_ImportModule("builtins");
    if (builtins_module == nullptr) return nullptr;
    return PyModule_GetDict(builtins_module);
}

}  // namespace celltext
