"""The interpreted twin in bench/ against celltext.send_sms, on the same fakes.

The benchmarks compare celltext with bench/send_sms_baseline.py, which is only fair while
the two behave alike. Every scenario here runs once on each module, on fresh fakes of the
same make, and compares what came out: the result or the exception (with its context),
the traceback entries in the module's own file with their lines and the locals bound
there, the printed lines, and what the fakes were asked, with the line the calling frame
showed and the exception being handled at that moment.
"""
import ast
import inspect
import json
import sys
import textwrap
import types
from collections.abc import Mapping

import pytest

from fakes import (ANY, MISSING, FakeDriver, FakeGlob, FakeSys, Port, PortError, make_serial)
from fakes import Halt, ModemError
from lines import SEND_SMS, SERIAL_PORTS, TWIN_RELEASE
from support import run_python

PHONE, TEXT = "+15550100", "Meet at the station at nine."
A, B, C = "/dev/ttyFakeUSB0", "/dev/ttyFakeS1", "/dev/ttyFakeACM2"


def bind(module, globals_):
    namespace = vars(module)
    for name, value in globals_.items():
        if value is MISSING:
            namespace.pop(name, None)
        else:
            namespace[name] = value


# What a run looked like, in terms that do not depend on which module ran it ---------------

def plain(value):
    if value is None or isinstance(value, (str, int, float)):
        return value
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, Mapping):
        # A function frame's f_locals is a dict to 3.12 and a live view of the frame from
        # 3.13 (PEP 667): both stand for what is bound at that moment.
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, BaseException):
        return described(value)
    if isinstance(value, Port):
        return ("Port", value.name)
    if hasattr(value, "port"):
        return (type(value).__name__, plain(value.port))
    return type(value).__name__


def described(error, depth=3):
    if error is None or depth == 0:
        return None
    return (type(error).__name__, plain(error.args),
            described(error.__context__, depth - 1))


def own_entries(traceback, module):
    """(function, line, locals) of the traceback entries in the module's own file."""
    filename = module.serial_ports.__code__.co_filename
    entries = []
    while traceback is not None:
        frame = traceback.tb_frame
        if frame.f_code.co_filename == filename:
            entries.append((frame.f_code.co_name, traceback.tb_lineno, plain(frame.f_locals)))
        traceback = traceback.tb_next
    return entries


def outcome(module, call, capsys):
    capsys.readouterr()
    result = error = None
    try:
        result = call()
    except BaseException as caught:  # noqa: B902 - BaseException subclasses are compared too
        error = caught
    return {
        "result": plain(result),
        "error": described(error),
        "traceback": own_entries(error.__traceback__, module) if error else [],
        "printed": capsys.readouterr().out.splitlines(),
    }


# serial_ports ---------------------------------------------------------------------------------

class HandlerWatch:
    """A `serial` whose SerialException, when looked up, records the exception being
    handled at that moment with its traceback entries in the module's file."""

    def __init__(self, module, serial):
        self.module, self.serial, self.handled = module, serial, []

    @property
    def Serial(self):
        return self.serial.Serial

    @property
    def SerialException(self):
        _, error, traceback = sys.exc_info()
        self.handled.append((described(error), own_entries(traceback, self.module)))
        return PortError

    @property
    def log(self):
        return self.serial.log


def port_serial(module, seen, watch_handler=False, **errors):
    def on_open(port, caller):
        seen.append(("open", port, caller.f_code.co_name, caller.f_lineno))

    def on_close(port_object, caller):
        seen.append(("close", port_object.port, caller.f_code.co_name, caller.f_lineno))

    serial = make_serial(on_open=on_open, on_close=on_close, **errors)
    return HandlerWatch(module, serial) if watch_handler else serial


