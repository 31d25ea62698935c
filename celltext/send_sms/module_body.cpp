#include "celltext/package/module_registry.hpp"
namespace celltext {
PyObject* exec_send_sms_module(PyObject* module, module_registry_entry*) noexcept {
    Py_INCREF(module);
    return module;
}
}
