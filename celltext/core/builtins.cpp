/*
 * Finds interpreter modules once and keeps them: kept_module looks in sys.modules first and
 * imports only on a miss, and the builtins helpers build on it.
 */
#include "celltext/core/builtins.hpp"

namespace celltext {

borrowed_ref kept_module(process_ref& slot, const char* name) noexcept {
    return slot.get_or_keep([name] {
        owned_ref key = owned_ref::steal(PyUnicode_FromString(name));
        if (!key) return owned_ref();
        owned_ref module = owned_ref::steal(PyImport_GetModule(key.get()));
        // A lookup that failed with an error is passed on rather than hidden by an import attempt.
        if (module || PyErr_Occurred()) return module;
        return owned_ref::steal(PyImport_ImportModule(name));
    });
}

borrowed_ref builtins_module() noexcept {
    static process_ref module;
    return kept_module(module, "builtins");
}

borrowed_ref builtins_dict() noexcept {
    borrowed_ref module = builtins_module();
    if (!module) return {};
    return PyModule_GetDict(module.get());
}

}  // namespace celltext
