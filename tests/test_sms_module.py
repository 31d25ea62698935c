"""The module celltext.send_sms: what its body binds, its code objects, its two function
objects and how a failed import looks.

The body runs once per process, so everything about importing runs in a fresh
interpreter with fake `serial` and `gsmmodem` packages; the subprocess reports what it
saw as one JSON line. Facts about the function objects are read in this process.
"""
import copy
import dis
import importlib.util
import inspect
import itertools
import json
import os
import pickle
import pydoc
import sys
import textwrap
import types

import pytest

from support import (CODE_STACK_SIZE, FACTS_PRELUDE, FUNCTION_FLAGS, MODULE_FLAGS,
                     MEMCHECK, code_instructions, code_lines, code_nlocals,
                     facts_of as run_facts, run_python)
from lines import LISTCOMP, MODULE_BODY, SEND_SMS, SERIAL_PORTS

SO_DIR = os.path.dirname(importlib.util.find_spec("celltext").origin)
MODULE_FILE = SO_DIR + "/celltext/send_sms.py"

# The docstring as written in the module's source; a Python function written so has it
# as the running interpreter's compiler leaves it (3.13 removes the common indentation).
SERIAL_PORTS_SOURCE_DOC = (
    "Lists serial port names\n\n"
    "    :raises EnvironmentError:\n"
    "        On unsupported or unknown platforms\n"
    "    :returns:\n"
    "        A list of the serial ports available on the system\n"
    "    "
)


def _compiled_docstring(text):
    namespace = {}
    exec("def f():\n    %r\n" % text, namespace)
    return namespace["f"].__doc__


SERIAL_PORTS_DOC = _compiled_docstring(SERIAL_PORTS_SOURCE_DOC)
SEND_SMS_DOC = (
    "Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, "
    "SentSms.DELIVERED, SentSms.FAILED )"
)

# What the body binds, in the order it binds it (after the attributes module creation
# gave).
BODY_NAMES = [
    "__builtins__", "__file__", "__cached__", "print_function", "time", "sys", "glob",
    "serial", "GsmModem", "SentSms", "BAUDRATE", "PIN", "serial_ports", "send_sms",
]

# Code objects: name, first line, positional arguments, local names, flags (those that the
# interpreter gives a module body or a plain function), and the lines that the frames
# report (the first line, then each step's).
CODE_TABLE = {
    "<module celltext.send_sms>": (MODULE_BODY.FIRST, 0, (), MODULE_FLAGS,
                                   MODULE_BODY.reported()),
    "serial_ports": (SERIAL_PORTS.FIRST, 0, ("ports", "result", "port", "s"), FUNCTION_FLAGS,
                     SERIAL_PORTS.reported()),
    "<listcomp>": (LISTCOMP.FIRST, 1, ("i",), FUNCTION_FLAGS, LISTCOMP.reported()),
    "send_sms": (SEND_SMS.FIRST, 2, ("phone_number", "text", "sentSms", "modem", "port"),
                 FUNCTION_FLAGS, SEND_SMS.reported()),
}

# Shared by the subprocesses: code-object facts, traceback entries.
PRELUDE = """\
import builtins, importlib, sys, traceback, types
import fakes
from support import code_lines, tb_entries

def code_facts(code):
    return [code.co_name, code.co_firstlineno, code.co_argcount, list(code.co_varnames),
            code.co_flags, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_nlocals,
            code.co_stacksize, code.co_code.hex(), list(code.co_consts), list(code.co_names),
            list(code.co_freevars), list(code.co_cellvars), code.co_filename,
            sorted(set(code_lines(code)))]

def entries(tb):
    return [[e.name, e.filename, e.lineno] for e in traceback.extract_tb(tb)]

def module_frame(tb):
    # The frame of the module body, found in a traceback.
    found = tb_entries(tb, "<module celltext.send_sms>")
    return found[0].tb_frame if found else None
"""


def facts_of(body, **kwargs):
    return run_facts(body, prelude=PRELUDE, **kwargs)


