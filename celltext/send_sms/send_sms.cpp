// send_sms(phone_number, text): finds the first port whose modem connects and reports
// network coverage, sends the message through it, closes it and returns the status
// that the driver reports.
#include "celltext/core/builtins.hpp"
#include "celltext/core/calls.hpp"
#include "celltext/core/caught_exception.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/module_code.hpp"
#include "celltext/core/native_function.hpp"
#include "celltext/core/running_frame.hpp"
#include "celltext/send_sms/driver_timers.hpp"
#include "celltext/send_sms/port_lock.hpp"
#include "celltext/send_sms/port_notes.hpp"
#include "celltext/send_sms/process_lock.hpp"
#include "celltext/send_sms/refused_pins.hpp"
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

namespace global = sms_module::global;
namespace local = sms_module::send_sms_local;

// The line with its position in the function's table, worked out when compiling.
constexpr frame_line at(int line) noexcept { return sms_module::send_sms_lines.at(line); }

constexpr long COVERAGE_TIMEOUT = 30;
constexpr long DELIVERY_TIMEOUT = 30;

interned s_print("print"), s_connect("connect"), s_wait("waitForNetworkCoverage"),
    s_send("sendSms"), s_status("status"), s_close("close"), s_found("Gsm Device Found on Port: "),
    s_empty(""), s_not_found("Gsm Device Not Found"), s_sending("Sending message now."),
    s_wait_for_report("waitForDeliveryReport"), s_delivery_timeout("deliveryTimeout");

// The steps that a port's note names.
interned s_connecting("connecting"),
    s_covering("waiting for network coverage"), s_announcing("announcing the port"),
    s_waiting("waiting for the port"),
    s_pin_refused(
        "PIN not sent: the modem on this port refused it before, and a SIM locks "
        "after three wrong PINs; set another PIN to try again");

// The keyword names of sendSms; each call passes its own values with them, so a driver
// that keeps or changes what it was given cannot affect the next call.
process_ref send_keywords;

// print(value) with the builtins' print, whatever the module binds to that name.
int print(running_frame& frame, borrowed_ref value) noexcept {
    PyObject* function = PyDict_GetItemWithError(frame.builtins().get(), s_print.get());
    if (function == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
        return -1;
    }
    owned_ref keep = owned_ref::borrow(function);
    return call(keep, value) ? 0 : -1;
}

// Connects the modem, waits for coverage and announces the port: 0, or -1 with the
// exception set and the frame at the failing step's line. `pin` gets the PIN given.
int try_port(running_frame& frame, borrowed_ref modem, borrowed_ref port, owned_ref& pin) noexcept {
    frame.set_line(at(LINE_CONNECT));
    // The method is read before PIN is looked up.
    loaded_method connect;
    if (connect.load(modem, s_connect) < 0) return -1;
    pin = load_global(frame, global::PIN);
    if (!pin) return -1;
    if (!connect.call(pin)) return -1;

    frame.set_line(at(LINE_COVERAGE));
    owned_ref timeout = owned_ref::steal(PyLong_FromLong(COVERAGE_TIMEOUT));
    if (!timeout) return -1;
    leftover_driver_timers timers;
    if (timers.note_existing() < 0) return -1;
    if (!call_method(modem, s_wait, timeout)) {
        // As a `finally:` would: the timer is cancelled while the wait's failure is the
        // exception being handled, and that failure goes on unless the cancelling raises
        // what it may not drop (KeyboardInterrupt, say), which leaves in its place.
        caught_exception failure(frame.thread());
        frame.begin_handler(failure);
        if (timers.cancel_new(modem) < 0) return -1;
        failure.reraise();
        return -1;
    }
    if (timers.cancel_new(modem) < 0) return -1;

    frame.set_line(at(LINE_ANNOUNCE));
    owned_ref formatted = owned_ref::steal(PyObject_Format(port.get(), s_empty.get()));
    if (!formatted) return -1;
    owned_ref announcement =
        owned_ref::steal(PyUnicode_Concat(s_found.get(), formatted.get()));
    if (!announcement) return -1;
    return print(frame, announcement);
}

