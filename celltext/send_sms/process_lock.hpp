// Sends through one modem from several processes take turns, as the threads of one process
// do (port_lock.hpp), and the port search leaves a modem in use alone.
//
// A send holds an advisory lock (flock) on the port's device itself, from just before it
// makes the port's modem until that modem is closed or let go; a second sender waits for
// it with the interpreter lock released, and Ctrl-C reaches it at once. A lock on the
// device rather than on a file named after it needs no directory that every user may write
// to, holds for every path to the device (a /dev/serial/by-id link and /dev/ttyUSB0 are
// one inode), goes with the process if that dies (the kernel drops it), and is the lock
// that other serial programs take (pyserial's exclusive=True among them). The modem driver
// opens the port without one, so the send does not lock itself out.
//
// A port that is not the absolute path of a character device (a fake, an object, a name
// such as COM3, a URL such as loop://)
// gets no lock, nor does one that cannot be opened or locked: it is sent through as
// before, and the driver reports what is wrong with it. A port that another program's lock
// file holds (uucp_lock.hpp) is never opened.
//
// Within the process, the lock goes to a thread at a time; a send that the driver starts
// again on the thread that holds the device goes through, as with the thread lock. A child
// made by fork does not hold its parent's locks.
#pragma once

#include <sys/types.h>

#include "celltext/core/owned_ref.hpp"
#include "celltext/send_sms/uucp_lock.hpp"

namespace celltext {

class process_lock {
  public:
    process_lock() noexcept = default;
    process_lock(const process_lock&) = delete;
    process_lock& operator=(const process_lock&) = delete;
    ~process_lock() {
        if (fd_ >= 0) release();
    }

    // For a send, on a lock that holds nothing: waits until this process holds the device
    // of `port`. 0 when held or when no lock applies; 1 when another program's lock file
    // holds the port (busy_reason() says which); -1 with the exception set (one that a
    // signal handler raised while waiting, KeyboardInterrupt say).
    int acquire(borrowed_ref port) noexcept {
        return may_name_device(port) ? acquire_device(port) : 0;
    }
    // For the port search, on a lock that holds nothing: 1 when a send holds the port, in this
    // process or another, or another program's lock file does: it is not to be opened. Else 0,
    // holding the device's lock (if one applies) until release(), so that no send starts on the
    // port while the search opens and closes it. Raises nothing.
    int probe(borrowed_ref port) noexcept { return may_name_device(port) ? probe_device(port) : 0; }
    // Lets the lock go, if one is held.
    void release() noexcept;
    // Takes over the lock that `other` holds (releasing this one's first).
    void take(process_lock& other) noexcept;
    // "in use by process N (lock file PATH)", after acquire() answered 1; empty with the
    // exception set if it cannot be made.
    owned_ref busy_reason() const noexcept;

  private:
    // Only an absolute path may get a lock: the search's candidates are, and other names
    // (COM3, a URL, an object) are told apart here, at every port, without a call.
    static bool may_name_device(borrowed_ref port) noexcept {
        if (!PyUnicode_Check(port.get())) return false;
        if (PyUnicode_READY(port.get()) < 0) {
            PyErr_Clear();
            return false;
        }
        return PyUnicode_GET_LENGTH(port.get()) > 0 && PyUnicode_READ_CHAR(port.get(), 0) == '/';
    }
    int acquire_device(borrowed_ref port) noexcept;
    int probe_device(borrowed_ref port) noexcept;
    void link() noexcept;
    void unlink() noexcept;

    int fd_ = -1;
    bool nested_ = false;  // its thread held the device already; nothing to let go
    dev_t device_ = 0;
    ino_t inode_ = 0;
    pid_t pid_ = 0;            // of the process that took it
    unsigned long owner_ = 0;  // the thread that holds it
    process_lock* next_ = nullptr;
    process_lock* previous_ = nullptr;
    uucp_holder holder_;
};

}  // namespace celltext
