// What the parts of module celltext.send_sms share: the names of its globals, its
// function bodies, and the code objects and lines that their frames report.
#pragma once

#include "celltext/core/interned.hpp"
#include "celltext/core/line_table.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext::sms_module {

// The module's global names, as the module body binds them and the functions read them
// (afresh at every use).
namespace global {
extern interned print_function, time, sys, glob, serial, GsmModem, SentSms, BAUDRATE, PIN,
    serial_ports, send_sms;
}  // namespace global

// The lines that the frames of the module's code objects report, each table defined
// beside the code that sets those lines.
extern const line_table module_lines;
extern const line_table serial_ports_lines;
extern const line_table listcomp_lines;
extern const line_table send_sms_lines;

// The local names of the functions' code objects, in order. A function binds a local by
// its position in its list (running_frame::bind).
inline constexpr const char* SERIAL_PORTS_LOCALS[] = {"ports", "result", "port", "s"};
namespace serial_ports_local {
enum : int { ports, result, port, s };
}
inline constexpr const char* LISTCOMP_LOCALS[] = {"i"};
namespace listcomp_local {
enum : int { i };
}
inline constexpr const char* SEND_SMS_LOCALS[] = {"phone_number", "text", "sentSms", "modem",
                                                  "port"};
namespace send_sms_local {
enum : int { phone_number, text, sentSms, modem, port };
}

// Code object of the list comprehension inside serial_ports (made once by the module
// body, before any function exists).
borrowed_ref listcomp_code() noexcept;

// The bodies of the module's two functions (see native_function.hpp for the contract).
owned_ref serial_ports(borrowed_ref function, PyObject* const* arguments) noexcept;
owned_ref send_sms(borrowed_ref function, PyObject* const* arguments) noexcept;

}  // namespace celltext::sms_module
