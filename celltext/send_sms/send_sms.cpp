// send_sms(phone_number, text): finds the first port whose modem connects and reports
// network coverage, sends the message through it, closes it and returns the status
// that the driver reports.
#include "celltext/core/builtins.hpp"
#include "celltext/core/calls.hpp"
#include "celltext/core/caught_exception.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/running_frame.hpp"
#include "celltext/send_sms/driver_timers.hpp"
#include "celltext/send_sms/module_globals.hpp"
#include "celltext/send_sms/native_function.hpp"
#include "celltext/send_sms/sms_module.hpp"

namespace celltext {

// Lines of the function's statements, as its frame reports them.
constexpr int LINE_PORTS = 48, LINE_MODEM = 49, LINE_CONNECT = 51, LINE_COVERAGE = 52,
              LINE_ANNOUNCE = 53, LINE_CHECK = 57, LINE_NOT_FOUND = 58, LINE_SENDING = 60,
              LINE_SEND = 61, LINE_PRINT_STATUS = 67, LINE_STATUS = 68, LINE_CLOSE = 70;

// The search's lines first: ports that do not answer are the usual traceback.
constexpr line_table sms_module::send_sms_lines(45, {LINE_CONNECT, LINE_COVERAGE, LINE_ANNOUNCE,
                                                     LINE_MODEM, LINE_PORTS, LINE_CHECK,
                                                     LINE_NOT_FOUND, LINE_SENDING, LINE_SEND,
                                                     LINE_PRINT_STATUS, LINE_STATUS, LINE_CLOSE});

namespace {

// The line with its offset in the function's table, worked out when compiling.
constexpr frame_line at(int line) noexcept { return sms_module::send_sms_lines.at(line); }

constexpr long COVERAGE_TIMEOUT = 30;
constexpr long DELIVERY_TIMEOUT = 30;

interned s_serial_ports("serial_ports"), s_gsm_modem("GsmModem"), s_baudrate("BAUDRATE"),
    s_pin("PIN"), s_print("print"), s_connect("connect"), s_wait("waitForNetworkCoverage"),
    s_send("sendSms"), s_status("status"), s_close("close"), s_found("Gsm Device Found on Port: "),
    s_empty(""), s_not_found("Gsm Device Not Found"), s_sending("Sending message now."),
    s_wait_for_report("waitForDeliveryReport"), s_delivery_timeout("deliveryTimeout");

// The keyword names of sendSms; each call passes its own values with them, so a driver
// that keeps or changes what it was given cannot affect the next call.
PyObject* send_keywords = nullptr;  // kept for the life of the process

// print(value) with the builtins' print, whatever the module binds to that name.
int print(running_frame& frame, PyObject* value) noexcept {
    PyObject* function = PyDict_GetItemWithError(frame.builtins(), s_print.get());
    if (function == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
        return -1;
    }
    owned_ref keep = owned_ref::borrow(function);
    owned_ref printed = owned_ref::steal(call(function, {value}));
    return printed ? 0 : -1;
}

// Connects the modem, waits for coverage and announces the port: 0, or -1 with the
// exception set and the frame at the failing step's line.
int try_port(running_frame& frame, PyObject* modem, PyObject* port) noexcept {
    frame.set_line(at(LINE_CONNECT));
    // The method is read before PIN is looked up.
    loaded_method connect;
    if (connect.load(modem, s_connect.get()) < 0) return -1;
    owned_ref pin = owned_ref::steal(load_global(frame, s_pin));
    if (!pin) return -1;
    if (!owned_ref::steal(connect.call({pin.get()}))) return -1;

    frame.set_line(at(LINE_COVERAGE));
    owned_ref timeout = owned_ref::steal(PyLong_FromLong(COVERAGE_TIMEOUT));
    if (!timeout) return -1;
    leftover_driver_timers timers;
    if (timers.note_existing() < 0) return -1;
    if (!owned_ref::steal(call_method(modem, s_wait.get(), timeout.get()))) {
        // The wait's own failure is what the step reports.
        frame.keeping_failure([&] { return timers.cancel_new(modem); });
        return -1;
    }
    if (timers.cancel_new(modem) < 0) return -1;

    frame.set_line(at(LINE_ANNOUNCE));
    owned_ref formatted = owned_ref::steal(PyObject_Format(port, s_empty.get()));
    if (!formatted) return -1;
    owned_ref announcement = owned_ref::steal(PyUnicode_Concat(s_found.get(), formatted.get()));
    if (!announcement) return -1;
    return print(frame, announcement.get());
}

// Releases the modem of a port that did not answer, so that its serial port and reader
// thread go away now rather than never. An Exception from close() is dropped (the driver
// raises one when its port never opened): 0, or -1 with any other exception set.
int release_failed_modem(PyObject* modem) noexcept {
    if (owned_ref::steal(call_method(modem, s_close.get()))) return 0;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

// The search: the first port whose modem connects, reports coverage and is announced.
// Returns a new reference to that modem, None when no port answered, or null.
PyObject* find_modem(running_frame& frame) noexcept {
    frame.set_line(at(LINE_PORTS));
    owned_ref list_ports = owned_ref::steal(load_global(frame, s_serial_ports));
    if (!list_ports) return nullptr;
    owned_ref ports = owned_ref::steal(call(list_ports.get(), {}));
    if (!ports) return nullptr;
    owned_ref iterator = owned_ref::steal(PyObject_GetIter(ports.get()));
    if (!iterator) return nullptr;
    for (;;) {
        frame.set_line(at(LINE_PORTS));
        owned_ref port = owned_ref::steal(PyIter_Next(iterator.get()));
        if (!port) {
            if (PyErr_Occurred()) return nullptr;
            return new_ref(Py_None).release();
        }
        if (frame.bind(sms_module::SEND_PORT, port) < 0) return nullptr;

        frame.set_line(at(LINE_MODEM));
        owned_ref modem_class = owned_ref::steal(load_global(frame, s_gsm_modem));
        if (!modem_class) return nullptr;
        owned_ref baudrate = owned_ref::steal(load_global(frame, s_baudrate));
        if (!baudrate) return nullptr;
        owned_ref modem = owned_ref::steal(call(modem_class.get(), {port.get(), baudrate.get()}));
        if (!modem || frame.bind(sms_module::SEND_MODEM, modem) < 0) return nullptr;

        if (try_port(frame, modem.get(), port.get()) == 0) return modem.release();

        frame.add_traceback();
        if (!PyErr_GivenExceptionMatches(interpreter::pending_type(frame.thread()),
                                         PyExc_Exception))
            return nullptr;
        caught_exception caught(frame.thread());
        caught.catch_pending();
        caught.begin_handling();
        if (release_failed_modem(modem.get()) < 0) return nullptr;
        if (frame.bind(sms_module::SEND_MODEM, Py_None) < 0) return nullptr;
        caught.drop();
    }
}

// Announces, sends and reads the status twice: the second read is the result.
PyObject* send(running_frame& frame, PyObject* modem, PyObject* phone_number,
               PyObject* text) noexcept {
    frame.set_line(at(LINE_SENDING));
    if (print(frame, s_sending.get()) < 0) return nullptr;

    frame.set_line(at(LINE_SEND));
    loaded_method send_sms;
    if (send_sms.load(modem, s_send.get()) < 0) return nullptr;
    owned_ref delivery_timeout = owned_ref::steal(PyLong_FromLong(DELIVERY_TIMEOUT));
    if (!delivery_timeout) return nullptr;
    owned_ref sent = owned_ref::steal(
        send_sms.call({phone_number, text, Py_False, delivery_timeout.get()}, send_keywords));
    if (!sent || frame.bind(sms_module::SEND_SENT_SMS, sent) < 0) return nullptr;

    frame.set_line(at(LINE_PRINT_STATUS));
    owned_ref status = owned_ref::steal(PyObject_GetAttr(sent.get(), s_status.get()));
    if (!status || print(frame, status.get()) < 0) return nullptr;

    frame.set_line(at(LINE_STATUS));
    return PyObject_GetAttr(sent.get(), s_status.get());
}

PyObject* run(running_frame& frame, PyObject* phone_number, PyObject* text) noexcept {
    if (frame.bind(sms_module::SEND_PHONE_NUMBER, phone_number) < 0 ||
        frame.bind(sms_module::SEND_TEXT, text) < 0 ||
        frame.bind(sms_module::SEND_MODEM, Py_None) < 0)
        return nullptr;

    owned_ref modem = owned_ref::steal(find_modem(frame));
    if (!modem) return nullptr;

    frame.set_line(at(LINE_CHECK));
    const int found = PyObject_IsTrue(modem.get());
    if (found < 0) return nullptr;
    if (!found) {
        frame.set_line(at(LINE_NOT_FOUND));
        owned_ref error = owned_ref::steal(call(PyExc_Exception, {s_not_found.get()}));
        if (!error) return nullptr;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        return nullptr;
    }

    owned_ref status = owned_ref::steal(send(frame, modem.get(), phone_number, text));
    if (!status) {
        // finally: close the modem while the failure is the exception being handled,
        // then let the failure go on (or close's own exception in its place).
        frame.add_traceback();
        caught_exception caught(frame.thread());
        caught.catch_pending();
        caught.begin_handling();
        frame.set_line(at(LINE_CLOSE));
        if (!owned_ref::steal(call_method(modem.get(), s_close.get()))) return nullptr;
        caught.reraise();
        return nullptr;
    }
    frame.set_line(at(LINE_CLOSE));
    if (!owned_ref::steal(call_method(modem.get(), s_close.get()))) return nullptr;
    return status.release();
}

}  // namespace

PyObject* sms_module::send_sms(PyObject* function, PyObject* const* arguments) noexcept {
    PyObject* builtins = builtins_dict();
    if (builtins == nullptr) return nullptr;
    if (send_keywords == nullptr) {
        send_keywords = PyTuple_Pack(2, s_wait_for_report.get(), s_delivery_timeout.get());
        if (send_keywords == nullptr) return nullptr;
    }
    running_frame frame;
    if (frame.enter(native_function_code(function), sms_module::send_sms_lines,
                    native_function_globals(function), nullptr, builtins) < 0)
        return nullptr;
    PyObject* result = run(frame, arguments[0], arguments[1]);
    if (result == nullptr) frame.add_traceback();
    return result;
}

}  // namespace celltext