// Releases the modem of a port that did not answer, so that its serial port and reader
// thread go away now rather than never. An Exception from close() is dropped (the driver
// raises one when its port never opened): 0, or -1 with any other exception set.
int release_failed_modem(borrowed_ref modem) noexcept {
    if (call_method(modem, s_close)) return 0;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

// The step that a port's failure at the frame's line names: a connect that fails to open
// the port raises an OSError (pyserial's SerialException among them).
borrowed_ref failed_step(const running_frame& frame, borrowed_ref exception) noexcept {
    const int line = frame.line();
    if (line == LINE_COVERAGE) return s_covering;
    if (line == LINE_ANNOUNCE) return s_announcing;
    return PyErr_GivenExceptionMatches(exception.get(), PyExc_OSError) ? borrowed_ref(step_opening)
                                                                       : borrowed_ref(s_connecting);
}

// 1 when the modem on `port` refused the PIN now set before: it is not sent again. 0 when
// not (also when PIN cannot be read: connecting reports that), -1 with the exception set.
int pin_refused_before(running_frame& frame, borrowed_ref port) noexcept {
    if (!has_refused_pins(port)) return 0;
    frame.set_line(at(LINE_CONNECT));
    owned_ref pin = load_global(frame, global::PIN);
    if (!pin) return PyErr_ExceptionMatches(PyExc_Exception) ? (PyErr_Clear(), 0) : -1;
    return refused_before(port, pin);
}

// The search: the first port whose modem connects, reports coverage and is announced.
// Returns that modem, with its port in `found_port` and its port's locks in `held` and
// `held_device`; None when no port answered; or empty with the exception set. `notes`
// gets the reason for each port passed over.
owned_ref find_modem(running_frame& frame, port_notes& notes, port_lock& held,
                     process_lock& held_device, owned_ref& found_port) noexcept {
    frame.set_line(at(LINE_PORTS));
    owned_ref list_ports = load_global(frame, global::serial_ports);
    if (!list_ports) return {};
    owned_ref ports;
    {
        port_notes::listing listing(notes);
        ports = call(list_ports);
    }
    if (!ports) return {};
    owned_ref iterator = owned_ref::steal(PyObject_GetIter(ports.get()));
    if (!iterator) return {};
    greenlets::of_this_call caller;
    for (;;) {
        frame.set_line(at(LINE_PORTS));
        owned_ref port = owned_ref::steal(PyIter_Next(iterator.get()));
        if (!port) {
            if (PyErr_Occurred()) return {};
            return new_ref(Py_None);
        }
        notes.count_port();
        if (frame.bind(local::port, port) < 0) return {};

        const int refused = pin_refused_before(frame, port);
        if (refused < 0) return {};
        if (refused > 0) {
            if (notes.add_passed_over(port, s_connecting, owned_ref::borrow(s_pin_refused)) < 0)
                return {};
            continue;
        }

        frame.set_line(at(LINE_MODEM));
        // Held until this port's modem is closed or let go; declared before the modem so
        // that they outlive it. Other processes wait for the device's lock.
        port_lock lock;
        if (lock.acquire(port, caller) < 0) return {};
        process_lock device;
        const int busy = device.acquire(port);
        if (busy < 0) return {};
        if (busy > 0) {
            if (notes.add_passed_over(port, s_waiting, device.busy_reason()) < 0) return {};
            continue;
        }
        owned_ref modem_class = load_global(frame, global::GsmModem);
        if (!modem_class) return {};
        owned_ref baudrate = load_global(frame, global::BAUDRATE);
        if (!baudrate) return {};
        owned_ref modem = call(modem_class, port, baudrate);
        if (!modem || frame.bind(local::modem, modem) < 0) return {};

        owned_ref pin;
        if (try_port(frame, modem, port, pin) == 0) {
            held.take(lock);
            held_device.take(device);
            found_port = std::move(port);
            return modem;
        }

        caught_exception caught(frame.thread());
        if (!frame.begin_handler(caught, PyExc_Exception)) return {};
        frame.restate_line();
        if (release_failed_modem(modem) < 0) return {};
        if (frame.bind(local::modem, Py_None) < 0) return {};
        borrowed_ref step = failed_step(frame, caught.exception());
        if (step.get() == s_connecting.get() && note_refusal(port, pin, caught.exception()) < 0)
            return {};
        if (notes.add_failure(port, step, caught.exception()) < 0) return {};
        caught.drop();
    }
}

// raise Exception("Gsm Device Not Found"), carrying the notes.
void raise_not_found(port_notes& notes) noexcept {
    owned_ref error = call(PyExc_Exception, s_not_found);
    if (!error) return;
    notes.attach(error);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

// Announces, sends and reads the status twice: the second read is the result.
owned_ref send(running_frame& frame, borrowed_ref modem, borrowed_ref phone_number,
               borrowed_ref text) noexcept {
    frame.set_line(at(LINE_SENDING));
    if (print(frame, s_sending) < 0) return {};

    frame.set_line(at(LINE_SEND));
    loaded_method send_sms;
    if (send_sms.load(modem, s_send) < 0) return {};
    owned_ref delivery_timeout = owned_ref::steal(PyLong_FromLong(DELIVERY_TIMEOUT));
    if (!delivery_timeout) return {};
    owned_ref sent = send_sms.call_with_keywords(send_keywords, phone_number, text, Py_False,
                                                 delivery_timeout);
    if (!sent || frame.bind(local::sentSms, sent) < 0) return {};

    frame.set_line(at(LINE_PRINT_STATUS));
    owned_ref status = owned_ref::steal(PyObject_GetAttr(sent.get(), s_status.get()));
    if (!status || print(frame, status) < 0) return {};

    frame.set_line(at(LINE_STATUS));
    return owned_ref::steal(PyObject_GetAttr(sent.get(), s_status.get()));
}

owned_ref run(running_frame& frame, borrowed_ref phone_number, borrowed_ref text) noexcept {
    if (frame.bind(local::phone_number, phone_number) < 0 ||
        frame.bind(local::text, text) < 0 || frame.bind(local::modem, Py_None) < 0)
        return {};

    port_notes notes;
    // Declared before the modem, so that the port stays locked until the modem is let go.
    port_lock lock;
    process_lock device;
    owned_ref port;
    owned_ref modem = find_modem(frame, notes, lock, device, port);
    if (!modem) return {};

    frame.set_line(at(LINE_CHECK));
    const int found = PyObject_IsTrue(modem.get());
    if (found < 0) return {};
    if (!found) {
        if (port && notes.add_false_modem(port) < 0) return {};
        frame.set_line(at(LINE_NOT_FOUND));
        raise_not_found(notes);
        return {};
    }

    owned_ref status = send(frame, modem, phone_number, text);
    if (!status) {
        // finally: close the modem while the failure is the exception being handled,
        // then let the failure go on (or close's own exception in its place).
        caught_exception caught(frame.thread());
        frame.begin_handler(caught);
        frame.set_line(at(LINE_CLOSE));
        if (!call_method(modem, s_close)) return {};
        caught.reraise();
        return {};
    }
    frame.set_line(at(LINE_CLOSE));
    if (!call_method(modem, s_close)) return {};
    return status;
}

}  // namespace

owned_ref sms_module::send_sms(borrowed_ref function, PyObject* const* arguments) noexcept {
    borrowed_ref builtins = builtins_dict();
    if (!builtins) return {};
    if (!send_keywords) {
        owned_ref names =
            owned_ref::steal(PyTuple_Pack(2, s_wait_for_report.get(), s_delivery_timeout.get()));
        if (!names) return {};
        send_keywords.keep(std::move(names));
    }
    running_frame frame;
    if (frame.enter(native_function_code(function), sms_module::send_sms_lines,
                    native_function_globals(function), borrowed_ref(), builtins) < 0)
        return {};
    return frame.finish(run(frame, arguments[0], arguments[1]));
}

}  // namespace celltext
