// Names and texts that the extension passes to the interpreter again and again. Each is
// made into an interned str at first use and kept for the life of the process.
#pragma once

#include <Python.h>

namespace celltext {

class interned {
public:
    constexpr explicit interned(const char* text) noexcept : text_(text) {}
    interned(const interned&) = delete;
    interned& operator=(const interned&) = delete;

    // Borrowed; null with the exception set only if the first use runs out of memory.
    PyObject* get() noexcept {
        if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
        return object_;
    }
    const char* text() const noexcept { return text_; }

private:
    const char* text_;
    PyObject* object_ = nullptr;  // deliberately never released: lives as long as the process
};

}  // namespace celltext