def expected_code_facts(name, doc=None):
    first_line, argcount, varnames, flags, lines = CODE_TABLE[name]
    constants = []
    if doc is not None and sys.version_info >= (3, 14):
        # As the compiler makes a function's code with a docstring: flagged, and the
        # docstring its first constant (a function made from the code takes it from there).
        flags |= inspect.CO_HAS_DOCSTRING
        constants = [doc]
    return [name, first_line, argcount, list(varnames), flags, 0, 0, code_nlocals(varnames),
            CODE_STACK_SIZE, code_instructions(len(lines)).hex(), constants, [], [], [],
            MODULE_FILE, lines]


def module_entries(entries):
    return [entry for entry in entries if entry[0] == "<module celltext.send_sms>"]


# --- a successful import ----------------------------------------------------------------


def test_module_attributes_after_import():
    facts = facts_of(
        """
        import __future__, glob, time
        serial, gsmmodem, modem = fakes.install_fake_dependencies()
        import celltext.send_sms as m
        d = vars(m)
        spec = m.__spec__
        emit(
            keys=list(d),
            baudrate=[m.BAUDRATE, type(m.BAUDRATE).__name__],
            none_values=[m.PIN, m.__doc__, m.__cached__],
            package=m.__package__,
            file=m.__file__,
            file_identity=[m.__file__ is spec.origin,
                           m.__file__ is m.serial_ports.__code__.co_filename,
                           m.__file__ is m.send_sms.__code__.co_filename],
            has_location=spec.has_location,
            initializing=spec._initializing,
            loader=[m.__loader__ is sys.meta_path[2], spec.loader is sys.meta_path[2]],
            builtins=m.__builtins__ is vars(builtins),
            bound=[m.print_function is __future__.print_function, m.time is time,
                   m.sys is sys, m.glob is glob, m.serial is serial,
                   m.GsmModem is modem.GsmModem, m.SentSms is modem.SentSms],
            gsmmodem_bound="gsmmodem" in d,
            functions_use_module=[m.serial_ports.__globals__ is d, m.send_sms.__globals__ is d],
        )
        """
    )
    assert facts == {
        "keys": ["__name__", "__doc__", "__package__", "__loader__", "__spec__"] + BODY_NAMES,
        "baudrate": [115200, "int"],
        "none_values": [None, None, None],
        "package": "celltext",
        "file": MODULE_FILE,
        "file_identity": [True, True, True],
        "has_location": True,
        "initializing": False,
        "loader": [True, True],
        "builtins": True,
        "bound": [True] * 7,
        "gsmmodem_bound": False,
        "functions_use_module": [True, True],
    }
    assert facts["file"].endswith("celltext/send_sms.py")


@pytest.mark.parametrize("name", ["serial_ports", "send_sms"])
def test_function_code_objects(sms, name):
    code = getattr(sms, name).__code__
    facts = [code.co_name, code.co_firstlineno, code.co_argcount, list(code.co_varnames),
             code.co_flags, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_nlocals,
             code.co_stacksize, code.co_code.hex(), list(code.co_consts), list(code.co_names),
             list(code.co_freevars), list(code.co_cellvars), code.co_filename,
             sorted(set(code_lines(code)))]
    assert facts == expected_code_facts(name, getattr(sms, name).__doc__)
    # What debuggers and coverage tools read agrees with the tracebacks: where each line
    # starts, and from 3.10 the line of every instruction.
    lines = code_lines(code)
    assert [line for _, line in dis.findlinestarts(code)] == [
        line for line, _ in itertools.groupby(lines)]
    if hasattr(code, "co_lines"):
        assert [line for start, end, line in code.co_lines()
                for _ in range(start, end, 2)] == lines
    assert code.co_filename is sms.__file__
    assert getattr(sms, name).__code__ is code