SERIAL_PORTS_CASES = {
    "windows, every port opens": dict(platform="win32"),
    "windows, refusals of both classes and a failed close": dict(
        platform="win32", open_errors={"COM3": OSError(16, "busy"), "COM200": PortError("gone")},
        close_errors={"COM9": PortError("stuck")}),
    "linux, glob order and duplicates kept": dict(
        platform="linux", paths=[A, B, A, C], open_errors={B: FileNotFoundError(2, "none")}),
    "cygwin after the linux test": dict(platform="cygwin", paths=[C, A]),
    "darwin": dict(platform="darwin", paths=["/dev/tty.usbmodem1"]),
    "unsupported platform": dict(platform="sunos5", paths=[A]),
    "open raises another class": dict(platform="linux", paths=[A, B],
                                      open_errors={B: ValueError("bad name")}),
    "close raises another class": dict(platform="linux", paths=[A, B],
                                       close_errors={A: KeyError("closed")}),
    "SerialException missing": dict(platform="linux", paths=[A], open_errors={A: OSError("x")},
                                    serial_exception=MISSING),
    "SerialException not a class": dict(platform="linux", paths=[A],
                                        open_errors={A: OSError("x")}, serial_exception=42),
    "serial missing": dict(platform="linux", paths=[A], serial=MISSING),
}


@pytest.mark.parametrize("case", list(SERIAL_PORTS_CASES))
def test_serial_ports_agrees(sms_and_twin, case, capsys):
    options = dict(SERIAL_PORTS_CASES[case])
    platform, paths = options.pop("platform"), options.pop("paths", [])
    without_serial = options.pop("serial", None) is MISSING

    def run(module):
        seen = []
        fakes = {"sys": FakeSys(platform), "glob": FakeGlob(list(paths)),
                 "serial": MISSING if without_serial else port_serial(
                     module, seen, watch_handler=True, **options)}
        bind(module, fakes)
        observed = outcome(module, module.serial_ports, capsys)
        observed.update(seen=seen, prefixes=fakes["sys"].prefixes, reads=fakes["sys"].reads,
                        patterns=fakes["glob"].patterns)
        if not without_serial:
            observed.update(log=fakes["serial"].log, handled=fakes["serial"].handled)
        return observed

    observed = sms_and_twin.compare(run)
    assert observed["printed"] == []


def test_serial_ports_handler_sees_the_caught_exception(sms_and_twin, capsys):
    # The case above covers it too; this one says plainly what the twin must show.
    def run(module):
        serial = port_serial(module, [], watch_handler=True, open_errors={B: OSError(5, "io")})
        bind(module, {"sys": FakeSys("linux"), "glob": FakeGlob([A, B]), "serial": serial})
        assert module.serial_ports() == [A]
        return serial.handled

    handled = sms_and_twin.compare(run)
    assert handled == [(("OSError", [5, "io"], None),
                        [("serial_ports", SERIAL_PORTS.OPEN, {"ports": [A, B], "result": [A], "port": B,
                                               "s": ("Serial", A)})])]


# send_sms ---------------------------------------------------------------------------------

# The close of a modem whose port did not answer is asked for at the failed step's line
# (connect to the announcement) by celltext and at its handler's line by the baseline; the
# cases that compare everything else set that line apart, and the test after them holds
# the gap.
RELEASE_LINES = (SEND_SMS.CONNECT, SEND_SMS.COVERAGE, SEND_SMS.ANNOUNCE, TWIN_RELEASE)


def call_record(call, lines_apart=True):
    line = call.line
    if lines_apart and call.step == "close" and line in RELEASE_LINES:
        line = "release"
    return (plain(call.port), call.step, plain(call.args), plain(call.kwargs), line,
            call.caller, call.outer, described(call.handled))


