/*
 * Defines a Python-visible function type whose body is a C function, set per object, dressed to
 * pass for a Python function. new_native_function builds one from a code object, globals, a
 * docstring and annotations. The code object gives the parameter count and names, and the name and
 * qualname the function starts with. A call arrives through vectorcall, whether or not the caller
 * uses the fast protocol: the arguments are bound by position and keyword into a fixed array,
 * mismatches raise the interpreter's TypeErrors, and the body runs inside one counted recursion
 * level. The attribute getters and setters keep the name and qualname strings, make the
 * annotations lazily, and keep `__module__` in the function's own dictionary. The
 * garbage-collector hooks release the owned slots.
 */
#include "celltext/core/native_function.hpp"

#include <structmember.h>

#include "celltext/core/calls.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/interpreter/argument_errors.hpp"
#include "celltext/core/interpreter/code_objects.hpp"
#include "celltext/core/interpreter/function_attributes.hpp"
#include "celltext/core/interpreter/threads.hpp"
#include "celltext/core/interpreter/vectorcall.hpp"

namespace celltext {

namespace {

// Each PyObject* slot except weakrefs holds a strong reference or null; function_clear and
// function_dealloc release them.
struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    // A code object: its argument count and local names define the parameters, and its name the
    // initial name and qualname.
    PyObject* code;
    // The module dictionary: it gives `__module__` until that is set, and native_function_globals
    // returns it.
    PyObject* globals;
    PyObject* annotations;  // null until first asked for, unless given at creation
    PyObject* annotate;     // what makes the annotations when asked for; null stands for None
    PyObject* dict;         // null until first asked for
    PyObject* weakrefs;
    native_body body;
};

function_object* as_function(borrowed_ref self) noexcept {
    return reinterpret_cast<function_object*>(self.get());
}
// At most MAX_NATIVE_PARAMETERS, which new_native_function checks, so it never overruns the bound
// array.
Py_ssize_t parameter_count(function_object* f) noexcept {
    return interpreter::code_argument_count(f->code);
}

// Argument binding with the interpreter's wording for Python functions.

PyObject* parameter_name(function_object* f, Py_ssize_t i) noexcept {
    // The first parameter_count names are the parameters, in order; i must stay below that count,
    // as PyTuple_GET_ITEM checks no bounds.
    return PyTuple_GET_ITEM(interpreter::code_local_names(f->code).get(), i);
}

void too_many_positional(function_object* f, Py_ssize_t given) noexcept {
    const Py_ssize_t count = parameter_count(f);
    // For example, one parameter and three given: "f() takes 1 positional argument but 3 were
    // given".
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->name,
                 count, count == 1 ? "" : "s", given, given == 1 ? "was" : "were");
}

// Lists the unbound parameters in parameter order, each as its repr. If building the message
// fails, the error that stopped it is left set in place of the TypeError.
void missing_arguments(function_object* f, PyObject* const* bound) noexcept {
    const Py_ssize_t count = parameter_count(f);
    owned_ref names = owned_ref::steal(PyList_New(0));
    if (!names) return;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (bound[i] != nullptr) continue;
        owned_ref quoted = owned_ref::steal(PyObject_Repr(parameter_name(f, i)));
        if (!quoted || PyList_Append(names.get(), quoted.get()) < 0) return;
    }
    const Py_ssize_t missing = PyList_GET_SIZE(names.get());
    owned_ref listed;
    if (missing == 1) {
        // One name is used as it is, e.g. 'a'; two give 'a' and 'b'.
        listed = owned_ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (missing == 2) {
        listed = owned_ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                                       PyList_GET_ITEM(names.get(), 1)));
    } else {
        // Three or more: all but the last are joined with commas, then ", and" precedes the last,
        // giving 'a', 'b', and 'c'.
        owned_ref head = owned_ref::steal(PyList_GetSlice(names.get(), 0, missing - 1));
        owned_ref separator = owned_ref::steal(PyUnicode_FromString(", "));
        if (!head || !separator) return;
        owned_ref joined = owned_ref::steal(PyUnicode_Join(separator.get(), head.get()));
        if (!joined) return;
        listed = owned_ref::steal(PyUnicode_FromFormat("%U, and %U", joined.get(),
                                                       PyList_GET_ITEM(names.get(), missing - 1)));
    }
    if (!listed) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->name,
                 missing, missing == 1 ? "" : "s", listed.get());
}

