/* The import floor: an extension file whose initialisation makes an empty module and
 * nothing else. Importing it costs what loading any extension file costs on the machine. */
#include <Python.h>

static struct PyModuleDef empty_module = {PyModuleDef_HEAD_INIT, "empty", NULL, -1, NULL};

PyMODINIT_FUNC PyInit_empty(void) { return PyModule_Create(&empty_module); }
