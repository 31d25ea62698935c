// The finder and loader of the modules held in this extension file. The type object
// itself stands on sys.meta_path and is the loader of the specs it makes; instances,
// each bound to one registry entry, serve sys.path_importer_cache so that module
// listing tools can enumerate a package's submodules.
#include <cstring>

#include "celltext/core/builtins.hpp"
#include "celltext/core/interpreter/exceptions.hpp"
#include "celltext/core/interpreter/modules.hpp"
#include "celltext/core/owned_ref.hpp"
#include "celltext/package/module_attributes.hpp"
#include "celltext/package/module_registry.hpp"

namespace celltext {

namespace {

struct loader_object {
    PyObject_HEAD
    module_registry_entry* entry;
};

process_ref module_spec_class;  // importlib._bootstrap.ModuleSpec, kept once fetched

owned_ref make_spec(borrowed_ref full_name, bool is_package) noexcept {
    borrowed_ref spec_class = module_spec_class.get_or_keep([] {
        borrowed_ref bootstrap = import_bootstrap();
        return bootstrap ? owned_ref::steal(PyObject_GetAttrString(bootstrap.get(), "ModuleSpec"))
                         : owned_ref();
    });
    if (!spec_class) return {};
    owned_ref args = owned_ref::steal(
        PyTuple_Pack(2, full_name.get(), reinterpret_cast<PyObject*>(&embedded_module_loader)));
    owned_ref kwargs =
        owned_ref::steal(Py_BuildValue("{s:O}", "is_package", is_package ? Py_True : Py_False));
    if (!args || !kwargs) return {};
    owned_ref spec = owned_ref::steal(PyObject_Call(spec_class.get(), args.get(), kwargs.get()));
    // The interpreter's call already reports a result that comes with an exception set as
    // a SystemError. Should a result still arrive with one pending, it is used and the
    // exception dropped: a method that returned both would fail its own caller with a
    // SystemError instead of finding the module.
    if (spec && PyErr_Occurred()) PyErr_Clear();
    return spec;
}

// PyModule_NewObject(name), for any object as the name. The interpreter's own call
// expects an exact str (3.13 aborts for a name the collector tracks, such as an instance
// of a str subclass), so the module is made under an exact str and then given the very
// object as its __name__, which is all that the call does with it otherwise.
owned_ref new_module(borrowed_ref name) noexcept {
    owned_ref exact = PyUnicode_CheckExact(name.get()) ? owned_ref::borrow(name)
                      : PyUnicode_Check(name.get())
                          ? owned_ref::steal(PyUnicode_FromObject(name.get()))
                          : owned_ref::steal(PyUnicode_FromString("?"));
    if (!exact) return {};
    owned_ref module = owned_ref::steal(PyModule_NewObject(exact.get()));
    if (!module || exact.get() == name.get()) return module;
    if (PyObject_SetAttrString(module.get(), "__name__", name.get()) < 0) return {};
    return module;
}

void loader_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    PyObject_GC_Del(self);
}

int loader_traverse(PyObject*, visitproc, void*) noexcept { return 0; }

PyObject* loader_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<%s for '%s'>", Py_TYPE(self)->tp_name,
                                reinterpret_cast<loader_object*>(self)->entry->full_name);
}

PyObject* iter_modules(PyObject* self, PyObject* prefix) noexcept {
    const int use_prefix = PyObject_IsTrue(prefix);
    if (use_prefix < 0) return nullptr;
    const char* own = reinterpret_cast<loader_object*>(self)->entry->full_name;
    const size_t own_length = std::strlen(own);
    owned_ref result = owned_ref::steal(PyList_New(0));
    if (!result) return nullptr;
    for (auto* e = module_registry; e->full_name != nullptr; ++e) {
        const char* name = e->full_name;
        if (std::strncmp(name, own, own_length) != 0 || name[own_length] != '.') continue;
        const char* last = name + own_length + 1;
        if (*last == '\0' || std::strchr(last, '.') != nullptr) continue;
        owned_ref listed = owned_ref::steal(PyUnicode_FromString(last));
        if (!listed) return nullptr;
        if (use_prefix) {
            listed = owned_ref::steal(PyNumber_Add(prefix, listed.get()));
            if (!listed) return nullptr;
        }
        owned_ref item = owned_ref::steal(Py_BuildValue(
            "(OO)", listed.get(), (e->flags & REGISTRY_FLAG_PACKAGE) ? Py_True : Py_False));
        if (!item || PyList_Append(result.get(), item.get()) < 0) return nullptr;
    }
    return result.release();
}