SEND_SMS_CASES = {
    "first port answers": dict(ports=[A, B]),
    "connect fails, the next port answers": dict(ports=[A, B],
                                                 failures={(A, "connect"): ModemError}),
    "coverage fails, the next port answers": dict(
        ports=[A, B], failures={(A, "waitForNetworkCoverage"): ModemError}),
    "no port answers": dict(ports=[A, B, C], failures={(ANY, "connect"): ModemError}),
    "a failed modem's close raises an Exception": dict(
        ports=[A, B], failures={(A, "connect"): ModemError, (A, "close"): ModemError}),
    "no ports": dict(ports=[]),
    "serial_ports raises": dict(ports=[A], failures={(None, "serial_ports"): ModemError}),
    "the port iteration raises": dict(ports=[A], error_after=ModemError,
                                      failures={(A, "connect"): ModemError}),
    "GsmModem raises": dict(ports=[A, B], failures={(A, "GsmModem"): ModemError}),
    "connect raises a BaseException": dict(ports=[A, B], failures={(A, "connect"): Halt}),
    "sendSms raises": dict(ports=[A], failures={(A, "sendSms"): ModemError}),
    "the status raises": dict(ports=[A], failures={(None, "status"): ModemError}),
    "close raises after sending": dict(ports=[A], failures={(A, "close"): ModemError}),
    "sendSms and close raise": dict(ports=[A], failures={(A, "sendSms"): ModemError,
                                                         (A, "close"): ValueError}),
    "the status changes between its reads": dict(ports=[A], statuses=(0, 1)),
    "the found modem is false": dict(ports=[A], truth=False),
    "PIN missing": dict(ports=[A, B], globals_={"PIN": MISSING}),
    "another PIN and baud rate": dict(ports=[A], globals_={"PIN": "1234", "BAUDRATE": 9600}),
    "ports that are not strings": dict(ports=lambda driver: [Port(A, driver, ModemError),
                                                             Port(B, driver)]),
}


def sending(options, capsys, lines_apart=True):
    options = dict(options)
    ports, error_after = options.pop("ports"), options.pop("error_after", None)
    globals_ = options.pop("globals_", {})

    def run(module):
        driver = FakeDriver(**options)
        listed = ports(driver) if callable(ports) else ports
        bind(module, dict(globals_, serial_ports=driver.serial_ports(listed, error_after),
                          GsmModem=driver.GsmModem))
        observed = outcome(module, lambda: module.send_sms(PHONE, TEXT), capsys)
        observed["calls"] = [call_record(call, lines_apart) for call in driver.calls]
        observed["closes"] = [(plain(modem.port), modem.closes) for modem in driver.modems]
        return observed

    return run


@pytest.mark.parametrize("case", list(SEND_SMS_CASES))
def test_send_sms_agrees(sms_and_twin, case, capsys):
    sms_and_twin.compare(sending(SEND_SMS_CASES[case], capsys))


@pytest.mark.parametrize("step, line", [("connect", SEND_SMS.CONNECT),
                                        ("waitForNetworkCoverage", SEND_SMS.COVERAGE)])
def test_a_failed_modem_is_closed_at_the_failed_steps_line(sms_and_twin, step, line, capsys):
    # The one intended difference between the twins: while celltext closes the modem of a
    # port that did not answer, its frame stays at the failed step's line; Python code can
    # only show the line of its own handler (TWIN_RELEASE in the twin).
    native, baseline = (sending(dict(ports=[A, B], failures={(A, step): ModemError}), capsys,
                                lines_apart=False)(module) for module in sms_and_twin)
    closes = [[record[4] for record in observed["calls"]
               if record[1] == "close" and record[0] == A] for observed in (native, baseline)]
    assert closes == [[line], [TWIN_RELEASE]]


def test_send_sms_through_the_modules_own_serial_ports(sms_and_twin, capsys):
    def run(module):
        driver = FakeDriver(failures={(A, "connect"): ModemError})
        bind(module, {"sys": FakeSys("linux"), "glob": FakeGlob([A, B, C]),
                      "serial": make_serial(open_errors={C: OSError("busy")}),
                      "GsmModem": driver.GsmModem})
        observed = outcome(module, lambda: module.send_sms(PHONE, TEXT), capsys)
        observed["calls"] = [call_record(call) for call in driver.calls]
        return observed

    observed = sms_and_twin.compare(run)
    assert observed["printed"] == ["Gsm Device Found on Port: " + B, "Sending message now.", "0"]


def comprehensions_inlined():
    """Whether the interpreter compiles a comprehension into the function that holds it
    (PEP 709, 3.12) rather than into a code object of its own."""
    namespace = {}
    exec("def holder():\n    return [i for i in ()]\n", namespace)
    return not any(isinstance(constant, types.CodeType)
                   for constant in namespace["holder"].__code__.co_consts)


def comprehension_variables(function):
    """The names that the comprehensions in `function`'s source bind."""
    tree = ast.parse(textwrap.dedent(inspect.getsource(function)))
    return {node.id for comprehension in ast.walk(tree)
            if isinstance(comprehension, ast.comprehension)
            for node in ast.walk(comprehension.target) if isinstance(node, ast.Name)}