// TypeError for a keyword that names no parameter, with the suggestion of a close
// parameter name where the interpreter makes one for Python functions.
void unexpected_keyword(function_object* f, PyObject* keyword) noexcept {
    const Py_ssize_t count = parameter_count(f);
    owned_ref parameters = owned_ref::steal(
        PyTuple_GetSlice(interpreter::code_local_names(f->code).get(), 0, count));
    // If slicing the names fails, only the suggestion is lost: that error is cleared and the plain
    // message is raised.
    owned_ref suggestion =
        parameters ? interpreter::keyword_suggestion(parameters, keyword) : owned_ref();
    if (!parameters) PyErr_Clear();
    if (suggestion) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", f->name,
                     keyword, suggestion.get());
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->name,
                 keyword);
}

// Finds the parameter a keyword names: its index, -1 when none, -2 on error.
Py_ssize_t keyword_index(function_object* f, PyObject* keyword) noexcept {
    const Py_ssize_t count = parameter_count(f);
    // An identity pass first, so a keyword that is the very parameter string is found without
    // calling any comparison; the second pass finds strings that are equal but distinct.
    for (Py_ssize_t i = 0; i < count; ++i)
        if (parameter_name(f, i) == keyword) return i;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int equal = PyObject_RichCompareBool(keyword, parameter_name(f, i), Py_EQ);
        // A comparison that raises ends the search, and -2 carries its error to the caller.
        if (equal < 0) return -2;
        if (equal) return i;
    }
    return -1;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    function_object* f = as_function(self);
    const Py_ssize_t count = parameter_count(f);
    const Py_ssize_t given = interpreter::vectorcall_nargs(nargsf);
    // Zeroed, so null marks a parameter that nothing has bound yet.
    PyObject* bound[MAX_NATIVE_PARAMETERS] = {};
    // Surplus positional arguments are not copied; they are reported only after the keywords have
    // been checked.
    for (Py_ssize_t i = 0; i < given && i < count; ++i) bound[i] = args[i];
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        // Names coming from ** unpacking may be non-strings, and those are refused before any
        // lookup.
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->name);
            return nullptr;
        }
        const Py_ssize_t index = keyword_index(f, keyword);
        if (index == -2) return nullptr;
        if (index == -1) {
            unexpected_keyword(f, keyword);
            return nullptr;
        }
        // The parameter was already filled, by position or by an earlier keyword; for instance
        // f(1, a=2) where a is the first parameter.
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->name,
                         keyword);
            return nullptr;
        }
        // Keyword values follow the positional ones in args, so the value of keyword k sits at
        // args[given + k].
        bound[index] = args[given + k];
    }
    // Checked after the keywords, so a call that has both too many positionals and a bad keyword
    // reports the keyword.
    if (given > count) {
        too_many_positional(f, given);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (bound[i] == nullptr) {
            missing_arguments(f, bound);
            return nullptr;
        }
    }
    // A Python function's frame counts against the recursion limit once its arguments
    // are bound; these functions do the same, so that unbounded recursion through them
    // raises RecursionError instead of overflowing the C stack.
    if (interpreter::enter_recursive_call(interpreter::current_thread()) < 0) return nullptr;
    // The body gets every parameter bound, as borrowed non-null references in parameter order; it
    // returns a new reference, or empty with the exception set.
    owned_ref result = f->body(self, bound);
    // Runs whether or not the body failed, so the recursion count stays balanced.
    interpreter::leave_recursive_call();
    return result.release();
}

// Attributes.

