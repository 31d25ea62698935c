// serial_ports(): the serial ports of the host that can be opened right now, in the
// order of the candidates: COM1 to COM256 on Windows, otherwise the device files that
// glob finds.
#include "celltext/core/builtins.hpp"
#include "celltext/core/calls.hpp"
#include "celltext/core/caught_exception.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/running_frame.hpp"
#include "celltext/send_sms/loop_tick.hpp"
#include "celltext/send_sms/module_globals.hpp"
#include "celltext/send_sms/native_function.hpp"
#include "celltext/send_sms/sms_module.hpp"

namespace celltext {

// Lines of the function's statements, as its frame reports them.
constexpr int LINE_TEST_WIN = 23, LINE_WINDOWS_NAMES = 24, LINE_TEST_LINUX = 25,
              LINE_GLOB_LINUX = 27, LINE_TEST_DARWIN = 28, LINE_GLOB_DARWIN = 29,
              LINE_UNSUPPORTED = 31, LINE_RESULT = 33, LINE_LOOP = 34, LINE_OPEN = 36,
              LINE_CLOSE = 37, LINE_APPEND = 38, LINE_HANDLER = 39;

// The probing loop's lines first: tracebacks are made there most often.
constexpr line_table sms_module::serial_ports_lines(
    15, {LINE_OPEN, LINE_CLOSE, LINE_APPEND, LINE_LOOP, LINE_HANDLER, LINE_WINDOWS_NAMES,
         LINE_TEST_WIN, LINE_TEST_LINUX, LINE_GLOB_LINUX, LINE_TEST_DARWIN, LINE_GLOB_DARWIN,
         LINE_UNSUPPORTED, LINE_RESULT});
constexpr line_table sms_module::listcomp_lines(LINE_WINDOWS_NAMES, {});

namespace {

// The line with its offset in the function's table, worked out when compiling.
constexpr frame_line at(int line) noexcept { return sms_module::serial_ports_lines.at(line); }

constexpr int WINDOWS_PORT_COUNT = 256;

interned s_sys("sys"), s_serial("serial"), s_platform("platform"), s_startswith("startswith"),
    s_glob("glob"), s_serial_class("Serial"), s_close("close"),
    s_serial_exception("SerialException"), s_win("win"), s_linux("linux"), s_cygwin("cygwin"),
    s_darwin("darwin"), s_linux_pattern("/dev/tty[A-Za-z]*"), s_darwin_pattern("/dev/tty.*"),
    s_unsupported("Unsupported platform");

// sys.platform.startswith(prefix), read afresh: 1, 0, or -1 with the exception set.
int platform_starts_with(running_frame& frame, interned& prefix) noexcept {
    owned_ref sys = owned_ref::steal(load_global(frame, s_sys));
    if (!sys) return -1;
    owned_ref platform = owned_ref::steal(PyObject_GetAttr(sys.get(), s_platform.get()));
    if (!platform) return -1;
    owned_ref answer =
        owned_ref::steal(call_method(platform.get(), s_startswith.get(), prefix.get()));
    if (!answer) return -1;
    return PyObject_IsTrue(answer.get());
}

PyObject* glob_devices(running_frame& frame, interned& pattern) noexcept {
    owned_ref glob = owned_ref::steal(load_global(frame, s_glob));
    if (!glob) return nullptr;
    owned_ref function = owned_ref::steal(PyObject_GetAttr(glob.get(), s_glob.get()));
    if (!function) return nullptr;
    return call(function.get(), {pattern.get()});
}

// "COM" and the number in decimal digits, as "COM%s" % number gives it.
PyObject* com_port_name(int number) noexcept {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    PyObject* name = PyUnicode_New(3 + count, 127);
    if (name == nullptr) return nullptr;
    Py_UCS1* text = PyUnicode_1BYTE_DATA(name);
    text[0] = 'C';
    text[1] = 'O';
    text[2] = 'M';
    for (int k = 0; k < count; ++k) text[3 + k] = static_cast<Py_UCS1>(digits[count - 1 - k]);
    return name;
}

// ["COM%s" % (i + 1) for i in range(256)], in a frame of its own.
PyObject* windows_names(running_frame& outer) noexcept {
    running_frame frame;
    if (frame.enter(sms_module::listcomp_code(), sms_module::listcomp_lines, outer.globals(),
                    nullptr, outer.builtins()) < 0)
        return nullptr;
    // The list is made at its final size and filled in place. Until it is full it holds
    // empty slots, so the collector must not hand it to anyone (gc.get_objects() from
    // another thread while the tick lets it run): it is tracked only once it is full.
    owned_ref names = owned_ref::steal(PyList_New(WINDOWS_PORT_COUNT));
    if (!names) return frame.fail();
    PyObject_GC_UnTrack(names.get());
    // Nothing is called from this loop but the tick's pending calls (signal handlers,
    // which may look at the frame), so `i` is bound only before those and on the way out
    // of a failure, keeping the failure's exception.
    auto bind_index = [&frame](int i) noexcept {
        owned_ref index = owned_ref::steal(PyLong_FromLong(i));
        return index ? frame.bind(sms_module::I, index) : -1;
    };
    auto fail_at = [&frame, &bind_index](int i) noexcept {
        frame.keeping_failure([&bind_index, i] { return bind_index(i); });
        return frame.fail();
    };
    for (int i = 0; i < WINDOWS_PORT_COUNT; ++i) {
        PyObject* name = com_port_name(i + 1);
        if (name == nullptr) return fail_at(i);
        PyList_SET_ITEM(names.get(), i, name);  // takes the new reference
        if (loop_tick_due() && (bind_index(i) < 0 || run_loop_tick() < 0)) return fail_at(i);
    }
    PyObject_GC_Track(names.get());
    return names.release();
}

// The candidates for this platform: a new reference, or null with the exception set.
PyObject* candidates(running_frame& frame) noexcept {
    frame.set_line(at(LINE_TEST_WIN));
    int match = platform_starts_with(frame, s_win);
    if (match < 0) return nullptr;
    if (match) {
        frame.set_line(at(LINE_WINDOWS_NAMES));
        return windows_names(frame);
    }
    frame.set_line(at(LINE_TEST_LINUX));
    match = platform_starts_with(frame, s_linux);
    if (match == 0) match = platform_starts_with(frame, s_cygwin);
    if (match < 0) return nullptr;
    if (match) {
        frame.set_line(at(LINE_GLOB_LINUX));
        return glob_devices(frame, s_linux_pattern);
    }
    frame.set_line(at(LINE_TEST_DARWIN));
    match = platform_starts_with(frame, s_darwin);
    if (match < 0) return nullptr;
    if (match) {
        frame.set_line(at(LINE_GLOB_DARWIN));
        return glob_devices(frame, s_darwin_pattern);
    }
    frame.set_line(at(LINE_UNSUPPORTED));
    owned_ref error = owned_ref::steal(call(PyExc_EnvironmentError, {s_unsupported.get()}));
    if (!error) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

// Opens and closes one candidate, and lists it: 0, or -1 with the exception set.
int probe(running_frame& frame, PyObject* port, PyObject* result) noexcept {
    frame.set_line(at(LINE_OPEN));
    owned_ref serial = owned_ref::steal(load_global(frame, s_serial));
    if (!serial) return -1;
    owned_ref open = owned_ref::steal(PyObject_GetAttr(serial.get(), s_serial_class.get()));
    if (!open) return -1;
    owned_ref s = owned_ref::steal(call(open.get(), {port}));
    if (!s || frame.bind(sms_module::S, s) < 0) return -1;
    frame.set_line(at(LINE_CLOSE));
    owned_ref closed = owned_ref::steal(call_method(s.get(), s_close.get()));
    if (!closed) return -1;
    frame.set_line(at(LINE_APPEND));
    return PyList_Append(result, port);
}

// except (OSError, serial.SerialException): 1 when the caught exception is a port
// error, 0 when it is not, -1 when building the classes failed (exception set).
int is_port_error(running_frame& frame, const caught_exception& caught) noexcept {
    frame.set_line(at(LINE_HANDLER));
    owned_ref serial = owned_ref::steal(load_global(frame, s_serial));
    if (!serial) return -1;
    owned_ref serial_exception =
        owned_ref::steal(PyObject_GetAttr(serial.get(), s_serial_exception.get()));
    if (!serial_exception) return -1;
    if (!PyExceptionClass_Check(serial_exception.get())) {
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        return -1;
    }
    // Matching against (OSError, SerialException) is matching against either one.
    return caught.matches(PyExc_OSError) || caught.matches(serial_exception) ? 1 : 0;
}

PyObject* run(running_frame& frame) noexcept {
    owned_ref ports = owned_ref::steal(candidates(frame));
    if (!ports || frame.bind(sms_module::PORTS, ports) < 0) return nullptr;
    frame.set_line(at(LINE_RESULT));
    owned_ref result = owned_ref::steal(PyList_New(0));
    if (!result || frame.bind(sms_module::RESULT, result) < 0) return nullptr;

    frame.set_line(at(LINE_LOOP));
    owned_ref iterator = owned_ref::steal(PyObject_GetIter(ports.get()));
    if (!iterator) return nullptr;
    for (;;) {  // each iteration ends at LINE_LOOP, where the next one starts
        owned_ref port = owned_ref::steal(PyIter_Next(iterator.get()));
        if (!port) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        if (frame.bind(sms_module::PORT, port) < 0) return nullptr;
        if (probe(frame, port.get(), result.get()) < 0) {
            const int failed_line = frame.line();
            frame.add_traceback();
            caught_exception caught(frame.thread());
            caught.catch_pending();
            caught.begin_handling();
            const int port_error = is_port_error(frame, caught);
            if (port_error < 0) return nullptr;
            if (port_error == 0) {
                frame.set_line(failed_line);
                caught.reraise();
                return nullptr;
            }
            caught.drop();
        }
        frame.set_line(at(LINE_LOOP));
        if (loop_tick() < 0) return nullptr;
    }
    return result.release();
}

}  // namespace

PyObject* sms_module::serial_ports(PyObject* function, PyObject* const*) noexcept {
    PyObject* builtins = builtins_dict();
    if (builtins == nullptr) return nullptr;
    running_frame frame;
    if (frame.enter(native_function_code(function), sms_module::serial_ports_lines,
                    native_function_globals(function), nullptr, builtins) < 0)
        return nullptr;
    PyObject* result = run(frame);
    if (result == nullptr) frame.add_traceback();
    return result;
}

}  // namespace celltext