# Programs run code objects wherever they find them: exec() and eval() take them, and tools
# rebuild functions from them. Each celltext code object, found as a program finds it (a
# function's __code__, or the code of a frame seen while a module body or the Windows
# names run), must then fail cleanly at its first line, with the interpreter carrying on.
RUN_PRELUDE = """\
import builtins, gc, io, posixpath, signal, sys, traceback, types
import fakes

found = {}
def keep_caller_code(depth=2):
    code = sys._getframe(depth).f_code
    found.setdefault(code.co_name, code)

real_dirname, real_import = posixpath.dirname, builtins.__import__
def dirname(path):
    keep_caller_code()
    return real_dirname(path)
def recording_import(*args, **kwargs):
    keep_caller_code()
    return real_import(*args, **kwargs)
posixpath.dirname, builtins.__import__ = dirname, recording_import
fakes.install_fake_dependencies()
import celltext.send_sms as m
posixpath.dirname, builtins.__import__ = real_dirname, real_import
found["serial_ports"], found["send_sms"] = m.serial_ports.__code__, m.send_sms.__code__

def windows_names_code():
    # The comprehension's frame is seen only by a signal handler that runs at its tick.
    m.sys = types.SimpleNamespace(platform="win32")
    m.serial = types.SimpleNamespace(Serial=io.StringIO, SerialException=fakes.PortError)
    def on_alarm(signum, frame):
        if frame.f_code.co_name == "<listcomp>":
            found.setdefault("<listcomp>", frame.f_code)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    while "<listcomp>" not in found:
        m.serial_ports()
    signal.setitimer(signal.ITIMER_REAL, 0)
    return found["<listcomp>"]

def tracer(frame, event, arg):
    return tracer

def run(code, way):
    namespace = {"__builtins__": builtins}
    try:
        if way == "exec":
            exec(code, namespace)
        elif way == "exec-traced":
            # As under a debugger or a coverage tool: line events for every instruction.
            sys.settrace(tracer)
            try:
                exec(code, namespace)
            finally:
                sys.settrace(None)
        elif way == "eval":
            eval(code, namespace)
        else:
            types.FunctionType(code, namespace)(*range(code.co_argcount))
    except BaseException as error:
        last = traceback.extract_tb(error.__traceback__)[-1]
        return [type(error).__name__, str(error), [last.filename, last.lineno, last.name]]
    return ["no exception"]
"""

RUNNABLE_CODE = ["serial_ports", "send_sms", "<listcomp>", "<module celltext.send_sms>",
                 "<module celltext>"]


@pytest.mark.memcheck
@pytest.mark.parametrize("way", ["exec", "exec-traced", "eval", "function"])
@pytest.mark.parametrize("name", RUNNABLE_CODE)
def test_running_a_code_object_fails_cleanly(name, way):
    facts = run_facts(
        """
        NAME, WAY = %r, %r
        code = windows_names_code() if NAME == "<listcomp>" else found[NAME]
        first = run(code, WAY)
        gc.collect()
        emit(first=first, again=run(code, WAY), file=code.co_filename,
             line=code.co_firstlineno, arguments=code.co_argcount)
        """ % (name, way),
        prelude=RUN_PRELUDE, timeout=1800 if MEMCHECK else 120,
    )
    if way != "function" and facts["arguments"]:
        # exec() and eval() pass no arguments: the interpreter refuses the call itself.
        kind, message, _ = facts["first"]
        assert kind == "TypeError"
        assert message.startswith("%s() missing %d required positional argument"
                                  % (name, facts["arguments"]))
    else:
        assert facts["first"] == ["TypeError", "exceptions must derive from BaseException",
                                  [facts["file"], facts["line"], name]]
    assert facts["again"] == facts["first"]


