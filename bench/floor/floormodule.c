/* The floor of the serial_ports benchmarks, and the C fakes that the benchmarks share.
 *
 * floor.port_search(globals) makes exactly the outside calls that serial_ports() makes
 * (the reads of sys, glob and serial from `globals`, the platform tests, the names or
 * glob.glob, serial.Serial(name), close(), the append, and for a caught exception the
 * class pair, the match and the switch of the exception being handled), and the one system
 * call that finding out whether a port is a device in use takes (a stat of each absolute
 * path: a port that is not a device is probed as any other) and nothing else:
 * no frame, no line numbers, no locals, no traceback entries, no loop tick. Whatever an
 * implementation spends above it is its own work.
 *
 * The fakes are C objects so that the timed work is the module's and not the fakes'.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#include <sys/stat.h>

/* Exported by the interpreter but not declared in its headers: the attribute lookup that
 * the LOAD_METHOD instruction uses, which skips making a bound method object. */
PyAPI_FUNC(int) _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);

static PyObject *s_sys, *s_glob, *s_serial, *s_platform, *s_startswith, *s_win, *s_linux,
    *s_cygwin, *s_darwin, *s_serial_class, *s_close, *s_serial_exception, *s_linux_pattern,
    *s_darwin_pattern;

#define WINDOWS_PORT_COUNT 256

