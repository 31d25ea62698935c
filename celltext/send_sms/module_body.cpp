// The body of module celltext.send_sms: its attributes, the imports its functions need,
// its settings BAUDRATE and PIN, and the functions serial_ports and send_sms. It runs
// once per process; the functions keep the dictionary of that first module.
#include "celltext/core/builtins.hpp"
#include "celltext/core/extension_file.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/running_frame.hpp"
#include "celltext/package/module_registry.hpp"
#include "celltext/send_sms/module_globals.hpp"
#include "celltext/send_sms/native_function.hpp"
#include "celltext/send_sms/sms_module.hpp"

namespace celltext {

namespace {

constexpr int CO_FUNCTION_FLAGS = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;  // 67

// Lines of the module's statements, as its frame reports them.
constexpr int LINE_FUTURE = 1, LINE_TIME = 2, LINE_SYS = 3, LINE_GLOB = 4, LINE_SERIAL = 6,
              LINE_DRIVER = 7;

constexpr const char* SERIAL_PORTS_DOC =
    "Lists serial port names\n\n"
    "    :raises EnvironmentError:\n"
    "        On unsupported or unknown platforms\n"
    "    :returns:\n"
    "        A list of the serial ports available on the system\n"
    "    ";
constexpr const char* SEND_SMS_DOC =
    "Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, "
    "SentSms.DELIVERED, SentSms.FAILED )";

bool has_run = false;
// Made by the first execution and kept for the life of the process.
PyObject* file_value = nullptr;
PyObject* module_code = nullptr;
PyObject* serial_ports_code = nullptr;
PyObject* listcomp_code_object = nullptr;
PyObject* send_sms_code = nullptr;

interned s_name("__name__"), s_package("__package__"), s_spec("__spec__"), s_cached("__cached__"),
    s_origin("origin"), s_has_location("has_location"), s_print_function("print_function"),
    s_time("time"), s_sys("sys"), s_glob("glob"), s_serial("serial"), s_driver("gsmmodem.modem"),
    s_gsm_modem("GsmModem"), s_sent_sms("SentSms"), s_baudrate("BAUDRATE"), s_pin("PIN"),
    s_serial_ports("serial_ports"), s_send_sms("send_sms"), s_phone_number("phone_number"),
    s_text("text"), s_return("return");

int prepare() noexcept {
    if (register_module_registry(module_registry) < 0) return -1;
    owned_ref file = module_file_value("celltext/send_sms.py");
    if (!file) return -1;
    owned_ref module = make_code_object(file, "<module celltext.send_sms>",
                                        sms_module::module_lines, 0, nullptr, 0, CO_NOFREE);
    owned_ref ports = make_code_object(file, "serial_ports", sms_module::serial_ports_lines, 0,
                                       sms_module::SERIAL_PORTS_LOCALS, CO_FUNCTION_FLAGS);
    owned_ref listcomp = make_code_object(file, "<listcomp>", sms_module::listcomp_lines, 1,
                                          sms_module::LISTCOMP_LOCALS, CO_FUNCTION_FLAGS);
    owned_ref send = make_code_object(file, "send_sms", sms_module::send_sms_lines, 2,
                                      sms_module::SEND_SMS_LOCALS, CO_FUNCTION_FLAGS);
    if (!module || !ports || !listcomp || !send) return -1;
    file_value = file.release();
    module_code = module.release();
    serial_ports_code = ports.release();
    listcomp_code_object = listcomp.release();
    send_sms_code = send.release();
    return 0;
}

// __package__ is the part of __name__ before its last dot, when it has one.
int set_package(PyObject* dict) noexcept {
    PyObject* name = PyDict_GetItemWithError(dict, s_name.get());
    if (name == nullptr || !PyUnicode_Check(name)) return PyErr_Occurred() ? -1 : 0;
    const Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
    if (dot < 0) return dot == -1 ? 0 : -1;
    owned_ref package = owned_ref::steal(PyUnicode_Substring(name, 0, dot));
    if (!package) return -1;
    return dict_set(dict, s_package, package);
}

int set_spec_attribute(PyObject* dict, interned& attribute, borrowed_ref value) noexcept {
    PyObject* spec = PyDict_GetItemWithError(dict, s_spec.get());
    if (spec == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__spec__");
        return -1;
    }
    owned_ref keep = owned_ref::borrow(spec);
    return PyObject_SetAttr(spec, attribute.get(), value.get());
}

int plain_import(PyObject* dict, PyObject* builtins, interned& name) noexcept {
    owned_ref module = owned_ref::steal(import_module(builtins, name.get(), dict, nullptr));
    if (!module) return -1;
    return dict_set(dict, name, module);
}

// The module's statements, run in the module frame. -1 with the exception set, the
// frame's line telling which statement failed.
int run_statements(running_frame& frame, PyObject* dict, PyObject* builtins) noexcept {
    frame.set_line(LINE_FUTURE);
    if (set_spec_attribute(dict, s_origin, file_value) < 0) return -1;
    if (set_spec_attribute(dict, s_has_location, Py_True) < 0) return -1;
    if (dict_set(dict, s_cached, Py_None) < 0) return -1;

    owned_ref future = owned_ref::steal(PyImport_ImportModule("__future__"));
    if (!future) return -1;
    owned_ref print_function = owned_ref::steal(import_from(future.get(), s_print_function.get()));
    if (!print_function || dict_set(dict, s_print_function, print_function) < 0) return -1;

    frame.set_line(LINE_TIME);
    if (plain_import(dict, builtins, s_time) < 0) return -1;
    frame.set_line(LINE_SYS);
    if (plain_import(dict, builtins, s_sys) < 0) return -1;
    frame.set_line(LINE_GLOB);
    if (plain_import(dict, builtins, s_glob) < 0) return -1;
    frame.set_line(LINE_SERIAL);
    if (plain_import(dict, builtins, s_serial) < 0) return -1;

    frame.set_line(LINE_DRIVER);
    owned_ref names = owned_ref::steal(PyTuple_Pack(2, s_gsm_modem.get(), s_sent_sms.get()));
    if (!names) return -1;
    owned_ref driver = owned_ref::steal(import_module(builtins, s_driver.get(), dict, names.get()));
    if (!driver) return -1;
    owned_ref gsm_modem = owned_ref::steal(import_from(driver.get(), s_gsm_modem.get()));
    if (!gsm_modem || dict_set(dict, s_gsm_modem, gsm_modem) < 0) return -1;
    owned_ref sent_sms = owned_ref::steal(import_from(driver.get(), s_sent_sms.get()));
    if (!sent_sms || dict_set(dict, s_sent_sms, sent_sms) < 0) return -1;
    return 0;
}

int make_functions(PyObject* dict) noexcept {
    owned_ref baudrate = owned_ref::steal(PyLong_FromLong(115200));
    if (!baudrate || dict_set(dict, s_baudrate, baudrate) < 0) return -1;
    if (dict_set(dict, s_pin, Py_None) < 0) return -1;

    owned_ref ports_doc = owned_ref::steal(PyUnicode_FromString(SERIAL_PORTS_DOC));
    if (!ports_doc) return -1;
    owned_ref ports = owned_ref::steal(new_native_function(serial_ports_code, dict, ports_doc.get(),
                                                           nullptr, sms_module::serial_ports));
    if (!ports || dict_set(dict, s_serial_ports, ports) < 0) return -1;

    owned_ref send_doc = owned_ref::steal(PyUnicode_FromString(SEND_SMS_DOC));
    PyObject* str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    owned_ref annotations = owned_ref::steal(Py_BuildValue(
        "{O:O,O:O,O:O}", s_phone_number.get(), str, s_text.get(), str, s_return.get(), int_type));
    if (!send_doc || !annotations) return -1;
    owned_ref send = owned_ref::steal(new_native_function(send_sms_code, dict, send_doc.get(),
                                                          annotations.get(), sms_module::send_sms));
    if (!send) return -1;
    return dict_set(dict, s_send_sms, send);
}

PyObject* run_body(PyObject* module) noexcept {
    if (prepare() < 0) return nullptr;
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) return nullptr;
    owned_ref keep_dict = owned_ref::borrow(dict);
    PyObject* builtins = builtins_dict();
    if (builtins == nullptr) return nullptr;
    if (set_package(dict) < 0) return nullptr;
    if (write_module_attributes(module, file_value) < 0) return nullptr;

    running_frame frame;
    if (frame.enter(module_code, sms_module::module_lines, dict, dict, builtins) < 0)
        return nullptr;
    if (run_statements(frame, dict, builtins) < 0) return frame.fail();
    frame.leave();

    if (make_functions(dict) < 0) return nullptr;
    return owned_ref::borrow(module).release();
}

}  // namespace

PyObject* sms_module::listcomp_code() noexcept { return listcomp_code_object; }

const line_table sms_module::module_lines(1, {LINE_TIME, LINE_SYS, LINE_GLOB, LINE_SERIAL,
                                              LINE_DRIVER});

PyObject* exec_send_sms_module(PyObject* module, module_registry_entry*) noexcept {
    if (has_run) return owned_ref::borrow(module).release();
    has_run = true;
    return run_body(module);
}

}  // namespace celltext