def test_import_calls_go_through_builtins_import():
    """A replaced __import__ sees the module's imports, each with five positional
    arguments, made from the module frame at the line of its statement."""
    facts = facts_of(
        """
        serial, gsmmodem, modem = fakes.install_fake_dependencies()
        import celltext
        real_import = builtins.__import__
        calls = []

        def recording_import(*args, **kwargs):
            result = real_import(*args, **kwargs)
            if len(args) > 1 and isinstance(args[1], dict) \\
                    and args[1].get("__name__") == "celltext.send_sms":
                caller = sys._getframe(1)
                calls.append(dict(args=args, kwargs=kwargs, caller=caller, result=result,
                                  line=caller.f_lineno))
            return result

        builtins.__import__ = recording_import
        import celltext.send_sms as m
        builtins.__import__ = real_import
        d = vars(m)
        described = []
        for call in calls:
            args, caller = call["args"], call["caller"]
            described.append(dict(
                name=args[0], count=len(args), kwargs=sorted(call["kwargs"]),
                globals_is_module_dict=args[1] is d,
                locals=("module dict" if len(args) > 2 and args[2] is d
                        else repr(args[2]) if len(args) > 2 else "absent"),
                fromlist=repr(args[3]) if len(args) > 3 else "absent",
                level=args[4] if len(args) > 4 else "absent",
                caller=[caller.f_code.co_name, call["line"]],
                caller_frame=[caller.f_globals is d, caller.f_locals is d,
                              caller.f_builtins is vars(builtins),
                              caller.f_code.co_filename is m.__file__],
                result_is_imported_module=call["result"] is sys.modules[args[0]],
            ))
        emit(calls=described, module_code=code_facts(calls[-1]["caller"].f_code))
        """
    )

    def call(name, line, fromlist="None"):
        return dict(
            name=name, count=5, kwargs=[], globals_is_module_dict=True, locals="None",
            fromlist=fromlist, level=0, caller=["<module celltext.send_sms>", line],
            caller_frame=[True, True, True, True], result_is_imported_module=True,
        )

    calls = facts["calls"]
    # "__future__" comes through the interpreter's own module import at line 1.
    assert all(c["caller"] == ["<module celltext.send_sms>", MODULE_BODY.FUTURE]
               for c in calls if c["name"] == "__future__")
    assert [c for c in calls if c["name"] != "__future__"] == [
        call("time", MODULE_BODY.TIME),
        call("sys", MODULE_BODY.SYS),
        call("glob", MODULE_BODY.GLOB),
        call("serial", MODULE_BODY.SERIAL),
        call("gsmmodem.modem", MODULE_BODY.DRIVER, fromlist="('GsmModem', 'SentSms')"),
    ]
    assert facts["module_code"] == expected_code_facts("<module celltext.send_sms>")


def test_existing_builtins_entry_is_kept():
    facts = facts_of(
        """
        fakes.install_fake_dependencies()
        import celltext, importlib.util
        spec = importlib.util.find_spec("celltext.send_sms")
        module = importlib.util.module_from_spec(spec)
        own = dict(vars(builtins))
        module.__builtins__ = own
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
        emit(kept=module.__builtins__ is own, filled="serial_ports" in vars(module))
        """
    )
    assert facts == {"kept": True, "filled": True}


# --- failing imports --------------------------------------------------------------------


# The module's statements that import, the line each reports, and the globals bound
# before it.
IMPORT_STEPS = [
    ("time", MODULE_BODY.TIME, ["print_function"]),
    ("sys", MODULE_BODY.SYS, ["print_function", "time"]),
    ("glob", MODULE_BODY.GLOB, ["print_function", "time", "sys"]),
    ("serial", MODULE_BODY.SERIAL, ["print_function", "time", "sys", "glob"]),
    ("gsmmodem.modem", MODULE_BODY.DRIVER, ["print_function", "time", "sys", "glob", "serial"]),
]


@pytest.mark.parametrize("failing, line, bound_before", IMPORT_STEPS,
                         ids=[step[0] for step in IMPORT_STEPS])
