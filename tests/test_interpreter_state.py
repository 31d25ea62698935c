"""What celltext leaves behind in the interpreter's own state.

When the loop tick takes an exception that another thread posted, it must also withdraw
the interpreter's request to look for one, as the eval loop does when it takes one itself.
Left standing, that request sends every later Python loop of the process down the eval
loop's slow path. Nothing else shows it, so this reads the runtime state directly.
"""
import shutil
import subprocess
import sysconfig
import textwrap

import pytest

from conftest import run_python

OFFSETS_PROGRAM = r"""
#define Py_BUILD_CORE 1
#include <Python.h>
#include "internal/pycore_pystate.h"
#include <stddef.h>
#include <stdio.h>
int main(void) {
    printf("%zu %zu\n", offsetof(_PyRuntimeState, ceval.eval_breaker),
           offsetof(_PyRuntimeState, ceval.pending.async_exc));
    return 0;
}
"""


@pytest.fixture(scope="module")
def runtime_offsets(tmp_path_factory):
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to read the runtime state's layout")
    folder = tmp_path_factory.mktemp("offsets")
    source, program = folder / "offsets.c", folder / "offsets"
    source.write_text(OFFSETS_PROGRAM)
    subprocess.run([compiler, "-I", sysconfig.get_paths()["include"], str(source), "-o",
                    str(program)], check=True)
    breaker, request = subprocess.run([str(program)], check=True, stdout=subprocess.PIPE,
                                      universal_newlines=True).stdout.split()
    return int(breaker), int(request)


def test_taking_a_posted_exception_withdraws_the_request(runtime_offsets):
    breaker_offset, request_offset = runtime_offsets
    result = run_python(textwrap.dedent("""
        import ctypes, io, sys, threading, traceback
        import celltext.send_sms as sms

        runtime = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "_PyRuntime"))
        eval_breaker = ctypes.c_int.from_address(runtime + %d)
        async_request = ctypes.c_int.from_address(runtime + %d)

        class Posted(Exception):
            pass

        names = ["port%%d" %% i for i in range(5000000)]
        sms.glob = type("Glob", (), {"glob": staticmethod(lambda pattern: names)})
        sms.serial = type("Serial", (), {"Serial": io.StringIO, "SerialException": OSError})
        target = threading.get_ident()
        started = threading.Event()

        def post():
            started.wait()
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target),
                                                       ctypes.py_object(Posted))

        poster = threading.Thread(target=post)
        poster.start()
        sms.sys = type("Sys", (), {"platform": "linux"})
        started.set()
        try:
            sms.serial_ports()
        except Posted:
            entry = traceback.extract_tb(sys.exc_info()[2])[-1]
            print(entry.name, entry.lineno)
        poster.join()
        print(async_request.value, eval_breaker.value)
    """ % (breaker_offset, request_offset)))
    assert result.stdout.split() == ["serial_ports", "34", "0", "0"]