PyObject* get_name(PyObject* self, void*) noexcept {
    return owned_ref::borrow(as_function(self)->name).release();
}
// Deletion (a null value) gets the same TypeError, so name and qualname are never null; repr and
// the argument errors format them with %U, which needs a str.
int set_string(PyObject** slot, PyObject* value, const char* what) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    replace_slot(*slot, value);
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_string(&as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) noexcept {
    return owned_ref::borrow(as_function(self)->qualname).release();
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_string(&as_function(self)->qualname, value, "__qualname__");
}
// Serves `__defaults__`, `__kwdefaults__` and `__closure__`, which these functions never have.
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) noexcept {
    function_object* f = as_function(self);
    if (f->annotations == nullptr) {
        owned_ref made;
        if (f->annotate != nullptr) {
            // As a Python function asks its __annotate__: for the values (format 1).
            owned_ref annotate = owned_ref::borrow(f->annotate);
            owned_ref format = owned_ref::steal(PyLong_FromLong(1));
            if (!format) return nullptr;
            made = call(annotate, format);
            if (!made) return nullptr;
            // A result that is not a dict is refused and not stored, so the next read calls
            // `__annotate__` again.
            if (!PyDict_Check(made.get())) {
                interpreter::refuse_annotate_result(made);
                return nullptr;
            }
        } else {
            // With nothing to make them, an empty dict is stored, so later reads and changes see
            // the same object.
            made = owned_ref::steal(PyDict_New());
            if (!made) return nullptr;
        }
        // The call may have set them meanwhile; what it returned wins, as for Python's.
        replace_slot(f->annotations, made);
    }
    return owned_ref::borrow(f->annotations).release();
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    // Assigning None and deleting both empty the slot, so the next read makes a fresh empty dict.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    function_object* f = as_function(self);
    replace_slot(f->annotations, value);
    // Annotations given (or taken away) are no longer made on request.
    clear_slot(f->annotate);
    return 0;
}