// Closes a file object at once rather than whenever the collector gets to it; an object
// without close() is left to the collector. 0, or -1 with the exception set.
int close_file(PyObject* file) noexcept {
    owned_ref close = owned_ref::steal(PyObject_GetAttrString(file, "close"));
    if (!close) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    owned_ref closed = owned_ref::steal(PyObject_CallObject(close.get(), nullptr));
    return closed ? 0 : -1;
}

PyObject* get_data(PyObject*, PyObject* filename) noexcept {
    borrowed_ref builtins = builtins_module();
    if (!builtins) return nullptr;
    owned_ref file =
        owned_ref::steal(PyObject_CallMethod(builtins.get(), "open", "Os", filename, "rb"));
    if (!file) return nullptr;
    owned_ref data = owned_ref::steal(PyObject_CallMethod(file.get(), "read", nullptr));
    if (!data) {
        // The read's exception is the one the caller sees; closing is still tried, with
        // that exception set aside, and its own failure is dropped.
        interpreter::keeping_pending(interpreter::current_thread(),
                                     [&file] { return close_file(file.get()); });
        return nullptr;
    }
    // A close that fails after a good read is reported, as leaving a `with` block does.
    if (close_file(file.get()) < 0) return nullptr;
    return data.release();
}

PyObject* find_module(PyObject*, PyObject* full_name) noexcept {
    module_registry_entry* entry;
    const int found = find_registry_entry(full_name, &entry);
    if (found < 0) return nullptr;
    if (found == 0) Py_RETURN_NONE;
    return new_ref(reinterpret_cast<PyObject*>(&embedded_module_loader)).release();
}

PyObject* load_module(PyObject*, PyObject* full_name) noexcept {
    owned_ref module = new_module(full_name);
    if (!module) return nullptr;
    return registry_load(module, full_name).release();
}

PyObject* is_package(PyObject*, PyObject* full_name) noexcept {
    module_registry_entry* entry;
    const int found = find_registry_entry(full_name, &entry);
    if (found < 0) return nullptr;
    if (found == 0) Py_RETURN_NONE;
    return PyBool_FromLong((entry->flags & REGISTRY_FLAG_PACKAGE) != 0);
}

PyObject* module_repr(PyObject*, PyObject* module) noexcept {
    const char* name = PyModule_GetName(module);
    if (name == nullptr) return nullptr;
    owned_ref file = owned_ref::steal(PyModule_GetFilenameObject(module));
    if (!file) return nullptr;
    return PyUnicode_FromFormat("<module '%s' from %R>", name, file.get());
}

PyObject* find_spec(PyObject*, PyObject* full_name) noexcept {
    module_registry_entry* entry;
    const int found = find_registry_entry(full_name, &entry);
    if (found < 0) return nullptr;
    if (found == 0) Py_RETURN_NONE;
    return make_spec(full_name, (entry->flags & REGISTRY_FLAG_PACKAGE) != 0).release();
}

PyObject* create_module(PyObject*, PyObject* spec) noexcept {
    owned_ref name = owned_ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return new_module(name).release();
}

PyObject* exec_module(PyObject*, PyObject* module) noexcept {
    owned_ref name = owned_ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (!name) return nullptr;
    return registry_load(module, name).release();
}

// How a method takes its arguments: the parser's format, which also names the method in
// its errors, and the keyword names. Each method has one required argument and up to two
// optional ones, which are accepted and ignored.
struct method_signature {
    const char* format;
    const char* keywords[4];
};

