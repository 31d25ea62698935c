// serial_ports(): the serial ports of the host that can be opened right now, in the
// order of the candidates: COM1 to COM256 on Windows, otherwise the device files that
// glob finds.
#include "celltext/core/builtins.hpp"
#include "celltext/core/calls.hpp"
#include "celltext/core/caught_exception.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/loop_tick.hpp"
#include "celltext/core/module_code.hpp"
#include "celltext/core/native_function.hpp"
#include "celltext/core/running_frame.hpp"
#include "celltext/send_sms/port_notes.hpp"
#include "celltext/send_sms/process_lock.hpp"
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

namespace global = sms_module::global;
namespace local = sms_module::serial_ports_local;

// The line with its position in the function's table, worked out when compiling.
constexpr frame_line at(int line) noexcept { return sms_module::serial_ports_lines.at(line); }

constexpr int WINDOWS_PORT_COUNT = 256;

interned s_platform("platform"), s_startswith("startswith"), s_serial_class("Serial"),
    s_close("close"), s_serial_exception("SerialException"), s_win("win"), s_linux("linux"),
    s_cygwin("cygwin"), s_darwin("darwin"), s_linux_pattern("/dev/tty[A-Za-z]*"),
    s_darwin_pattern("/dev/tty.*"), s_unsupported("Unsupported platform"),
    s_windows_range("COM1 to COM256");

// sys.platform.startswith(prefix), read afresh: 1, 0, or -1 with the exception set.
int platform_starts_with(running_frame& frame, const interned& prefix) noexcept {
    owned_ref sys = load_global(frame, global::sys);
    if (!sys) return -1;
    owned_ref platform = owned_ref::steal(PyObject_GetAttr(sys.get(), s_platform.get()));
    if (!platform) return -1;
    owned_ref answer = call_method(platform, s_startswith, prefix);
    if (!answer) return -1;
    return PyObject_IsTrue(answer.get());
}

owned_ref glob_devices(running_frame& frame, const interned& pattern) noexcept {
    owned_ref glob = load_global(frame, global::glob);
    if (!glob) return {};
    owned_ref function = owned_ref::steal(PyObject_GetAttr(glob.get(), global::glob.get()));
    if (!function) return {};
    return call(function, pattern);
}

// "COM" and the number in decimal digits, as "COM%s" % number gives it.
owned_ref com_port_name(int number) noexcept {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    owned_ref name = owned_ref::steal(PyUnicode_New(3 + count, 127));
    if (!name) return {};
    Py_UCS1* text = PyUnicode_1BYTE_DATA(name.get());
    text[0] = 'C';
    text[1] = 'O';
    text[2] = 'M';
    for (int k = 0; k < count; ++k) text[3 + k] = static_cast<Py_UCS1>(digits[count - 1 - k]);
    return name;
}

// ["COM%s" % (i + 1) for i in range(256)], in a frame of its own.
owned_ref windows_names(running_frame& outer) noexcept {
    running_frame frame;
    if (frame.enter(sms_module::listcomp_code(), sms_module::listcomp_lines, outer.globals(),
                    borrowed_ref(), outer.builtins()) < 0)
        return {};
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
        return index ? frame.bind(sms_module::listcomp_local::i, index) : -1;
    };
    auto fail_at = [&frame, &bind_index](int i) noexcept {
        frame.keeping_failure([&bind_index, i] { return bind_index(i); });
        return frame.fail();
    };
    for (int i = 0; i < WINDOWS_PORT_COUNT; ++i) {
        owned_ref name = com_port_name(i + 1);
        if (!name) return fail_at(i);
        PyList_SET_ITEM(names.get(), i, name.release());  // takes the reference
        if (loop_tick_due() && (bind_index(i) < 0 || run_loop_tick() < 0)) return fail_at(i);
    }
    PyObject_GC_Track(names.get());
    return frame.finish(std::move(names));
}