def test_exception_of_import_passes_through(failing, line, bound_before):
    facts = facts_of(
        """
        fakes.install_fake_dependencies()
        import celltext
        real_import = builtins.__import__
        FAILING = %r

        class Refused(Exception):
            pass

        raised = []
        def refusing_import(name, *args, **kwargs):
            if name == FAILING:
                raised.append(Refused(name))
                raise raised[-1]
            return real_import(name, *args, **kwargs)

        builtins.__import__ = refusing_import
        try:
            import celltext.send_sms
        except Refused as error:
            caught = error
        builtins.__import__ = real_import
        frame = module_frame(caught.__traceback__)
        tb = entries(caught.__traceback__)
        emit(
            same_object=caught is raised[0],
            module_entries=[e for e in tb if e[0] == "<module celltext.send_sms>"],
            innermost=tb[-1][0],
            frame_line=frame.f_lineno,
            keys=[k for k in frame.f_globals if not k.startswith("__")],
        )
        """ % failing
    )
    assert facts == {
        "same_object": True,
        "module_entries": [["<module celltext.send_sms>", MODULE_FILE, line]],
        "innermost": "refusing_import",
        "frame_line": line,
        "keys": bound_before,
    }


def test_missing_serial_package():
    facts = facts_of(
        """
        class Uninstalled:
            # Makes `serial` look not installed, and records any search for the driver.
            searched = []
            raised = []
            def find_spec(self, name, path=None, target=None):
                self.searched.append(name)
                if name == "serial":
                    self.raised.append(
                        ModuleNotFoundError("No module named 'serial'", name="serial"))
                    raise self.raised[-1]
                return None

        for name in ("serial", "gsmmodem", "gsmmodem.modem"):
            sys.modules.pop(name, None)
        finder = Uninstalled()
        sys.meta_path.insert(0, finder)
        import celltext
        real_import = builtins.__import__
        asked = []
        def recording_import(name, *args, **kwargs):
            asked.append(name)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = recording_import
        try:
            import celltext.send_sms
        except ImportError as error:
            caught = error
        builtins.__import__ = real_import
        frame = module_frame(caught.__traceback__)
        emit(
            type=type(caught).__name__,
            message=str(caught),
            same_object=caught is finder.raised[0],
            module_entries=[e for e in entries(caught.__traceback__)
                            if e[0] == "<module celltext.send_sms>"],
            keys=[k for k in frame.f_globals if not k.startswith("__")],
            driver_searched=[n for n in finder.searched if n.startswith("gsmmodem")],
            driver_asked=[n for n in asked if n.startswith("gsmmodem")],
            driver_loaded=[n for n in sys.modules if n.startswith("gsmmodem")],
        )
        """
    )
    assert facts == {
        "type": "ModuleNotFoundError",
        "message": "No module named 'serial'",
        "same_object": True,
        "module_entries": [["<module celltext.send_sms>", MODULE_FILE, MODULE_BODY.SERIAL]],
        "keys": ["print_function", "time", "sys", "glob"],
        "driver_searched": [],
        "driver_asked": [],
        "driver_loaded": [],
    }


@pytest.mark.parametrize(
    "driver, message, bound",
    [
        (dict(sent_sms=False),
         "cannot import name 'SentSms' from 'gsmmodem.modem' (/fake/gsmmodem/modem.py)",
         ["GsmModem"]),
        (dict(gsm_modem=False),
         "cannot import name 'GsmModem' from 'gsmmodem.modem' (/fake/gsmmodem/modem.py)",
         []),
        (dict(sent_sms=False, modem_file=None),
         "cannot import name 'SentSms' from 'gsmmodem.modem' (unknown location)",
         ["GsmModem"]),
    ],
    ids=["without-SentSms", "without-GsmModem", "without-SentSms-or-file"],
)
def test_driver_lacking_a_name(driver, message, bound):
    facts = facts_of(
        """
        serial, gsmmodem, modem = fakes.install_fake_dependencies(**%r)
        import celltext
        try:
            import celltext.send_sms
        except ImportError as error:
            caught = error
        tb = entries(caught.__traceback__)
        frame = module_frame(caught.__traceback__)
        emit(
            type=type(caught).__name__,
            message=str(caught),
            args=list(caught.args),
            name_and_path=[caught.name, caught.path],
            innermost=tb[-1],
            module_entries=len([e for e in tb if e[0] == "<module celltext.send_sms>"]),
            driver_names=[k for k in ("GsmModem", "SentSms") if k in frame.f_globals],
            serial_bound=frame.f_globals.get("serial") is serial,
            gsmmodem_bound="gsmmodem" in frame.f_globals,
        )
        """ % (driver,)
    )
    assert facts == {
        "type": "ImportError",
        "message": message,
        "args": [message],
        "name_and_path": [None, None],
        "innermost": ["<module celltext.send_sms>", MODULE_FILE, MODULE_BODY.DRIVER],
        "module_entries": 1,
        "driver_names": bound,
        "serial_bound": True,
        "gsmmodem_bound": False,
    }