PyObject* get_annotate(PyObject* self, void*) noexcept {
    PyObject* annotate = as_function(self)->annotate;
    if (annotate == nullptr) Py_RETURN_NONE;
    return owned_ref::borrow(annotate).release();
}
int set_annotate(PyObject* self, PyObject* value, void*) noexcept {
    function_object* f = as_function(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    // None drops the callable but keeps any annotations already made.
    if (value == Py_None) {
        clear_slot(f->annotate);
        return 0;
    }
    if (!PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    replace_slot(f->annotate, value);
    // A new callable discards the annotations already made, so the next read calls it.
    clear_slot(f->annotations);
    return 0;
}

// __module__ lives in the function's own dictionary once set; until then it follows the
// module's current __name__.
PyObject* get_module(PyObject* self, void*) noexcept {
    function_object* f = as_function(self);
    if (f->dict != nullptr) {
        PyObject* own = PyDict_GetItemWithError(f->dict, s_module.get());
        if (own != nullptr) return owned_ref::borrow(own).release();
        if (PyErr_Occurred()) return nullptr;
    }
    // A globals dictionary without that entry gives None, not an error.
    PyObject* name = PyDict_GetItemWithError(f->globals, s_name.get());
    if (name != nullptr) return owned_ref::borrow(name).release();
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}
int set_module(PyObject* self, PyObject* value, void*) noexcept {
    function_object* f = as_function(self);
    // Created on demand; it is the same dictionary that `__dict__` exposes through tp_dictoffset.
    if (f->dict == nullptr) {
        f->dict = PyDict_New();
        if (f->dict == nullptr) return -1;
    }
    if (value == nullptr) {
        if (PyDict_DelItem(f->dict, s_module.get()) == 0) return 0;
        // Deleting a `__module__` that was never set raises AttributeError, as for other
        // attributes; after a deletion, reads follow the module's name again.
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_SetString(PyExc_AttributeError, "__module__");
        }
        return -1;
    }
    return PyDict_SetItem(f->dict, s_module.get(), value);
}

// Entries with no setter are read-only, so assigning to them raises.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    // Last but for the end of the table, which it becomes where functions have no
    // __annotate__.
    {interpreter::FUNCTIONS_HAVE_ANNOTATE ? "__annotate__" : nullptr, get_annotate, set_annotate,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null slot as None and allows deletion, so `__doc__` can be set or deleted;
// `__code__` and `__globals__` are read-only.
PyMemberDef function_members[] = {
    {const_cast<char*>("__doc__"), T_OBJECT, offsetof(function_object, doc), 0, nullptr},
    {const_cast<char*>("__code__"), T_OBJECT, offsetof(function_object, code), READONLY, nullptr},
    {const_cast<char*>("__globals__"), T_OBJECT, offsetof(function_object, globals), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled, and so copied, as Python functions are: by reference to the module attribute
// that the qualified name names (pickle looks it up and checks it is this very object).
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    // Only the qualified name is returned; pickle finds the module through the function's
    // `__module__`.
    return owned_ref::borrow(as_function(self)->qualname).release();
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Like Python functions, they become bound methods when found on an instance.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    // Reached through the class (no instance, or None), it gives the function itself.
    if (instance == nullptr || instance == Py_None) return owned_ref::borrow(self).release();
    return PyMethod_New(self, instance);
}

// The weak-reference list holds no strong references and the body is a plain C pointer, so neither
// is visited.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    function_object* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->annotations);
    Py_VISIT(f->annotate);
    Py_VISIT(f->dict);
    return 0;
}

// Breaks reference cycles through the slots that can be part of one (the module's
// dictionary holds the function, and the function its globals). Name, qualified name and
// code stay until deallocation: strs and code objects hold nothing that could lead back
// here, and a function whose cycle is being broken may still be asked for its repr or be
// called by a finaliser, which need them.
int function_clear(PyObject* self) noexcept {
    function_object* f = as_function(self);
    clear_slot(f->doc);
    clear_slot(f->globals);
    clear_slot(f->annotations);
    clear_slot(f->annotate);
    clear_slot(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    // Untracked first, so the collector cannot visit slots while they are being released.
    PyObject_GC_UnTrack(self);
    function_object* f = as_function(self);
    // Weak references are cleared while every slot is still in place, so their callbacks see an
    // intact object.
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    clear_slot(f->name);
    clear_slot(f->qualname);
    clear_slot(f->code);
    PyObject_GC_Del(self);
}

// Filled in once at static initialisation; PyType_Ready is called lazily, by new_native_function.
PyTypeObject native_function_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "celltext.native_function";
    type.tp_basicsize = sizeof(function_object);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(function_object, vectorcall);
    type.tp_repr = function_repr;
    // Calls made with a tuple and a dict also go through function_vectorcall, so there is one
    // binding path.
    type.tp_call = PyVectorcall_Call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    // The method-descriptor flag lets a method call pass the instance as the first argument
    // without making a bound method.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | interpreter::TPFLAGS_HAVE_VECTORCALL |
                    Py_TPFLAGS_METHOD_DESCRIPTOR;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_weaklistoffset = offsetof(function_object, weakrefs);
    type.tp_methods = function_methods;
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    type.tp_descr_get = function_get;
    type.tp_dictoffset = offsetof(function_object, dict);
    return type;
}();

}  // namespace

owned_ref new_native_function(borrowed_ref code, borrowed_ref globals, borrowed_ref doc,
                              borrowed_ref annotations, native_body body) noexcept {
    // Called at every creation; once the type is ready it returns at once.
    if (PyType_Ready(&native_function_type) < 0) return {};
    // Keeps every parameter inside the bound array of function_vectorcall.
    if (interpreter::code_argument_count(code) > MAX_NATIVE_PARAMETERS) {
        PyErr_SetString(PyExc_SystemError, "too many parameters for a native function");
        return {};
    }
    owned_ref annotation_copy;
    if (annotations) {
        // Copied, so later changes to the caller's dictionary do not reach the function.
        annotation_copy = owned_ref::steal(PyDict_Copy(annotations.get()));
        if (!annotation_copy) return {};
    }
    auto* f = PyObject_GC_New(function_object, &native_function_type);
    if (f == nullptr) return {};
    borrowed_ref name = interpreter::code_name(code);
    f->vectorcall = function_vectorcall;
    // Name and qualname both start as the code's name, so repr shows the plain name until qualname
    // is set.
    f->name = owned_ref::borrow(name).release();
    f->qualname = owned_ref::borrow(name).release();
    f->doc = owned_ref::borrow(doc).release();
    f->code = owned_ref::borrow(code).release();
    f->globals = owned_ref::borrow(globals).release();
    f->annotations = annotation_copy.release();
    f->annotate = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->body = body;
    // Tracked only after every slot is set, so traversal never reads uninitialised fields.
    PyObject_GC_Track(f);
    return owned_ref::steal(reinterpret_cast<PyObject*>(f));
}

// Borrowed, and the argument must be a function made by new_native_function, since its layout is
// read without a check.
borrowed_ref native_function_globals(borrowed_ref function) noexcept {
    return as_function(function)->globals;
}

borrowed_ref native_function_code(borrowed_ref function) noexcept {
    return as_function(function)->code;
}

}  // namespace celltext