constexpr method_signature ITER_MODULES{"O:iter_modules", {"package"}};
constexpr method_signature GET_DATA{"O:get_data", {"filename"}};
constexpr method_signature FIND_MODULE{"O|O:find_module", {"fullname", "unused"}};
constexpr method_signature LOAD_MODULE{"O|O:load_module", {"fullname", "unused"}};
constexpr method_signature IS_PACKAGE{"O:is_package", {"fullname"}};
constexpr method_signature MODULE_REPR{"O|O:module_repr", {"fullname", "unused"}};
constexpr method_signature FIND_SPEC{"O|OO:find_spec", {"fullname", "is_package", "path"}};
constexpr method_signature CREATE_MODULE{"O:create_module", {"spec"}};
constexpr method_signature EXEC_MODULE{"O:exec_module", {"module"}};

// A method as the interpreter calls it: another interpreter is refused before anything
// else (the methods work on this extension's state, which belongs to the main one), then
// the arguments are parsed and the required one handed to `Body`.
template <const method_signature& Signature, PyObject* (*Body)(PyObject*, PyObject*) noexcept>
PyObject* method(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    if (interpreter::refuse_other_interpreters() < 0) return nullptr;
    PyObject* argument = nullptr;
    PyObject* ignored[2] = {nullptr, nullptr};
    // The parser fills only the pointers that the format names.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Signature.format,
                                     const_cast<char**>(Signature.keywords), &argument,
                                     &ignored[0], &ignored[1]))
        return nullptr;
    return Body(self, argument);
}

// Method tables store every C function under one pointer type.
PyCFunction as_method(PyObject* (*f)(PyObject*, PyObject*, PyObject*) noexcept) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int STATIC_METHOD = METH_VARARGS | METH_KEYWORDS | METH_STATIC;

PyMethodDef loader_methods[] = {
    {"iter_modules", as_method(method<ITER_MODULES, iter_modules>), METH_VARARGS | METH_KEYWORDS,
     "List the submodules of this entry's package as (name, is_package) tuples."},
    {"get_data", as_method(method<GET_DATA, get_data>), STATIC_METHOD,
     "Return the bytes of a file."},
    {"find_module", as_method(method<FIND_MODULE, find_module>), STATIC_METHOD,
     "Return this loader if the file holds the module, else None."},
    {"load_module", as_method(method<LOAD_MODULE, load_module>), STATIC_METHOD,
     "Load a module held in this file into a new module object."},
    {"is_package", as_method(method<IS_PACKAGE, is_package>), STATIC_METHOD,
     "True for a package held in this file, False for a module, else None."},
    {"module_repr", as_method(method<MODULE_REPR, module_repr>), STATIC_METHOD,
     "Return the repr of a module."},
    {"find_spec", as_method(method<FIND_SPEC, find_spec>), STATIC_METHOD,
     "Return a module spec if the file holds the module, else None."},
    {"create_module", as_method(method<CREATE_MODULE, create_module>), STATIC_METHOD,
     "Create an empty module for a spec."},
    {"exec_module", as_method(method<EXEC_MODULE, exec_module>), STATIC_METHOD,
     "Run a module's body."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject embedded_module_loader = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "embedded_module_loader";
    type.tp_basicsize = sizeof(loader_object);
    type.tp_dealloc = loader_dealloc;
    type.tp_repr = loader_repr;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_doc = "Finder and loader of the modules held in the celltext extension file.";
    type.tp_traverse = loader_traverse;
    type.tp_methods = loader_methods;
    return type;
}();

owned_ref new_embedded_module_loader(module_registry_entry* entry) noexcept {
    if (PyType_Ready(&embedded_module_loader) < 0) return {};
    auto* self = PyObject_GC_New(loader_object, &embedded_module_loader);
    if (self == nullptr) return {};
    self->entry = entry;
    PyObject_GC_Track(self);
    return owned_ref::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace celltext