# Where builtins loses __import__ (while the named import runs), and what the import then
# raises at which line. Deleted before the import, the interpreter's own module import of
# "__future__" at line 1 is the first to miss it and raises its KeyError.
IMPORT_REMOVED = [
    (None, "KeyError", "'__import__'", 1, []),
    ("__future__", "ImportError", "__import__ not found", 2, ["print_function"]),
    ("time", "ImportError", "__import__ not found", 3, ["print_function", "time"]),
    ("sys", "ImportError", "__import__ not found", 4, ["print_function", "time", "sys"]),
    ("glob", "ImportError", "__import__ not found", 6,
     ["print_function", "time", "sys", "glob"]),
    ("serial", "ImportError", "__import__ not found", 7,
     ["print_function", "time", "sys", "glob", "serial"]),
]


@pytest.mark.parametrize("removed_during, error, message, line, bound", IMPORT_REMOVED,
                         ids=["before"] + ["during-" + row[0] for row in IMPORT_REMOVED[1:]])
def test_builtins_without_import_raises_and_the_process_lives_on(
        removed_during, error, message, line, bound):
    result = run_python(
        FACTS_PRELUDE + PRELUDE + textwrap.dedent(
            """
            fakes.install_fake_dependencies()
            # The modules it imports are loaded already, as in most programs: their
            # imports take nothing from disk once __import__ has gone.
            import __future__, glob, time
            import celltext
            real_import = builtins.__import__
            REMOVED_DURING = %r

            def vanishing_import(name, *args, **kwargs):
                if name == REMOVED_DURING:
                    del builtins.__import__
                return real_import(name, *args, **kwargs)

            if REMOVED_DURING is None:
                del builtins.__import__
            else:
                builtins.__import__ = vanishing_import
            try:
                importlib.import_module("celltext.send_sms")
            except BaseException as error:
                caught = error
            builtins.__import__ = real_import
            frame = module_frame(caught.__traceback__)
            emit(
                type=type(caught).__name__,
                message=str(caught),
                innermost=entries(caught.__traceback__)[-1],
                keys=[k for k in frame.f_globals if not k.startswith("__")],
            )
            print("still running")
            """ % removed_during
        )
    )
    assert result.returncode == 0
    assert result.stdout.splitlines()[-1] == "still running"
    assert json.loads(result.stdout.splitlines()[-2]) == {
        "type": error,
        "message": message,
        "innermost": ["<module celltext.send_sms>", MODULE_FILE, line],
        "keys": bound,
    }


@pytest.mark.parametrize("first_import", ["succeeded", "failed"])
def test_import_again_after_removal_gives_an_unfilled_module(first_import):
    facts = facts_of(
        """
        fakes.install_fake_dependencies(sent_sms=%r)
        import celltext
        try:
            import celltext.send_sms as first
        except ImportError:
            first = None
        # A failed import has already taken it out.
        sys.modules.pop("celltext.send_sms", None)
        fakes.install_fake_dependencies()
        second = importlib.import_module("celltext.send_sms")
        emit(
            new_object=second is not first,
            keys=sorted(vars(second)),
            first_keeps_its_functions=(first is None or
                                       first.serial_ports.__globals__ is vars(first)),
        )
        """ % (first_import == "succeeded")
    )
    # Only what module creation gave: nothing from the body.
    assert facts == {
        "new_object": True,
        "keys": ["__doc__", "__loader__", "__name__", "__package__", "__spec__"],
        "first_keeps_its_functions": True,
    }