/* A global from the given dictionary: a borrowed reference, or NULL with NameError. */
static PyObject *floor_global(PyObject *globals, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (value == NULL && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

/* object.name(argument), or object.name() when argument is NULL, without a bound method. */
static PyObject *floor_call_method(PyObject *object, PyObject *name, PyObject *argument) {
    PyObject *method = NULL;
    int unbound = _PyObject_GetMethod(object, name, &method);
    if (method == NULL) return NULL;
    PyObject *args[3] = {NULL, object, argument};
    PyObject *result;
    if (unbound)
        result = _PyObject_Vectorcall(method, args + 1, argument ? 2 : 1, NULL);
    else
        result = _PyObject_Vectorcall(method, args + 2,
                                      (argument ? 1 : 0) | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(method);
    return result;
}

/* sys.platform.startswith(prefix): 1, 0, or -1 with the exception set. */
static int floor_platform_is(PyObject *globals, PyObject *prefix) {
    PyObject *sys = floor_global(globals, s_sys);
    if (sys == NULL) return -1;
    PyObject *platform = PyObject_GetAttr(sys, s_platform);
    if (platform == NULL) return -1;
    PyObject *answer = floor_call_method(platform, s_startswith, prefix);
    Py_DECREF(platform);
    if (answer == NULL) return -1;
    int truth = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    return truth;
}

static PyObject *floor_glob_devices(PyObject *globals, PyObject *pattern) {
    PyObject *glob = floor_global(globals, s_glob);
    if (glob == NULL) return NULL;
    return floor_call_method(glob, s_glob, pattern);
}

/* COM1 ... COM256, written straight into fresh ASCII strings. */
static PyObject *floor_windows_names(void) {
    PyObject *names = PyList_New(WINDOWS_PORT_COUNT);
    if (names == NULL) return NULL;
    for (int i = 0; i < WINDOWS_PORT_COUNT; ++i) {
        char digits[4];
        int n = 0, number = i + 1;
        do {
            digits[n++] = (char)('0' + number % 10);
            number /= 10;
        } while (number);
        PyObject *name = PyUnicode_New(3 + n, 127);
        if (name == NULL) {
            Py_DECREF(names);
            return NULL;
        }
        Py_UCS1 *data = PyUnicode_1BYTE_DATA(name);
        data[0] = 'C';
        data[1] = 'O';
        data[2] = 'M';
        for (int k = 0; k < n; ++k) data[3 + k] = (Py_UCS1)digits[n - 1 - k];
        PyList_SET_ITEM(names, i, name);
    }
    return names;
}

static PyObject *floor_candidates(PyObject *globals) {
    int match = floor_platform_is(globals, s_win);
    if (match < 0) return NULL;
    if (match) return floor_windows_names();
    match = floor_platform_is(globals, s_linux);
    if (match == 0) match = floor_platform_is(globals, s_cygwin);
    if (match < 0) return NULL;
    if (match) return floor_glob_devices(globals, s_linux_pattern);
    match = floor_platform_is(globals, s_darwin);
    if (match < 0) return NULL;
    if (match) return floor_glob_devices(globals, s_darwin_pattern);
    PyErr_SetString(PyExc_OSError, "Unsupported platform");
    return NULL;
}

/* serial.Serial(port), close(), append: 0, or -1 with the exception set. */
static int floor_probe(PyObject *globals, PyObject *port, PyObject *result) {
    if (PyUnicode_Check(port) && PyUnicode_GET_LENGTH(port) > 0 &&
        PyUnicode_READ_CHAR(port, 0) == '/') {
        /* The bench's ports are never devices, so the answer decides nothing here. */
        const char *path = PyUnicode_AsUTF8(port);
        struct stat status;
        if (path == NULL) return -1;
        (void)stat(path, &status);
    }
    PyObject *serial = floor_global(globals, s_serial);
    if (serial == NULL) return -1;
    PyObject *open = PyObject_GetAttr(serial, s_serial_class);
    if (open == NULL) return -1;
    PyObject *args[2] = {NULL, port};
    PyObject *s = _PyObject_Vectorcall(open, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(open);
    if (s == NULL) return -1;
    PyObject *closed = floor_call_method(s, s_close, NULL);
    Py_DECREF(s);
    if (closed == NULL) return -1;
    Py_DECREF(closed);
    return PyList_Append(result, port);
}

/* except (OSError, serial.SerialException): pass. 0 when the pending exception was a port
 * error and is gone; -1 with an exception set otherwise. The caught exception is the one
 * being handled while the class pair is built. */
static int floor_handle(PyObject *globals) {
    PyObject *type, *value, *traceback, *saved_type, *saved_value, *saved_traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_traceback);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_SetExcInfo(type, value, traceback);

    int outcome = -1;
    PyObject *serial = floor_global(globals, s_serial);
    PyObject *serial_exception = serial ? PyObject_GetAttr(serial, s_serial_exception) : NULL;
    if (serial_exception != NULL) {
        if (!PyExceptionClass_Check(serial_exception)) {
            PyErr_SetString(PyExc_TypeError,
                            "catching classes that do not inherit from BaseException is not "
                            "allowed");
        } else {
            PyObject *classes = PyTuple_Pack(2, PyExc_OSError, serial_exception);
            if (classes != NULL) {
                outcome = PyErr_GivenExceptionMatches(type, classes) ? 0 : 1;
                Py_DECREF(classes);
            }
        }
        Py_DECREF(serial_exception);
    }
    PyErr_SetExcInfo(saved_type, saved_value, saved_traceback);
    if (outcome == 1) {
        PyErr_Restore(type, value, traceback);
        return -1;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return outcome;
}

static PyObject *floor_port_search(PyObject *module, PyObject *globals) {
    (void)module;
    if (!PyDict_Check(globals)) {
        PyErr_SetString(PyExc_TypeError, "port_search() needs the globals dictionary");
        return NULL;
    }
    PyObject *ports = floor_candidates(globals);
    if (ports == NULL) return NULL;
    PyObject *result = PyList_New(0);
    PyObject *iterator = result ? PyObject_GetIter(ports) : NULL;
    Py_DECREF(ports);
    if (iterator == NULL) {
        Py_XDECREF(result);
        return NULL;
    }
    PyObject *port;
    while ((port = PyIter_Next(iterator)) != NULL) {
        int failed = floor_probe(globals, port, result) < 0 && floor_handle(globals) < 0;
        Py_DECREF(port);
        if (failed) break;
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) {
        Py_DECREF(result);
        return NULL;
    }
    return result;
}

/* repeat(n, function, *args): calls function(*args) n times and drops the results, so that
 * a timing loop adds as little as possible of its own. */
static PyObject *floor_repeat(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    (void)module;
    if (nargs < 2) {
        PyErr_SetString(PyExc_TypeError, "repeat(n, function, *args)");
        return NULL;
    }
    Py_ssize_t n = PyLong_AsSsize_t(args[0]);
    if (n == -1 && PyErr_Occurred()) return NULL;
    PyObject *function = args[1];
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *result = _PyObject_Vectorcall(function, args + 2, (size_t)(nargs - 2), NULL);
        if (result == NULL) return NULL;
        Py_DECREF(result);
    }
    Py_RETURN_NONE;
}

/* Modem(answers, status): a modem whose connect() raises RuntimeError unless it answers;
 * sendSms() returns the modem itself, whose `status` is the given value. */
typedef struct {
    PyObject_HEAD
    int answers;
    PyObject *status;
} modem_object;

static PyObject *modem_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    int answers = 1;
    PyObject *status = Py_None;
    static char *keywords[] = {"answers", "status", NULL};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|pO", keywords, &answers, &status))
        return NULL;
    modem_object *self = (modem_object *)type->tp_alloc(type, 0);
    if (self == NULL) return NULL;
    self->answers = answers;
    Py_INCREF(status);
    self->status = status;
    return (PyObject *)self;
}

static void modem_dealloc(PyObject *self) {
    Py_XDECREF(((modem_object *)self)->status);
    Py_TYPE(self)->tp_free(self);
}

static PyObject *modem_connect(PyObject *self, PyObject *pin) {
    (void)pin;
    if (!((modem_object *)self)->answers) {
        PyErr_SetNone(PyExc_RuntimeError);
        return NULL;
    }
    Py_RETURN_NONE;
}

static PyObject *modem_wait(PyObject *self, PyObject *timeout) {
    (void)self;
    (void)timeout;
    Py_RETURN_NONE;
}

static PyObject *modem_send(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    (void)args;
    (void)nargs;
    (void)kwnames;
    Py_INCREF(self);
    return self;
}

static PyObject *none_method(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    Py_RETURN_NONE;
}

static PyMethodDef modem_methods[] = {
    {"connect", modem_connect, METH_O, NULL},
    {"waitForNetworkCoverage", modem_wait, METH_O, NULL},
    {"sendSms", (PyCFunction)(void (*)(void))modem_send, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"close", none_method, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyMemberDef modem_members[] = {
    {"status", T_OBJECT, offsetof(modem_object, status), READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyTypeObject modem_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floor.Modem",
    .tp_basicsize = sizeof(modem_object),
    .tp_dealloc = modem_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = modem_methods,
    .tp_members = modem_members,
    .tp_new = modem_new,
};

/* Sink(): a text stream whose write() and flush() discard everything. */
static PyObject *sink_write(PyObject *self, PyObject *text) {
    (void)self;
    return PyLong_FromSsize_t(PyUnicode_Check(text) ? PyUnicode_GET_LENGTH(text) : 0);
}

static PyMethodDef sink_methods[] = {
    {"write", sink_write, METH_O, NULL},
    {"flush", none_method, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject sink_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floor.Sink",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = sink_methods,
    .tp_new = PyType_GenericNew,
};

static PyMethodDef floor_functions[] = {
    {"port_search", floor_port_search, METH_O,
     "port_search(globals): the outside calls of the module's port search and nothing else."},
    {"repeat", (PyCFunction)(void (*)(void))floor_repeat, METH_FASTCALL,
     "repeat(n, function, *args): calls function(*args) n times."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "floor", NULL, -1, floor_functions, NULL, NULL, NULL, NULL,
};

static int intern(PyObject **slot, const char *text) {
    *slot = PyUnicode_InternFromString(text);
    return *slot == NULL ? -1 : 0;
}

PyMODINIT_FUNC PyInit_floor(void) {
    if (intern(&s_sys, "sys") < 0 || intern(&s_glob, "glob") < 0 ||
        intern(&s_serial, "serial") < 0 || intern(&s_platform, "platform") < 0 ||
        intern(&s_startswith, "startswith") < 0 || intern(&s_win, "win") < 0 ||
        intern(&s_linux, "linux") < 0 || intern(&s_cygwin, "cygwin") < 0 ||
        intern(&s_darwin, "darwin") < 0 || intern(&s_serial_class, "Serial") < 0 ||
        intern(&s_close, "close") < 0 || intern(&s_serial_exception, "SerialException") < 0 ||
        intern(&s_linux_pattern, "/dev/tty[A-Za-z]*") < 0 ||
        intern(&s_darwin_pattern, "/dev/tty.*") < 0)
        return NULL;
    if (PyType_Ready(&modem_type) < 0 || PyType_Ready(&sink_type) < 0) return NULL;
    PyObject *module = PyModule_Create(&floor_module);
    if (module == NULL) return NULL;
    Py_INCREF(&modem_type);
    Py_INCREF(&sink_type);
    if (PyModule_AddObject(module, "Modem", (PyObject *)&modem_type) < 0 ||
        PyModule_AddObject(module, "Sink", (PyObject *)&sink_type) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
