// Names and texts that the extension passes to the interpreter again and again. Each
// one is declared once, at namespace scope, and made into an interned str when the
// extension is initialised, so that no later step can fail for want of it.
#pragma once

#include <Python.h>

#include "celltext/core/owned_ref.hpp"

namespace celltext {

class interned {
  public:
    // Declarations register themselves while the extension file is loaded.
    explicit interned(const char* text) noexcept : text_(text), next_(first_) { first_ = this; }
    interned(const interned&) = delete;
    interned& operator=(const interned&) = delete;

    // Borrowed; valid once intern_all() has succeeded.
    PyObject* get() const noexcept { return object_; }
    operator borrowed_ref() const noexcept { return object_; }  // NOLINT: implicit by design

    // Makes every declared text into its str: 0, or -1 with the exception set.
    static int intern_all() noexcept {
        for (interned* i = first_; i != nullptr; i = i->next_) {
            if (i->object_ != nullptr) continue;
            // Kept for the life of the process.
            i->object_ = PyUnicode_InternFromString(i->text_);
            if (i->object_ == nullptr) return -1;
        }
        return 0;
    }

  private:
    static inline interned* first_ = nullptr;
    const char* text_;
    interned* next_;
    PyObject* object_ = nullptr;
};

// Names that several files use, declared here once: the dunder names of modules and
// functions, and the module-description attributes that both module bodies complete.
inline interned s_name("__name__"), s_package("__package__"), s_spec("__spec__"),
    s_cached("__cached__"), s_module("__module__"), s_builtins("__builtins__"),
    s_loader("__loader__"), s_doc("__doc__"), s_file("__file__"), s_path("__path__"),
    s_origin("origin"), s_has_location("has_location");

// dict[key] = value for a declared name: 0, or -1 with the exception set.
inline int dict_set(PyObject* dict, const interned& key, borrowed_ref value) noexcept {
    return PyDict_SetItem(dict, key.get(), value.get());
}

}  // namespace celltext