def test_reload_keeps_the_module_as_it_is():
    facts = facts_of(
        """
        fakes.install_fake_dependencies()
        import celltext.send_sms as m
        functions = (m.serial_ports, m.send_sms)
        m.PIN = "0000"
        m.BAUDRATE = 9600
        own_glob = object()
        m.glob = own_glob
        reloaded = importlib.reload(m)
        emit(
            same_module=reloaded is m and sys.modules["celltext.send_sms"] is m,
            same_functions=(m.serial_ports, m.send_sms) == functions
                           and m.serial_ports is functions[0] and m.send_sms is functions[1],
            pin=m.PIN,
            baudrate=m.BAUDRATE,
            glob_kept=m.glob is own_glob,
        )
        """
    )
    assert facts == {"same_module": True, "same_functions": True, "pin": "0000",
                     "baudrate": 9600, "glob_kept": True}


# --- the function objects ---------------------------------------------------------------

FUNCTION_FACTS = {
    "serial_ports": (SERIAL_PORTS_DOC, {}),
    "send_sms": (SEND_SMS_DOC, {"phone_number": str, "text": str, "return": int}),
}


@pytest.mark.parametrize("name", sorted(FUNCTION_FACTS))
def test_function_attributes(sms, name):
    function = getattr(sms, name)
    doc, annotations = FUNCTION_FACTS[name]
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__doc__ == doc
    assert function.__code__.co_name == name
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert function.__closure__ is None
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    # Made once and kept: later reads give the same dictionary.
    assert function.__annotations__ is function.__annotations__
    assert function.__module__ == "celltext.send_sms"
    assert function.__globals__ is vars(sms)
    assert isinstance(function.__dict__, dict)
    assert function.__dict__ is function.__dict__
    function.marker = 1
    assert function.__dict__ == {"marker": 1}


@pytest.mark.parametrize("name", sorted(FUNCTION_FACTS))
def test_module_attribute_follows_the_module_name(sms, name):
    function = getattr(sms, name)
    sms.__name__ = "renamed"
    assert function.__module__ == "renamed"
    function.__module__ = "own"
    assert function.__dict__ == {"__module__": "own"}
    sms.__name__ = "renamed again"
    assert function.__module__ == "own"
    del function.__module__
    assert function.__module__ == "renamed again"
    function.__dict__["__module__"] = "written into the dict"
    assert function.__module__ == "written into the dict"