// The candidates for this platform, or empty with the exception set. `searched` is
// told what they were made from (a pattern, or the range of Windows names).
owned_ref candidates(running_frame& frame, borrowed_ref& searched) noexcept {
    frame.set_line(at(LINE_TEST_WIN));
    int match = platform_starts_with(frame, s_win);
    if (match < 0) return {};
    if (match) {
        frame.set_line(at(LINE_WINDOWS_NAMES));
        searched = s_windows_range;
        return windows_names(frame);
    }
    frame.set_line(at(LINE_TEST_LINUX));
    match = platform_starts_with(frame, s_linux);
    if (match == 0) match = platform_starts_with(frame, s_cygwin);
    if (match < 0) return {};
    if (match) {
        frame.set_line(at(LINE_GLOB_LINUX));
        searched = s_linux_pattern;
        return glob_devices(frame, s_linux_pattern);
    }
    frame.set_line(at(LINE_TEST_DARWIN));
    match = platform_starts_with(frame, s_darwin);
    if (match < 0) return {};
    if (match) {
        frame.set_line(at(LINE_GLOB_DARWIN));
        searched = s_darwin_pattern;
        return glob_devices(frame, s_darwin_pattern);
    }
    frame.set_line(at(LINE_UNSUPPORTED));
    raise_new(PyExc_EnvironmentError, s_unsupported);
    return {};
}

// Opens and closes one candidate, and lists it: 0, or -1 with the exception set. A port in
// use (a send holds it, here or in another process, or another program's lock file does)
// evidently exists: it is listed without being opened, since opening it would reset its
// line settings under the program using it. A send then waits for it, or says who has it.
int probe(running_frame& frame, borrowed_ref port, borrowed_ref result) noexcept {
    process_lock device;
    if (device.probe(port) > 0) {
        frame.set_line(at(LINE_APPEND));
        return PyList_Append(result.get(), port.get());
    }
    frame.set_line(at(LINE_OPEN));
    owned_ref serial = load_global(frame, global::serial);
    if (!serial) return -1;
    owned_ref open = owned_ref::steal(PyObject_GetAttr(serial.get(), s_serial_class.get()));
    if (!open) return -1;
    owned_ref s = call(open, port);
    if (!s || frame.bind(local::s, s) < 0) return -1;
    frame.set_line(at(LINE_CLOSE));
    if (!call_method(s, s_close)) return -1;
    frame.set_line(at(LINE_APPEND));
    return PyList_Append(result.get(), port.get());
}

// except (OSError, serial.SerialException): 1 when the caught exception is a port
// error, 0 when it is not, -1 when building the classes failed (exception set).
int is_port_error(running_frame& frame, const caught_exception& caught) noexcept {
    frame.set_line(at(LINE_HANDLER));
    owned_ref serial = load_global(frame, global::serial);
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

owned_ref run(running_frame& frame) noexcept {
    borrowed_ref searched;
    owned_ref ports = candidates(frame, searched);
    if (!ports || frame.bind(local::ports, ports) < 0) return {};
    frame.set_line(at(LINE_RESULT));
    owned_ref result = owned_ref::steal(PyList_New(0));
    if (!result || frame.bind(local::result, result) < 0) return {};

    frame.set_line(at(LINE_LOOP));
    owned_ref iterator = owned_ref::steal(PyObject_GetIter(ports.get()));
    if (!iterator) return {};
    Py_ssize_t probed = 0;
    for (;;) {  // each iteration ends at LINE_LOOP, where the next one starts
        owned_ref port = owned_ref::steal(PyIter_Next(iterator.get()));
        if (!port) {
            if (PyErr_Occurred()) return {};
            break;
        }
        ++probed;
        if (frame.bind(local::port, port) < 0) return {};
        if (probe(frame, port, result) < 0) {
            const int failed_line = frame.line();
            caught_exception caught(frame.thread());
            frame.begin_handler(caught);
            const int port_error = is_port_error(frame, caught);
            if (port_error < 0) return {};
            if (port_error == 0) {
                frame.set_line(failed_line);
                caught.reraise();
                return {};
            }
            // A send_sms that asked for the list hears why the port was left out.
            if (port_notes::probe_failed(port, caught.exception()) < 0) return {};
            caught.drop();
        }
        frame.set_line(at(LINE_LOOP));
        if (loop_tick() < 0) return {};
    }
    if (port_notes::collecting()) port_notes::searched(searched, probed);
    return result;
}

}  // namespace

owned_ref sms_module::serial_ports(borrowed_ref function, PyObject* const*) noexcept {
    borrowed_ref builtins = builtins_dict();
    if (!builtins) return {};
    running_frame frame;
    if (frame.enter(native_function_code(function), sms_module::serial_ports_lines,
                    native_function_globals(function), borrowed_ref(), builtins) < 0)
        return {};
    return frame.finish(run(frame));
}

}  // namespace celltext