@pytest.mark.parametrize("attribute", ["co_varnames", "co_argcount", "co_flags",
                                       "co_firstlineno", "co_name"])
@pytest.mark.parametrize("function", ["serial_ports", "send_sms"])
def test_functions_are_alike(sms_and_twin, function, attribute):
    native, baseline = (getattr(module, function) for module in sms_and_twin)
    expected = getattr(baseline.__code__, attribute)
    if attribute == "co_varnames" and comprehensions_inlined():
        # Inlined (PEP 709), the twin's comprehension binds its variables in the function's
        # own frame; celltext's comprehension keeps a frame and code object of its own,
        # where the Windows names' loop tick stands.
        inlined = comprehension_variables(baseline)
        assert set(expected) - set(native.__code__.co_varnames) == inlined
        expected = tuple(name for name in expected if name not in inlined)
    found = getattr(native.__code__, attribute)
    if attribute == "co_varnames":
        # Python numbers a function's other locals in order of first use, and send_sms's
        # twin binds modem first; celltext declares sentSms before modem and port
        # (tests/test_sms_module.py holds its order). The arguments lead in both.
        arguments = baseline.__code__.co_argcount
        assert expected[:arguments] == found[:arguments]
        expected, found = sorted(expected), sorted(found)
    assert expected == found
    assert baseline.__doc__ == native.__doc__
    assert baseline.__annotations__ == native.__annotations__


@pytest.mark.parametrize("format_name", ["VALUE", "FORWARDREF", "STRING"])
@pytest.mark.parametrize("function", ["serial_ports", "send_sms"])
def test_annotations_read_alike(sms_and_twin, function, format_name):
    # From 3.14 annotations are evaluated on request (PEP 649); what annotationlib gives
    # for the function, in each public format, is what it gives for the twin's.
    annotationlib = pytest.importorskip("annotationlib")
    native, baseline = (getattr(module, function) for module in sms_and_twin)
    form = annotationlib.Format[format_name]
    assert (annotationlib.get_annotations(native, format=form)
            == annotationlib.get_annotations(baseline, format=form))


ANNOTATE_STEPS = """
import json, sys
from support import load_twin
if sys.argv[1] == "twin":
    function = load_twin().send_sms
else:
    import celltext.send_sms
    function = celltext.send_sms.send_sms

class Odd:
    pass

def attempt(step):
    try:
        value = step()
    except Exception as error:
        return [type(error).__name__, str(error)]
    return repr(value) if not callable(value) else "callable"

steps = [
    lambda: function.__annotations__,
    lambda: setattr(function, "__annotate__", lambda format: {"x": format}),
    lambda: function.__annotations__,
    lambda: function.__annotate__,
    lambda: setattr(function, "__annotate__", 1),
    lambda: delattr(function, "__annotate__"),
    lambda: setattr(function, "__annotations__", {"y": 2}),
    lambda: function.__annotate__,
    lambda: setattr(function, "__annotate__", lambda format: Odd()),
    lambda: function.__annotations__,
    lambda: setattr(function, "__annotate__", lambda format: 1 / 0),
    lambda: function.__annotations__,
    lambda: setattr(function, "__annotate__", None),
    lambda: function.__annotations__,
    lambda: delattr(function, "__annotations__"),
    lambda: (function.__annotations__, function.__annotate__),
]
print(json.dumps([attempt(step) for step in steps]))
"""


def test_annotate_behaves_as_for_the_twin():
    # From 3.14 a function's annotations may be made on request by its __annotate__,
    # which can be set, cleared and replaced as a Python function's.
    if sys.version_info < (3, 14):
        pytest.skip("functions have __annotate__ from 3.14")
    seen = {which: json.loads(run_python(ANNOTATE_STEPS, args=(which,)).stdout)
            for which in ("native", "twin")}
    assert seen["native"] == seen["twin"]


@pytest.mark.parametrize("name", ["BAUDRATE", "PIN"])
def test_settings_are_alike(sms_and_twin, name):
    assert getattr(sms_and_twin.twin, name) == getattr(sms_and_twin.native, name)