@pytest.mark.parametrize("name", ["send_sms", "serial_ports"])
def test_functions_pickle_and_copy_as_themselves(sms, name):
    # As Python functions: by module and qualified name, so that they can be handed to
    # multiprocessing and concurrent.futures.
    function = getattr(sms, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert pickle.loads(pickle.dumps({"job": [function]}))["job"][0] is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy([function])[0] is function


def test_pickling_a_function_no_longer_bound_in_its_module_fails_as_for_python_functions(sms):
    function = sms.send_sms
    sms.send_sms = lambda phone_number, text: 0
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(function)


def send_sms(phone_number, text):
    """The same parameter list in Python, for the interpreter's own wording."""


def serial_ports():
    """The same parameter list in Python, for the interpreter's own wording."""


# Calls that cannot be bound, as source text of the argument list.
BAD_CALLS = [
    ("send_sms", ""),
    ("send_sms", "'1'"),
    ("send_sms", "text='2'"),
    ("send_sms", "phone_number='1'"),
    ("send_sms", "'1', '2', '3'"),
    ("send_sms", "'1', '2', '3', '4'"),
    ("send_sms", "'1', phone_number='2'"),
    ("send_sms", "'1', '2', text='3'"),
    ("send_sms", "'1', '2', '3', text='4'"),
    ("send_sms", "'1', '2', extra=3"),
    ("send_sms", "'1', '2', '3', extra=4"),
    ("send_sms", "phone_number='1', text='2', extra=3"),
    ("send_sms", "*('1',), **{'text': '2', 'phone_number': '3'}"),
    ("send_sms", "*['1', '2', '3']"),
    ("send_sms", "**{'phone_number': '1'}"),
    ("send_sms", "**{1: 2}"),
    ("send_sms", "'1', '2', **{1: 2}"),
    ("serial_ports", "1"),
    ("serial_ports", "1, 2"),
    ("serial_ports", "*range(3)"),
    ("serial_ports", "x=1"),
    ("serial_ports", "1, x=1"),
    ("serial_ports", "**{'x': 1, 'y': 2}"),
    ("serial_ports", "**{1: 2}"),
]


def outcome(function, arguments, as_method):
    namespace = {"f": function}
    if as_method:
        # Found on a class, both kinds of function bind the instance as first argument.
        namespace["holder"] = type("Holder", (), {"f": function})()
        source = "holder.f(%s)" % arguments
    else:
        source = "f(%s)" % arguments
    try:
        eval(source, namespace)
    except TypeError as error:
        return type(error), str(error)
    return "no error"


# Every call of the table, plainly and through an instance, where the Python function
# refuses it too.
ARGUMENT_CASES = [
    (name, arguments, as_method)
    for name, arguments in BAD_CALLS
    for as_method in (False, True)
    if outcome(globals()[name], arguments, as_method) != "no error"
]


@pytest.mark.parametrize(
    "name, arguments, as_method", ARGUMENT_CASES,
    ids=["%s%s(%s)" % (".method" if m else "", n, a) for n, a, m in ARGUMENT_CASES],
)
def test_argument_errors_match_a_python_function(sms, name, arguments, as_method):
    expected = outcome(globals()[name], arguments, as_method)
    assert outcome(getattr(sms, name), arguments, as_method) == expected


def test_signatures(sms):
    assert str(inspect.signature(sms.send_sms)) == "(phone_number: str, text: str) -> int"
    assert str(inspect.signature(sms.serial_ports)) == "()"
    parameters = inspect.signature(sms.send_sms).parameters
    assert [p.kind for p in parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 2
    assert all(p.default is inspect.Parameter.empty for p in parameters.values())


def pydoc_functions(module):
    """The FUNCTIONS section of the module's help text."""
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    lines = text.split("\nFUNCTIONS\n", 1)[1].split("\n")
    # Up to the next section's heading, the only lines that are not indented.
    end = next(n for n, line in enumerate(lines) if line[:1] not in ("", " "))
    return "\n".join(lines[:end]).rstrip("\n")


def test_help_lists_both_functions(sms, twin, monkeypatch):
    # Compared with the help of a module of plain Python functions made from the twin's
    # source, whose layout is this interpreter's pydoc's (from 3.12 it leaves the empty
    # lines of indented text empty).
    plain = types.ModuleType("plain_send_sms")
    for function in (twin.send_sms, twin.serial_ports):
        exec(textwrap.dedent(inspect.getsource(function)), vars(plain))
    monkeypatch.setitem(sys.modules, plain.__name__, plain)
    functions = pydoc_functions(sms)
    assert functions == pydoc_functions(plain)
    assert [line.rstrip() for line in functions.splitlines()] == [
        "    send_sms(phone_number: str, text: str) -> int",
        "        Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, "
        "SentSms.DELIVERED, SentSms.FAILED )",
        "",
        "    serial_ports()",
        "        Lists serial port names",
        "",
        "        :raises EnvironmentError:",
        "            On unsupported or unknown platforms",
        "        :returns:",
        "            A list of the serial ports available on the system",
    ]
