// What the parts of module celltext.send_sms share: its function bodies, and the code
// objects and lines that their frames report.
#pragma once

#include <Python.h>

#include "celltext/core/line_table.hpp"

namespace celltext::sms_module {

// The lines that the frames of the module's code objects report, each table defined
// beside the code that sets those lines.
extern const line_table module_lines;
extern const line_table serial_ports_lines;
extern const line_table listcomp_lines;
extern const line_table send_sms_lines;

// The local names of the functions' code objects, in order. A function binds a local by
// its position in its list (running_frame::bind).
inline constexpr const char* SERIAL_PORTS_LOCALS[] = {"ports", "result", "port", "s"};
enum serial_ports_local : int { PORTS, RESULT, PORT, S };
inline constexpr const char* LISTCOMP_LOCALS[] = {"i"};
enum listcomp_local : int { I };
inline constexpr const char* SEND_SMS_LOCALS[] = {"phone_number", "text", "sentSms", "modem",
                                                  "port"};
enum send_sms_local : int { SEND_PHONE_NUMBER, SEND_TEXT, SEND_SENT_SMS, SEND_MODEM, SEND_PORT };

// Code object of the list comprehension inside serial_ports (borrowed; made once by
// the module body, before any function exists).
PyObject* listcomp_code() noexcept;

// The bodies of the module's two functions (see native_function.hpp for the contract).
PyObject* serial_ports(PyObject* function, PyObject* const* arguments) noexcept;
PyObject* send_sms(PyObject* function, PyObject* const* arguments) noexcept;

}  // namespace celltext::sms_module
