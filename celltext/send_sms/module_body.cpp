// The body of module celltext.send_sms: its attributes, the imports its functions need,
// its settings BAUDRATE and PIN, and the functions serial_ports and send_sms. It runs
// once per process; the functions keep the dictionary of that first module.
#include "celltext/core/builtins.hpp"
#include "celltext/core/extension_file.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/interpreter/code_objects.hpp"
#include "celltext/core/module_code.hpp"
#include "celltext/core/native_function.hpp"
#include "celltext/core/running_frame.hpp"
#include "celltext/package/module_attributes.hpp"
#include "celltext/package/module_registry.hpp"
#include "celltext/send_sms/sms_module.hpp"

namespace celltext {

namespace sms_module::global {
// The names the module binds or reads as globals, interned once so that dictionary lookups on them
// compare by identity.
interned print_function("print_function"), time("time"), sys("sys"), glob("glob"),
    serial("serial"), GsmModem("GsmModem"), SentSms("SentSms"), BAUDRATE("BAUDRATE"), PIN("PIN"),
    serial_ports("serial_ports"), send_sms("send_sms");
}  // namespace sms_module::global

namespace {

namespace global = sms_module::global;
using interpreter::FUNCTION_CODE_FLAGS;

// Lines of the module's statements, as its frame reports them.
constexpr int LINE_FUTURE = 1, LINE_TIME = 2, LINE_SYS = 3, LINE_GLOB = 4, LINE_SERIAL = 6,
              LINE_DRIVER = 7;

// The docstring must match what the compiler would store for the Python source, which depends on
// whether this interpreter strips docstring indentation, so the choice is made at compile time
// from DOCSTRINGS_DEDENTED.
constexpr const char* SERIAL_PORTS_DOC =
    interpreter::DOCSTRINGS_DEDENTED
        // As the compiler leaves the docstring of the same function written in Python.
        ? "Lists serial port names\n\n"
          ":raises EnvironmentError:\n"
          "    On unsupported or unknown platforms\n"
          ":returns:\n"
          "    A list of the serial ports available on the system\n"
        : "Lists serial port names\n\n"
          "    :raises EnvironmentError:\n"
          "        On unsupported or unknown platforms\n"
          "    :returns:\n"
          "        A list of the serial ports available on the system\n"
          "    ";
constexpr const char* SEND_SMS_DOC =
    "Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, "
    "SentSms.DELIVERED, SentSms.FAILED )";

// Set before the body first runs, so the body is never run twice in one process.
bool has_run = false;
// Made by the first execution and kept for the life of the process.
process_ref file_value, module_code, serial_ports_code, listcomp_code_object, send_sms_code;

// The driver module imported by the last statement, and the annotation keys of send_sms.
interned s_driver("gsmmodem.modem"),
    s_phone_number("phone_number"), s_text("text"), s_return("return");

// The first execution's preparation: the finder is registered, and the module file value
// and the code objects are made.
int prepare_first_execution() noexcept {
    // The registry is registered before anything else, so that it is in place before any code
    // object is made.
    if (register_module_registry(module_registry) < 0) return -1;
    owned_ref file = module_file_value("celltext/send_sms.py");
    if (!file) return -1;
    // Argument counts follow the Python signatures: the module and serial_ports take none, the
    // list comprehension takes its one iterator, and send_sms takes phone_number and text.
    owned_ref module =
        interpreter::make_code_object(file, "<module celltext.send_sms>", sms_module::module_lines,
                                      0, nullptr, 0, interpreter::MODULE_CODE_FLAGS);
    owned_ref ports = interpreter::make_code_object(
        file, "serial_ports", sms_module::serial_ports_lines, 0, sms_module::SERIAL_PORTS_LOCALS,
        FUNCTION_CODE_FLAGS, SERIAL_PORTS_DOC);
    owned_ref listcomp =
        interpreter::make_code_object(file, "<listcomp>", sms_module::listcomp_lines, 1,
                                      sms_module::LISTCOMP_LOCALS, FUNCTION_CODE_FLAGS);
    owned_ref send = interpreter::make_code_object(file, "send_sms", sms_module::send_sms_lines, 2,
                                                   sms_module::SEND_SMS_LOCALS, FUNCTION_CODE_FLAGS,
                                                   SEND_SMS_DOC);
    // A single check covers all four creations; any that failed has already set its exception.
    if (!module || !ports || !listcomp || !send) return -1;
    // Nothing is kept unless all four code objects exist; on failure the owned_refs free whatever
    // was made.
    file_value.keep(std::move(file));
    module_code.keep(std::move(module));
    serial_ports_code.keep(std::move(ports));
    listcomp_code_object.keep(std::move(listcomp));
    send_sms_code.keep(std::move(send));
    return 0;
}

// __package__ is the part of __name__ before its last dot, when it has one.
int set_package(PyObject* dict) noexcept {
    PyObject* name = PyDict_GetItemWithError(dict, s_name.get());
    // A missing or non-str __name__ leaves __package__ as it is; the result is -1 only when the
    // lookup itself raised.
    if (name == nullptr || !PyUnicode_Check(name)) return PyErr_Occurred() ? -1 : 0;
    const Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
    // The search runs backwards, so it finds the last dot. It gives -1 when there is no dot and -2
    // with an exception set. For "celltext.send_sms" the dot is at 8 and __package__ becomes
    // "celltext"; for a name with no dot, __package__ is left unset.
    if (dot < 0) return dot == -1 ? 0 : -1;
    owned_ref package = owned_ref::steal(PyUnicode_Substring(name, 0, dot));
    if (!package) return -1;
    return dict_set(dict, s_package, package);
}

// A missing __spec__ fails with AttributeError, as an attribute write on it would in Python.
int set_spec_attribute(PyObject* dict, interned& attribute, borrowed_ref value) noexcept {
    PyObject* spec = PyDict_GetItemWithError(dict, s_spec.get());
    if (spec == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__spec__");
        return -1;
    }
    // Our own reference keeps the spec alive while the attribute write runs, since that write can
    // run code that rebinds __spec__ in the dictionary.
    owned_ref keep = owned_ref::borrow(spec);
    return PyObject_SetAttr(spec, attribute.get(), value.get());
}

// Binds the top-level module that __import__ returns under the name imported, as `import name`
// does.
int plain_import(PyObject* dict, borrowed_ref builtins, const interned& name) noexcept {
    owned_ref module = import_module(builtins, name, dict, borrowed_ref());
    if (!module) return -1;
    return dict_set(dict, name, module);
}

// The module's statements, run in the module frame. -1 with the exception set, the
// frame's line telling which statement failed.
int run_statements(running_frame& frame, PyObject* dict, borrowed_ref builtins) noexcept {
    // The spec and __cached__ writes come before the first statement and are reported at its line.
    frame.set_line(LINE_FUTURE);
    if (set_spec_attribute(dict, s_origin, file_value) < 0) return -1;
    if (set_spec_attribute(dict, s_has_location, Py_True) < 0) return -1;
    if (dict_set(dict, s_cached, Py_None) < 0) return -1;

    owned_ref future = owned_ref::steal(PyImport_ImportModule("__future__"));
    if (!future) return -1;
    // Read as an attribute of __future__ and bound as a global, as `from __future__ import
    // print_function` does.
    owned_ref print_function = import_from(future, global::print_function);
    if (!print_function || dict_set(dict, global::print_function, print_function) < 0) return -1;

    frame.set_line(LINE_TIME);
    if (plain_import(dict, builtins, global::time) < 0) return -1;
    frame.set_line(LINE_SYS);
    if (plain_import(dict, builtins, global::sys) < 0) return -1;
    frame.set_line(LINE_GLOB);
    if (plain_import(dict, builtins, global::glob) < 0) return -1;
    frame.set_line(LINE_SERIAL);
    if (plain_import(dict, builtins, global::serial) < 0) return -1;

    frame.set_line(LINE_DRIVER);
    // A non-empty fromlist makes __import__ return gsmmodem.modem itself rather than the top-level
    // gsmmodem package.
    owned_ref names =
        owned_ref::steal(PyTuple_Pack(2, global::GsmModem.get(), global::SentSms.get()));
    if (!names) return -1;
    owned_ref driver = import_module(builtins, s_driver, dict, names);
    if (!driver) return -1;
    // The names are read in fromlist order; a missing one fails with import_from's ImportError at
    // the driver line.
    owned_ref gsm_modem = import_from(driver, global::GsmModem);
    if (!gsm_modem || dict_set(dict, global::GsmModem, gsm_modem) < 0) return -1;
    owned_ref sent_sms = import_from(driver, global::SentSms);
    if (!sent_sms || dict_set(dict, global::SentSms, sent_sms) < 0) return -1;
    return 0;
}

int make_functions(PyObject* dict) noexcept {
    // The settings are bound after the imports and before the functions, in the order the module
    // defines them.
    owned_ref baudrate = owned_ref::steal(PyLong_FromLong(115200));
    if (!baudrate || dict_set(dict, global::BAUDRATE, baudrate) < 0) return -1;
    if (dict_set(dict, global::PIN, Py_None) < 0) return -1;

    owned_ref ports_doc = owned_ref::steal(PyUnicode_FromString(SERIAL_PORTS_DOC));
    if (!ports_doc) return -1;
    owned_ref ports = new_native_function(serial_ports_code, dict, ports_doc, borrowed_ref(),
                                          sms_module::serial_ports);
    if (!ports || dict_set(dict, global::serial_ports, ports) < 0) return -1;

    owned_ref send_doc = owned_ref::steal(PyUnicode_FromString(SEND_SMS_DOC));
    // Borrowed type objects: Py_BuildValue takes its own references for the dictionary
    // {phone_number: str, text: str, return: int}.
    PyObject* str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    owned_ref annotations = owned_ref::steal(Py_BuildValue(
        "{O:O,O:O,O:O}", s_phone_number.get(), str, s_text.get(), str, s_return.get(), int_type));
    // The docstring and annotation results are checked together, since either may be null from a
    // failed allocation.
    if (!send_doc || !annotations) return -1;
    owned_ref send =
        new_native_function(send_sms_code, dict, send_doc, annotations, sms_module::send_sms);
    if (!send) return -1;
    return dict_set(dict, global::send_sms, send);
}

owned_ref run_body(borrowed_ref module) noexcept {
    // The code objects must exist before the frame can be entered or any function made.
    if (prepare_first_execution() < 0) return {};
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    if (dict == nullptr) return {};
    // A reference of our own keeps the dictionary alive even if code run by the body drops the
    // module's.
    owned_ref keep_dict = owned_ref::borrow(dict);
    borrowed_ref builtins = builtins_dict();
    if (!builtins) return {};
    // __package__ and the module attributes are written before the frame is entered, so the
    // statements already see them.
    if (set_package(dict) < 0) return {};
    if (write_module_attributes(module, file_value) < 0) return {};

    running_frame frame;
    // Globals and locals are both the module dictionary, as for any module body.
    if (frame.enter(module_code, sms_module::module_lines, dict, dict, builtins) < 0) return {};
    // Only failures between enter and leave go through frame.fail(); every other failure returns
    // an empty result directly.
    if (run_statements(frame, dict, builtins) < 0) return frame.fail();
    if (frame.leave() < 0) return {};

    // The functions are made after the frame is left, so no module line is current while they are
    // made.
    if (make_functions(dict) < 0) return {};
    return owned_ref::borrow(module);
}

}  // namespace

borrowed_ref sms_module::listcomp_code() noexcept { return listcomp_code_object; }

// The first line is 1, followed by the lines of the later statements.
const line_table sms_module::module_lines(1, {LINE_TIME, LINE_SYS, LINE_GLOB, LINE_SERIAL,
                                              LINE_DRIVER});

owned_ref exec_send_sms_module(borrowed_ref module, module_registry_entry*) noexcept {
    // A later execution, for another module object for instance, returns that module untouched,
    // even when the first run failed.
    if (has_run) return owned_ref::borrow(module);
    has_run = true;
    return run_body(module);
}

}  // namespace celltext
