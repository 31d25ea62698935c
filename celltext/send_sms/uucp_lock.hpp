// Lock files of other serial programs. A program that has a port open for itself (a
// terminal program, a fax or PPP daemon) may say so with a lock file in the lock
// directory, "LCK..<device name>", holding its process id. celltext never opens a port
// that such a file gives to a live process other than this one; a file whose process is
// gone is stale and ignored. celltext writes no lock files of its own.
//
// The lock directories are /var/lock and /run/lock (the same directory on most systems).
// For tests, and only through the interpreter's command line or the running program
// itself, `-X celltext_lock_directory=DIR` (sys._xoptions) looks in DIR instead: no
// environment variable reaches it, so outside input cannot hide a port's lock file.
#pragma once

#include <sys/types.h>

namespace celltext {

// A lock file found for a port, and the live process it names.
struct uucp_holder {
    pid_t pid = 0;
    char lock_file[512];  // set with pid: left unwritten until then, as every port asks
};

// For a character device: `resolved` is its path with symbolic links resolved, `given` the
// path the port was given as. 1 when a lock file names a live process other than this one
// (filled into `holder`), else 0. Needs the interpreter lock (for sys._xoptions); raises
// nothing.
int find_uucp_holder(const char* resolved, const char* given, uucp_holder& holder) noexcept;

}  // namespace celltext
