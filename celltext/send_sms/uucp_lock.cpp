#include "celltext/send_sms/uucp_lock.hpp"

#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace celltext {

namespace {

constexpr const char* DEFAULT_DIRECTORIES[] = {"/var/lock", "/run/lock"};
constexpr const char* DIRECTORY_OPTION = "celltext_lock_directory";

// The process id that a lock file holds: ten ASCII digits, space-padded and ended by a
// newline (the usual form), or a binary int of 4 bytes (the old form). 0 when unreadable.
pid_t read_pid(const char* path) noexcept {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    char text[32];
    ssize_t size;
    do {
        size = read(fd, text, sizeof text - 1);
    } while (size < 0 && errno == EINTR);
    close(fd);
    if (size == 4) {
        int binary;
        memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    if (size <= 0) return 0;
    text[size] = '\0';
    const char* at = text;
    while (*at == ' ' || *at == '\t') ++at;
    long pid = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        pid = pid * 10 + (*at - '0');
        if (pid > 0x7fffffffL) return 0;
    }
    return static_cast<pid_t>(pid);
}

// A process that exists (one of another user's answers EPERM) and is not this one.
bool lives_elsewhere(pid_t pid) noexcept {
    if (pid <= 0 || pid == getpid()) return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

// The test hook's directory, or null: sys._xoptions["celltext_lock_directory"].
const char* test_directory() noexcept {
    PyObject* options = PySys_GetObject("_xoptions");  // borrowed; raises nothing
    if (options == nullptr || !PyDict_Check(options)) return nullptr;
    PyObject* value = PyDict_GetItemString(options, DIRECTORY_OPTION);
    if (value == nullptr || !PyUnicode_Check(value)) return nullptr;
    const char* text = PyUnicode_AsUTF8(value);
    if (text == nullptr) PyErr_Clear();
    return text;
}

// Looks for "LCK..<name>" in `directory`: 1 when it names a live process elsewhere.
int held_in(const char* directory, const char* name, uucp_holder& holder) noexcept {
    const int length =
        snprintf(holder.lock_file, sizeof holder.lock_file, "%s/LCK..%s", directory, name);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof holder.lock_file) return 0;
    const pid_t pid = read_pid(holder.lock_file);
    if (!lives_elsewhere(pid)) return 0;
    holder.pid = pid;
    return 1;
}

}  // namespace

int find_uucp_holder(const char* resolved, const char* given, uucp_holder& holder) noexcept {
    // The device's name as lock files give it: its path under /dev with any further "/"
    // as "_" (pts_3); a program that opened it by another name (a /dev/serial/by-id link)
    // names the file after that name's last part.
    char names[2][256];
    int count = 0;
    const char* under_dev = strncmp(resolved, "/dev/", 5) == 0 ? resolved + 5 : nullptr;
    const char* base = strrchr(resolved, '/');
    const char* first = under_dev != nullptr ? under_dev : (base != nullptr ? base + 1 : resolved);
    if (strlen(first) < sizeof names[0]) {
        strcpy(names[count], first);
        for (char* at = names[count]; *at != '\0'; ++at)
            if (*at == '/') *at = '_';
        ++count;
    }
    const char* given_base = strrchr(given, '/');
    given_base = given_base != nullptr ? given_base + 1 : given;
    if (strcmp(given, resolved) != 0 && strlen(given_base) < sizeof names[0] &&
        (count == 0 || strcmp(given_base, names[0]) != 0))
        strcpy(names[count++], given_base);

    const char* hook = test_directory();
    for (int k = 0; k < count; ++k) {
        if (names[k][0] == '\0') continue;
        if (hook != nullptr) {
            if (held_in(hook, names[k], holder)) return 1;
            continue;
        }
        for (const char* directory : DEFAULT_DIRECTORIES)
            if (held_in(directory, names[k], holder)) return 1;
    }
    holder.lock_file[0] = '\0';
    return 0;
}

}  // namespace celltext
