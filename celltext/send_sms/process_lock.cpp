#include "celltext/send_sms/process_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "celltext/core/greenlets.hpp"

namespace celltext {

namespace {

// The locks this process holds, all taken under the interpreter lock.
process_lock* held = nullptr;

// stat(2). glibc 2.33 gave stat a symbol of its own, which older systems lack (the wheels'
// platform tag promises them); on x86-64 the kernel's struct stat is the C library's, so
// the system call serves directly.
int stat_path(const char* path, struct stat* status) noexcept {
#if defined(__GLIBC__) && defined(__x86_64__)
    return static_cast<int>(syscall(SYS_stat, path, status));
#else
    return stat(path, status);
#endif
}

// What a port names on disk, when it is a path to a character device.
struct device {
    owned_ref keep;  // the encoded path, when it is not the str's own text
    const char* path = nullptr;
    struct stat status;
};

// 1 when `port`, a str that begins with "/", is the path of a character device (filled
// into `found`), else 0.
int find_device(borrowed_ref port, device& found) noexcept {
    Py_ssize_t size = 0;
    const char* path = PyUnicode_AsUTF8AndSize(port.get(), &size);
    if (path == nullptr || size != PyUnicode_GET_LENGTH(port.get())) {
        // Not ASCII: as the file system names it (undecodable bytes included).
        PyErr_Clear();
        found.keep = owned_ref::steal(PyUnicode_EncodeFSDefault(port.get()));
        if (!found.keep) {
            PyErr_Clear();
            return 0;
        }
        path = PyBytes_AS_STRING(found.keep.get());
        size = PyBytes_GET_SIZE(found.keep.get());
    }
    if (strlen(path) != static_cast<size_t>(size)) return 0;
    if (stat_path(path, &found.status) != 0 || !S_ISCHR(found.status.st_mode)) return 0;
    found.path = path;
    return 1;
}

// Another program's lock file for the device: 1 (who, in `holder`), else 0.
int locked_by_file(const device& found, uucp_holder& holder) noexcept {
    char resolved[PATH_MAX];
    if (realpath(found.path, resolved) == nullptr) return 0;
    return find_uucp_holder(resolved, found.path, holder);
}

// The device opened for its lock alone: without becoming anyone's controlling terminal,
// without waiting for a carrier, and without touching its line settings (which only a
// tcsetattr changes). -1 when it cannot be opened: no lock then.
int open_for_lock(const char* path) noexcept {
    PyThreadState* saved = PyEval_SaveThread();
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    PyEval_RestoreThread(saved);
    return fd;
}

// Waits for the lock on `fd` as port_lock waits for a thread lock: a try first, then with
// the interpreter lock released, running signal handlers whenever a signal cuts the wait
// short. 1 once held, 0 when the device cannot be locked, -1 with the exception that a
// handler raised.
int wait_for_lock(int fd) noexcept {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno != EWOULDBLOCK) return 0;
    // Greenlets under gevent wait in the hub, so that the thread's other greenlets run on.
    const int in_hub = greenlets::take_in_hub([fd] { return flock(fd, LOCK_EX | LOCK_NB) == 0; });
    if (in_hub != 0) return in_hub;
    for (;;) {
        PyThreadState* saved = PyEval_SaveThread();
        const int done = flock(fd, LOCK_EX);
        const int error = errno;
        PyEval_RestoreThread(saved);
        if (done == 0) return 1;
        if (error != EINTR) return 0;
        if (Py_MakePendingCalls() < 0) return -1;
    }
}

void close_quietly(int fd) noexcept {
    if (fd >= 0) close(fd);
}

}  // namespace

int process_lock::acquire_device(borrowed_ref port) noexcept {
    release();
    device found;
    if (!find_device(port, found)) return 0;
    if (locked_by_file(found, holder_)) return 1;
    const pid_t me = getpid();
    const unsigned long thread = PyThread_get_thread_ident();
    device_ = found.status.st_dev;
    inode_ = found.status.st_ino;
    pid_ = me;
    owner_ = thread;
    // A send started again on the thread that holds the device goes through.
    for (process_lock* other = held; other != nullptr; other = other->next_) {
        if (other->pid_ == me && other->device_ == device_ && other->inode_ == inode_ &&
            other->owner_ == thread) {
            nested_ = true;
            return 0;
        }
    }
    const int fd = open_for_lock(found.path);
    if (fd < 0) return 0;
    const int locked = wait_for_lock(fd);
    if (locked <= 0) {
        close_quietly(fd);
        return locked;
    }
    fd_ = fd;
    link();
    // The lock file may have come while this send waited for the device.
    if (locked_by_file(found, holder_)) {
        release();
        return 1;
    }
    return 0;
}

int process_lock::probe_device(borrowed_ref port) noexcept {
    release();
    device found;
    if (!find_device(port, found)) return 0;
    if (locked_by_file(found, holder_)) return 1;
    const pid_t me = getpid();
    for (process_lock* other = held; other != nullptr; other = other->next_)
        if (other->pid_ == me && other->device_ == found.status.st_dev &&
            other->inode_ == found.status.st_ino)
            return 1;
    const int fd = open_for_lock(found.path);
    if (fd < 0) return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close_quietly(fd);
        return busy ? 1 : 0;
    }
    fd_ = fd;
    device_ = found.status.st_dev;
    inode_ = found.status.st_ino;
    pid_ = me;
    owner_ = PyThread_get_thread_ident();
    link();
    return 0;
}

void process_lock::link() noexcept {
    next_ = held;
    previous_ = nullptr;
    if (held != nullptr) held->previous_ = this;
    held = this;
}

void process_lock::unlink() noexcept {
    if (previous_ != nullptr)
        previous_->next_ = next_;
    else if (held == this)
        held = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
    next_ = previous_ = nullptr;
}

void process_lock::release() noexcept {
    nested_ = false;
    if (fd_ < 0) return;
    unlink();
    // Unlocked explicitly: a child made by fork shares the open file, and would otherwise
    // keep the lock for as long as it lives. A child lets its copy go without unlocking
    // the parent's.
    if (pid_ == getpid()) flock(fd_, LOCK_UN);
    close_quietly(fd_);
    fd_ = -1;
}

void process_lock::take(process_lock& other) noexcept {
    release();
    nested_ = other.nested_;
    device_ = other.device_;
    inode_ = other.inode_;
    pid_ = other.pid_;
    owner_ = other.owner_;
    holder_ = other.holder_;
    if (other.fd_ >= 0) {
        other.unlink();
        fd_ = other.fd_;
        other.fd_ = -1;
        link();
    }
    other.nested_ = false;
}

owned_ref process_lock::busy_reason() const noexcept {
    return owned_ref::steal(PyUnicode_FromFormat("in use by process %d (lock file %s)",
                                                 static_cast<int>(holder_.pid), holder_.lock_file));
}

}  // namespace celltext
