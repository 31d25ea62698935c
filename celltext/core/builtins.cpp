#include "celltext/core/builtins.hpp"

namespace celltext {

namespace {
process_ref builtins_module;
}

borrowed_ref builtins_dict() noexcept {
    if (!builtins_module) {
        owned_ref module = owned_ref::steal(PyImport_ImportModule("builtins"));
        if (!module) return {};
        builtins_module.keep(std::move(module));
    }
    return PyModule_GetDict(builtins_module.get());
}

}  // namespace celltext
