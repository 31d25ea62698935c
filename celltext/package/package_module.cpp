// The body of the package module `celltext`: registers the finder, gives the package
// its attributes and makes its search directory known to the path importer cache.
#include "celltext/package/package_module.hpp"

#include "celltext/core/builtins.hpp"
#include "celltext/core/extension_file.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/calls.hpp"
#include "celltext/core/interpreter/code_objects.hpp"
#include "celltext/core/running_frame.hpp"
#include "celltext/package/module_attributes.hpp"

namespace celltext::package_module {

namespace {

// Names the second search directory of the package; "/notexist" when unset.
constexpr const char* SEARCH_PATH_VARIABLE = "CELLTEXT_SEARCH_PATH";

// Every step of the body reports the first line.
const line_table package_lines(1, {});

// Set at the start of run_body rather than its end, so a body that fails part way is never run
// again: exec_package_module then returns the module as it stands, as the exec function contract
// requires.
bool has_run = false;

interned s_search_locations("submodule_search_locations");

// __path__: the directory that the package's __file__ names, then the configurable
// second directory. `os` is imported for each of the two on purpose, as a module body
// that imports it in each of its two statements would: whatever sys.modules holds under
// "os" at each moment is the module used.
owned_ref build_search_path(borrowed_ref file) noexcept {
    owned_ref os = owned_ref::steal(PyImport_ImportModule("os"));
    if (!os) return {};
    owned_ref os_path = owned_ref::steal(PyObject_GetAttrString(os.get(), "path"));
    if (!os_path) return {};
    owned_ref dirname = owned_ref::steal(PyObject_GetAttrString(os_path.get(), "dirname"));
    if (!dirname) return {};
    // The package's own directory, e.g. "/x/celltext/__init__.py" gives "/x/celltext".
    owned_ref first = call(dirname, file);
    if (!first) return {};

    os = owned_ref::steal(PyImport_ImportModule("os"));
    if (!os) return {};
    owned_ref environ = owned_ref::steal(PyObject_GetAttrString(os.get(), "environ"));
    if (!environ) return {};
    // get falls back only when the variable is absent, so a variable set to "" gives an empty
    // second directory.
    owned_ref second = owned_ref::steal(
        PyObject_CallMethod(environ.get(), "get", "ss", SEARCH_PATH_VARIABLE, "/notexist"));
    if (!second) return {};
    // Py_BuildValue takes its own references to both items, so first and second still release
    // theirs.
    return owned_ref::steal(Py_BuildValue("[OO]", first.get(), second.get()));
}

// Caches a loader bound to the package's entry under the first __path__ directory. With a null
// entry (the entry point's run), the entry is found by __name__, which may be a re-rooted name
// such as "outer.celltext".
int update_path_importer_cache(PyObject* dict, module_registry_entry* entry) noexcept {
    PyObject* path = PyDict_GetItemWithError(dict, s_path.get());  // borrowed
    if (path == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__path__");
        return -1;
    }
    // Only the first directory is cached; an empty __path__ fails here with IndexError.
    owned_ref key = owned_ref::steal(PySequence_GetItem(path, 0));
    if (!key) return -1;
    if (entry == nullptr) {
        PyObject* name = PyDict_GetItemWithError(dict, s_name.get());
        if (name == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__name__");
            return -1;
        }
        const int found = find_registry_entry(name, &entry);
        if (found < 0) return -1;
        // With no entry there is nothing to bind the loader to, so not found becomes an
        // ImportError.
        if (found == 0) {
            PyErr_Format(PyExc_ImportError, "no module named %R is held in the celltext extension",
                         name);
            return -1;
        }
    }
    PyObject* cache = PySys_GetObject("path_importer_cache");  // borrowed
    if (cache == nullptr) {
        PyErr_SetString(PyExc_ImportError, "sys.path_importer_cache is missing");
        return -1;
    }
    owned_ref finder = new_embedded_module_loader(entry);
    if (!finder) return -1;
    // Replaces any finder cached earlier for the same directory.
    return PyObject_SetItem(cache, key.get(), finder.get());
}

// Gives the spec the location it lacked: origin is the file, and submodule_search_locations is the
// very __path__ list, so later changes to __path__ show in the spec.
int complete_spec(PyObject* dict, borrowed_ref file) noexcept {
    PyObject* spec = PyDict_GetItemWithError(dict, s_spec.get());
    PyObject* path = spec ? PyDict_GetItemWithError(dict, s_path.get()) : nullptr;
    if (spec == nullptr || path == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__spec__");
        return -1;
    }
    // Own references keep both objects alive across the attribute writes, which can run Python
    // code that changes the dictionary.
    owned_ref keep_spec = owned_ref::borrow(spec);
    owned_ref keep_path = owned_ref::borrow(path);
    if (PyObject_SetAttr(spec, s_origin.get(), file.get()) < 0) return -1;
    if (PyObject_SetAttr(spec, s_has_location.get(), Py_True) < 0) return -1;
    return PyObject_SetAttr(spec, s_search_locations.get(), path);
}

}  // namespace

bool body_has_run() noexcept { return has_run; }

owned_ref run_body(borrowed_ref module, module_registry_entry* entry) noexcept {
    has_run = true;
    owned_ref keep_module = owned_ref::borrow(module);
    // Registration comes first: it re-roots the registry's names before update_path_importer_cache
    // looks __name__ up, and it puts the finder on sys.meta_path.
    if (register_module_registry(module_registry) < 0) return {};
    owned_ref file = module_file_value("celltext/__init__.py");
    if (!file) return {};
    owned_ref code = interpreter::make_code_object(file, "<module celltext>", package_lines, 0,
                                                   nullptr, 0, interpreter::MODULE_CODE_FLAGS);
    if (!code) return {};

    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    if (dict == nullptr) return {};
    PyObject* name = PyDict_GetItemWithError(dict, s_name.get());
    if (name == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__name__");
        return {};
    }
    // The module is a package, so __package__ is its own name.
    if (dict_set(dict, s_package, name) < 0) return {};
    if (write_module_attributes(module, file) < 0) return {};
    borrowed_ref builtins = builtins_dict();
    if (!builtins) return {};

    // Every failure after a successful enter returns through frame.fail, and success goes through
    // leave, so the frame entered here is not left open.
    running_frame frame;
    if (frame.enter(code, package_lines, dict, dict, builtins) < 0) return {};
    // __path__ is stored before the two steps below, which both read it from the dictionary.
    owned_ref path = build_search_path(file);
    if (!path) return frame.fail();
    if (dict_set(dict, s_path, path) < 0) return frame.fail();
    if (update_path_importer_cache(dict, entry) < 0) return frame.fail();
    if (complete_spec(dict, file) < 0) return frame.fail();
    if (frame.leave() < 0) return {};

    // Written after the frame is left, outside the body's own steps.
    if (dict_set(dict, s_cached, Py_None) < 0) return {};
    return keep_module;
}

}  // namespace celltext::package_module

namespace celltext {

// The finder's path into the body: when the entry point has already run it, the module is returned
// unchanged; otherwise the entry is passed, so no lookup by name is needed.
owned_ref exec_package_module(borrowed_ref module, module_registry_entry* entry) noexcept {
    if (package_module::body_has_run()) return owned_ref::borrow(module);
    return package_module::run_body(module, entry);
}

}  // namespace celltext
