"""serial_ports(): candidates by platform, probing, the errors it skips and the ones it
lets through, the frame that callers and tracebacks see, and the loop tick.

The module's `sys`, `glob` and `serial` globals are always replaced by fakes before a
call (the `sms` fixture starts every test that way and restores the module after), so
no call here ever opens a device of the host. The loop-tick cases need signals, threads
or a long-running call, and run in a fresh interpreter.
"""
import builtins
import json
import sys
import textwrap
import traceback
import warnings

import pytest

from conftest import ROOT, run_python
from fakes import MISSING, FakeGlob, FakeSys, PortError, Watched, make_serial, sms  # noqa: F401

COM_NAMES = ["COM%d" % number for number in range(1, 257)]
LINUX_PATTERN = "/dev/tty[A-Za-z]*"
DARWIN_PATTERN = "/dev/tty.*"
ALL_PREFIXES = ["win", "linux", "cygwin", "darwin"]
HANDLER_TYPE_ERROR = "catching classes that do not inherit from BaseException is not allowed"


def serial_ports_lines(error):
    """The lines of the traceback entries that belong to serial_ports."""
    return [entry.lineno for entry in traceback.extract_tb(error.__traceback__)
            if entry.name == "serial_ports"]


def serial_ports_entry(error):
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == "serial_ports":
            return tb
        tb = tb.tb_next
    raise AssertionError("no serial_ports entry in the traceback")


def serial_ports_frame(error):
    return serial_ports_entry(error).tb_frame


def use(sms, platform="linux", paths=(), serial=None):
    sms.sys = FakeSys(platform)
    sms.glob = FakeGlob(paths)
    sms.serial = serial if serial is not None else make_serial()
    return sms.sys, sms.glob, sms.serial


# --- candidates by platform -------------------------------------------------------------

# sys.platform, the glob pattern used (None: the COM names), the prefixes tested.
SUPPORTED = [
    ("win32", None, ["win"]),
    ("windows", None, ["win"]),
    ("linux", LINUX_PATTERN, ["win", "linux"]),
    ("linux2", LINUX_PATTERN, ["win", "linux"]),
    ("cygwin", LINUX_PATTERN, ["win", "linux", "cygwin"]),
    ("darwin", DARWIN_PATTERN, ALL_PREFIXES),
    ("darwin20", DARWIN_PATTERN, ALL_PREFIXES),
]


@pytest.mark.parametrize("platform, pattern, prefixes", SUPPORTED,
                         ids=[row[0] for row in SUPPORTED])
def test_candidates_by_platform(sms, platform, pattern, prefixes):
    paths = ["/dev/ttyS1", "/dev/ttyUSB0", "/dev/tty.usbmodem1"]
    fake_sys, fake_glob, serial = use(sms, platform, paths)
    result = sms.serial_ports()
    expected = COM_NAMES if pattern is None else paths
    assert result == expected
    # The very candidate objects, in candidate order.
    opened = [port for action, port in serial.log if action == "open"]
    assert all(a is b for a, b in zip(result, opened))
    if pattern is not None:
        assert all(a is b for a, b in zip(result, paths))
    assert serial.log == [(action, port) for port in expected for action in ("open", "close")]
    assert fake_glob.patterns == ([] if pattern is None else [pattern])
    assert fake_sys.prefixes == prefixes
    # sys.platform is read afresh for each test.
    assert fake_sys.reads == len(prefixes)


@pytest.mark.parametrize("platform", ["freebsd13", "", "Win32", "LINUX", "sunos5", " linux"])
def test_unsupported_platform(sms, platform):
    fake_sys = FakeSys(platform)
    sms.sys = fake_sys
    sms.glob = Watched()
    sms.serial = Watched()
    with pytest.raises(OSError) as raised:
        sms.serial_ports()
    error = raised.value
    assert type(error) is OSError and OSError is EnvironmentError
    assert error.args == ("Unsupported platform",)
    assert str(error) == "Unsupported platform"
    assert serial_ports_lines(error) == [31]
    assert fake_sys.prefixes == ALL_PREFIXES
    assert sms.glob.lookups == []
    assert sms.serial.lookups == []


def test_windows_names_are_probed_in_order(sms):
    failing = {"COM1": OSError("busy"), "COM10": PortError("gone"), "COM256": OSError("no")}
    _, fake_glob, serial = use(sms, "win32", serial=make_serial(open_errors=failing))
    result = sms.serial_ports()
    opened = [port for action, port in serial.log if action == "open"]
    assert opened == COM_NAMES
    assert result == [name for name in COM_NAMES if name not in failing]
    assert fake_glob.patterns == []


def test_duplicates_are_probed_and_listed_each_time(sms):
    a, b = "/dev/ttyA", "/dev/ttyB"
    paths = [a, b, a, a]
    _, _, serial = use(sms, "linux", paths)
    result = sms.serial_ports()
    assert result == paths
    assert all(listed is a for listed in (result[0], result[2], result[3]))
    assert [port for action, port in serial.log if action == "open"] == paths


def test_two_calls_return_distinct_lists(sms):
    use(sms, "linux", ["/dev/ttyA"])
    first = sms.serial_ports()
    second = sms.serial_ports()
    assert first == second == ["/dev/ttyA"]
    assert first is not second
    first.append("changed")
    assert sms.serial_ports() == ["/dev/ttyA"]


class PortErrorSubclass(PortError):
    pass


class BothKinds(PortError, OSError):
    pass


# What a port raises, made anew for each test (a raised instance keeps its traceback).
PORT_ERRORS = {
    "OSError": lambda: OSError("cannot open"),
    "OSError class": lambda: OSError,
    "FileNotFoundError": lambda: FileNotFoundError(2, "No such file or directory"),
    "PermissionError": lambda: PermissionError(13, "Permission denied"),
    "BlockingIOError": lambda: BlockingIOError(),
    "SerialException": lambda: PortError("could not open port"),
    "SerialException class": lambda: PortError,
    "SerialException subclass": lambda: PortErrorSubclass("busy"),
    "both kinds": lambda: BothKinds("both"),
}


@pytest.mark.parametrize("step", ["open", "close"])
@pytest.mark.parametrize("error", sorted(PORT_ERRORS))
def test_port_errors_skip_the_candidate(sms, capfd, step, error):
    paths = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    errors = {"/dev/ttyB": PORT_ERRORS[error]()}
    serial = make_serial(**{step + "_errors": errors})
    use(sms, "linux", paths, serial)
    assert sms.serial_ports() == ["/dev/ttyA", "/dev/ttyC"]
    # A port whose close failed is not closed again; the later ones are still probed.
    expected_log = [("open", "/dev/ttyA"), ("close", "/dev/ttyA"), ("open", "/dev/ttyB")]
    if step == "close":
        expected_log.append(("close", "/dev/ttyB"))
    expected_log += [("open", "/dev/ttyC"), ("close", "/dev/ttyC")]
    assert serial.log == expected_log
    assert sys.exc_info() == (None, None, None)
    assert capfd.readouterr() == ("", "")


def test_every_candidate_failing_gives_an_empty_list(sms, capfd):
    paths = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    serial = make_serial(open_errors={"/dev/ttyA": OSError(), "/dev/ttyC": PortErrorSubclass()},
                         close_errors={"/dev/ttyB": PortError()})
    use(sms, "linux", paths, serial)
    assert sms.serial_ports() == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("paths", [[], (), iter([])], ids=["list", "tuple", "iterator"])
@pytest.mark.parametrize("serial", ["watched", "missing"])
def test_no_candidates_never_touch_serial(sms, paths, serial):
    use(sms, "linux", paths)
    if serial == "watched":
        sms.serial = Watched()
    else:
        del sms.serial
    assert sms.serial_ports() == []
    if serial == "watched":
        assert sms.serial.lookups == []


def test_probes_without_errors_never_read_serial_exception(sms):
    serial = Watched(Serial=make_serial().Serial, SerialException=PortError)
    use(sms, "linux", ["/dev/ttyA", "/dev/ttyB"], serial)
    assert sms.serial_ports() == ["/dev/ttyA", "/dev/ttyB"]
    assert serial.lookups == ["Serial", "Serial"]


def test_serial_exception_is_read_for_every_caught_exception(sms):
    fake = make_serial(open_errors={"/dev/ttyA": OSError(), "/dev/ttyC": PortError()})
    serial = Watched(Serial=fake.Serial, SerialException=PortError)
    use(sms, "linux", ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"], serial)
    assert sms.serial_ports() == ["/dev/ttyB"]
    assert serial.lookups == ["Serial", "SerialException", "Serial", "Serial",
                              "SerialException"]


def test_globals_are_read_afresh_and_fall_back_to_builtins(sms, monkeypatch):
    serial = make_serial()
    for name, value in (("sys", FakeSys("darwin")), ("glob", FakeGlob(["/dev/tty.a"])),
                        ("serial", serial)):
        monkeypatch.setattr(builtins, name, value, raising=False)
        del vars(sms)[name]
    assert sms.serial_ports() == ["/dev/tty.a"]
    assert builtins.glob.patterns == [DARWIN_PATTERN]
    # The module's own binding wins over the builtins as soon as it exists again.
    use(sms, "linux", ["/dev/ttyZ"])
    assert sms.serial_ports() == ["/dev/ttyZ"]
    assert serial.log == [("open", "/dev/tty.a"), ("close", "/dev/tty.a")]


# --- exceptions that leave serial_ports -------------------------------------------------


@pytest.mark.parametrize("step, line", [("open", 36), ("close", 37)])
@pytest.mark.parametrize("error_class", [ValueError, KeyboardInterrupt, RuntimeError],
                         ids=lambda c: c.__name__)
def test_other_exceptions_leave_with_their_line(sms, step, line, error_class):
    error = error_class("from the driver")
    paths = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    serial = make_serial(**{step + "_errors": {"/dev/ttyB": error}})
    use(sms, "linux", paths, serial)
    with pytest.raises(type(error)) as raised:
        sms.serial_ports()
    assert raised.value is error
    entries = traceback.extract_tb(error.__traceback__)
    # caller, serial_ports, then the fake's own frame that raised
    assert [(e.name, e.lineno) for e in entries[1:-1]] == [("serial_ports", line)]
    assert entries[1].filename == sms.__file__
    assert entries[1].filename.endswith("celltext/send_sms.py")
    assert entries[-1].name == ("__init__" if step == "open" else "close")
    # The ports found so far are not returned, and nothing after the failure is probed.
    assert ("open", "/dev/ttyC") not in serial.log
    frame = serial_ports_frame(error)
    assert frame.f_lineno == line
    assert frame.f_code is sms.serial_ports.__code__
    locals_ = frame.f_locals
    assert sorted(locals_) == ["port", "ports", "result", "s"]
    assert locals_["ports"] is paths
    assert locals_["result"] == ["/dev/ttyA"]
    assert locals_["port"] is paths[1]
    # s is the last port that opened: A's when B failed to open, B's own when its close failed.
    assert locals_["s"] is serial.ports[-1]
    assert locals_["s"].port == ("/dev/ttyA" if step == "open" else "/dev/ttyB")


def test_failed_close_leaves_its_port_object_in_s(sms):
    serial = make_serial(close_errors={"/dev/ttyA": PortError()},
                         open_errors={"/dev/ttyB": ValueError()})
    use(sms, "linux", ["/dev/ttyA", "/dev/ttyB"], serial)
    with pytest.raises(ValueError) as raised:
        sms.serial_ports()
    locals_ = serial_ports_frame(raised.value).f_locals
    assert locals_["s"] is serial.ports[0]
    assert locals_["result"] == []


def platform_failing_at(prefix_to_fail, name):
    class Platform(str):
        def startswith(self, prefix):
            if prefix == prefix_to_fail:
                raise LookupError("startswith " + prefix)
            return str.startswith(self, prefix)
    return lambda sms: setattr(sms, "sys", Watched(platform=Platform(name)))


class Untruthful:
    def __bool__(self):
        raise LookupError("truth test")


class UntruthfulPlatform(str):
    def startswith(self, prefix):
        return Untruthful()


def failing_paths():
    yield "/dev/ttyA"
    raise LookupError("iterator")


def without(name, platform="linux"):
    def setup(sms):
        sms.sys = FakeSys(platform)
        delattr(sms, name)
    return setup


def glob_failing_on(platform):
    def setup(sms):
        sms.sys = FakeSys(platform)
        sms.glob = Watched()  # has no attribute `glob`
    return setup


def globbing(paths):
    return lambda sms: setattr(sms, "glob", FakeGlob(paths))


# How the steps before probing fail: the setup, the exception, its text when fixed, the
# line, the locals bound by then.
STEP_FAILURES = [
    ("sys missing", without("sys"), NameError, "name 'sys' is not defined", 23, []),
    ("platform missing", lambda sms: setattr(sms, "sys", Watched()), AttributeError, None,
     23, []),
    ("startswith win", platform_failing_at("win", "linux"), LookupError, None, 23, []),
    ("truth test", lambda sms: setattr(sms, "sys", Watched(platform=UntruthfulPlatform("x"))),
     LookupError, "truth test", 23, []),
    ("startswith linux", platform_failing_at("linux", "linux"), LookupError, None, 25, []),
    ("startswith cygwin", platform_failing_at("cygwin", "cygwin"), LookupError, None, 25, []),
    ("startswith darwin", platform_failing_at("darwin", "darwin"), LookupError, None, 28, []),
    ("glob missing linux", without("glob"), NameError, "name 'glob' is not defined", 27, []),
    ("glob missing darwin", without("glob", "darwin"), NameError,
     "name 'glob' is not defined", 29, []),
    ("glob failing linux", glob_failing_on("linux"), AttributeError, None, 27, []),
    ("glob failing darwin", glob_failing_on("darwin"), AttributeError, None, 29, []),
    ("ports not iterable", globbing(42), TypeError, "'int' object is not iterable", 34,
     ["ports", "result"]),
    ("iterator failing", lambda sms: globbing(failing_paths())(sms), LookupError, "iterator",
     34, ["port", "ports", "result", "s"]),
]


@pytest.mark.parametrize("setup, error_type, message, line, bound",
                         [row[1:] for row in STEP_FAILURES], ids=[row[0] for row in STEP_FAILURES])
def test_failures_before_probing_report_their_line(sms, setup, error_type, message, line, bound):
    use(sms, "linux", ["/dev/ttyA"])
    setup(sms)
    with pytest.raises(error_type) as raised:
        sms.serial_ports()
    if message is not None:
        assert str(raised.value) == message
    assert serial_ports_lines(raised.value) == [line]
    frame = serial_ports_frame(raised.value)
    assert frame.f_lineno == line
    assert sorted(frame.f_locals) == bound


def test_missing_serial_global(sms):
    use(sms, "linux", ["/dev/ttyA", "/dev/ttyB"])
    del sms.serial
    with pytest.raises(NameError) as raised:
        sms.serial_ports()
    error = raised.value
    assert str(error) == "name 'serial' is not defined"
    assert serial_ports_lines(error) == [39]
    first = error.__context__
    assert type(first) is NameError and str(first) == "name 'serial' is not defined"
    assert serial_ports_lines(first) == [36]
    assert error.__cause__ is None and not error.__suppress_context__
    assert serial_ports_frame(error).f_locals["port"] == "/dev/ttyA"


def python_handler_outcome(probe_error, serial_exception):
    """What a Python `except (OSError, serial.SerialException)` makes of the same case."""
    try:
        try:
            raise probe_error
        except (OSError, serial_exception):
            return "caught"
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("probe_error_class", [ValueError, OSError], ids=lambda c: c.__name__)
@pytest.mark.parametrize("serial_exception", [42, "SerialException", None, PortError("x"),
                                              int, (PortError,)], ids=repr)
def test_serial_exception_that_is_not_an_exception_class(sms, probe_error_class,
                                                         serial_exception):
    expected = python_handler_outcome(probe_error_class("in Python"), serial_exception)
    probe_error = probe_error_class("busy")
    assert expected == (TypeError, HANDLER_TYPE_ERROR)
    serial = make_serial(open_errors={"/dev/ttyB": probe_error},
                         serial_exception=serial_exception)
    use(sms, "linux", ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"], serial)
    with pytest.raises(TypeError) as raised:
        sms.serial_ports()
    assert (type(raised.value), str(raised.value)) == expected
    assert raised.value.__context__ is probe_error
    assert serial_ports_lines(raised.value) == [39]
    assert ("open", "/dev/ttyC") not in serial.log


def test_missing_serial_exception(sms):
    probe_error = OSError("busy")
    serial = make_serial(open_errors={"/dev/ttyA": probe_error}, serial_exception=MISSING)
    use(sms, "linux", ["/dev/ttyA"], serial)
    with pytest.raises(AttributeError) as raised:
        sms.serial_ports()
    assert str(raised.value) == "module 'serial' has no attribute 'SerialException'"
    assert raised.value.__context__ is probe_error
    assert serial_ports_lines(raised.value) == [39]


# --- what called code sees --------------------------------------------------------------


def test_calling_frame_seen_from_inside_open_and_close(sms):
    seen = []
    here = sys._getframe()

    def on_open(port, caller):
        seen.append(("open", port, caller.f_code.co_name, caller.f_lineno,
                     caller.f_code is sms.serial_ports.__code__, caller.f_back is here,
                     caller.f_globals is vars(sms), caller.f_builtins is vars(builtins),
                     traceback.extract_stack(caller)[-1][:3]))
        warnings.warn("probing " + port, UserWarning, stacklevel=3)

    def on_close(port_object, caller):
        seen.append(("close", port_object.port, caller.f_code.co_name, caller.f_lineno))

    paths = ["/dev/ttyA", "/dev/ttyB"]
    serial = make_serial(on_open=on_open, on_close=on_close)
    use(sms, "linux", paths, serial)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert sms.serial_ports() == paths
    where = (sms.__file__, 36, "serial_ports")
    assert seen == [
        ("open", "/dev/ttyA", "serial_ports", 36, True, True, True, True, where),
        ("close", "/dev/ttyA", "serial_ports", 37),
        ("open", "/dev/ttyB", "serial_ports", 36, True, True, True, True, where),
        ("close", "/dev/ttyB", "serial_ports", 37),
    ]
    # Warnings raised from inside the probe name the caller's statement.
    assert [(w.filename, w.lineno) for w in caught] == [(sms.__file__, 36)] * 2


@pytest.mark.parametrize("hook", [None, sys.settrace, sys.setprofile],
                         ids=["no-hook", "trace", "profile"])
def test_locals_current_for_called_code(sms, hook):
    # The frame shows its locals to the code it calls as they are at that moment, whether
    # or not a debugger or profiler has set a hook on the thread.
    hook = hook or (lambda function: None)
    seen = []

    def on_open(port, caller):
        locals_ = dict(caller.f_locals)
        locals_["result"] = list(locals_["result"])  # as it is now
        seen.append(("open", locals_))

    def on_close(port_object, caller):
        seen.append(("close", caller.f_locals["s"] is port_object, caller.f_locals["port"]))

    paths = ["/dev/ttyA", "/dev/ttyB"]
    serial = make_serial(on_open=on_open, on_close=on_close)
    use(sms, "linux", paths, serial)
    hook(lambda *args: None)
    try:
        assert sms.serial_ports() == paths
    finally:
        hook(None)
    assert seen == [
        ("open", {"ports": paths, "result": [], "port": paths[0]}),
        ("close", True, paths[0]),
        ("open", {"ports": paths, "result": [paths[0]], "port": paths[1], "s": serial.ports[0]}),
        ("close", True, paths[1]),
    ]


def test_handled_port_error_leaves_a_generators_exception_state_alone(sms):
    # Handling a port error inside a generator, while its caller handles an exception, must
    # give the generator's own record back as it was: empty.
    use(sms, "linux", ["/dev/ttyA"], make_serial(open_errors={"/dev/ttyA": PortError("busy")}))

    def generator():
        assert sms.serial_ports() == []
        yield sys.exc_info()
        yield sys.exc_info()

    steps = generator()
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert next(steps)[1] is outer
    assert next(steps) == (None, None, None)


def test_hook_set_from_inside_a_probe_shows_locals_from_then_on(sms):
    # As when a debugger is started from code that the function calls (breakpoint()).
    paths = ["/dev/ttyA", "/dev/ttyB"]
    seen = []

    def on_open(port, caller):
        if port == paths[0]:
            sys.setprofile(lambda *args: None)
        else:
            locals_ = dict(caller.f_locals)
            locals_["result"] = list(locals_["result"])  # as it is now
            seen.append(locals_)

    def on_close(port_object, caller):
        seen.append((caller.f_locals["port"], caller.f_locals["s"] is port_object))

    serial = make_serial(on_open=on_open, on_close=on_close)
    use(sms, "linux", paths, serial)
    try:
        assert sms.serial_ports() == paths
    finally:
        sys.setprofile(None)
    assert seen == [
        (paths[0], True),
        {"ports": paths, "result": [paths[0]], "port": paths[1], "s": serial.ports[0]},
        (paths[1], True),
    ]


def test_locals_shown_once_are_kept_current(sms):
    # A handled failure shows the locals to its traceback; from then on the frame keeps
    # them current, so it never shows (or keeps alive) a value the function let go of.
    paths = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    seen = []

    def on_open(port, caller):
        if port != "/dev/ttyA":
            seen.append((caller.f_locals["port"], caller.f_locals["s"].port))

    serial = make_serial(on_open=on_open, close_errors={"/dev/ttyA": PortError("busy")})
    use(sms, "linux", paths, serial)
    assert sms.serial_ports() == paths[1:]
    assert seen == [("/dev/ttyB", "/dev/ttyA"), ("/dev/ttyC", "/dev/ttyB")]


def test_running_frame_refuses_a_jump(sms):
    # A debugger's jump asked of the frame in the middle of a probe is refused, as for a
    # Python frame, and the frame goes on reporting its step lines.
    refusals = []

    def on_close(port_object, caller):
        caller.f_trace = lambda *args: None
        for target in (23, 38, 39, 1000):
            try:
                caller.f_lineno = target
            except ValueError as refused:
                refusals.append(str(refused))
        assert caller.f_lineno == 37

    use(sms, "linux", ["/dev/ttyA"], make_serial(on_close=on_close,
                                                  close_errors={"/dev/ttyA": ValueError("x")}))
    with pytest.raises(ValueError) as raised:
        sms.serial_ports()
    assert refusals == ["can only jump from a 'line' trace event"] * 4
    assert serial_ports_lines(raised.value) == [37]


def test_recursion_through_a_probe_raises_recursion_error():
    # A port object whose close() lists the ports again: RecursionError at the depth the
    # interpreted module reaches, and the interpreter goes on.
    result = run_python("""
        import importlib.util, json, os, sys, types
        import celltext.send_sms as native
        spec = importlib.util.spec_from_file_location(
            "twin", os.path.join(os.environ["ROOT"], "bench", "send_sms_baseline.py"))
        twin = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(twin)

        def depth_reached(module):
            depth = [0]

            class Port:
                def __init__(self, name):
                    depth[0] += 1
                def close(self):
                    module.serial_ports()

            module.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyFake"])
            module.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)
            try:
                module.serial_ports()
            except RecursionError as error:
                return [depth[0], str(error)]
            return "no RecursionError"

        facts = {"native": depth_reached(native), "twin": depth_reached(twin)}
        native.serial.Serial = lambda name: types.SimpleNamespace(close=lambda: None)
        facts["after"] = native.serial_ports()
        print(json.dumps(facts))
    """, env={"ROOT": ROOT})
    facts = json.loads(result.stdout.splitlines()[-1])
    assert facts["native"][0] > 100
    assert facts["native"][1].startswith("maximum recursion depth exceeded")
    assert facts["native"] == facts["twin"]
    assert facts["after"] == ["/dev/ttyFake"]


def test_lines_hold_when_a_debugger_traces_the_frame(sms):
    # A debugger that stops inside a probe puts a trace function on every frame of the
    # stack; a traced frame reports its own line field instead of its line table's.
    seen = []

    def on_open(port, caller):
        caller.f_trace = lambda *args: None
        seen.append(caller.f_lineno)

    def on_close(port_object, caller):
        seen.append(caller.f_lineno)

    use(sms, "linux", ["/dev/ttyA", "/dev/ttyB"], make_serial(on_open=on_open, on_close=on_close))
    assert sms.serial_ports() == ["/dev/ttyA", "/dev/ttyB"]
    assert seen == [36, 37, 36, 37]


@pytest.mark.parametrize("traced", [False, True], ids=["plain", "traced"])
def test_traceback_entry_matches_the_frame(sms, traced):
    # The entry records the frame's last instruction and the line it reports, as the
    # interpreter's own entries do, whether or not a debugger traces the frame.
    def on_open(port, caller):
        if traced:
            caller.f_trace = lambda *args: None

    serial = make_serial(on_open=on_open, close_errors={"/dev/ttyB": ValueError("bad")})
    use(sms, "linux", ["/dev/ttyA", "/dev/ttyB"], serial)
    with pytest.raises(ValueError) as caught:
        sms.serial_ports()
    tb = serial_ports_entry(caught.value)
    assert (tb.tb_lineno, tb.tb_frame.f_lineno) == (37, 37)
    assert tb.tb_lasti == tb.tb_frame.f_lasti
    assert serial_ports_lines(caught.value) == [37]


def test_platform_and_glob_calls_see_their_lines(sms):
    seen = []

    class Platform(str):
        def startswith(self, prefix):
            seen.append((prefix, sys._getframe(1).f_lineno))
            return str.startswith(self, prefix)

    class Glob:
        @staticmethod
        def glob(pattern):
            seen.append((pattern, sys._getframe(1).f_lineno))
            return []

    sms.glob = Glob
    for platform in ("cygwin", "darwin"):
        sms.sys = Watched(platform=Platform(platform))
        sms.serial_ports()
    assert seen == [("win", 23), ("linux", 25), ("cygwin", 25), (LINUX_PATTERN, 27),
                    ("win", 23), ("linux", 25), ("cygwin", 25), ("darwin", 28),
                    (DARWIN_PATTERN, 29)]


def run_with_exception_being_handled(outer, call):
    """Runs `call` with `outer` as the exception being handled (none for None) and
    returns what sys.exc_info() reports after it, inside the same except block."""
    if outer is None:
        call()
        return sys.exc_info()[1]
    try:
        raise outer
    except KeyError:
        call()
        return sys.exc_info()[1]


class RecordingSerial:
    """A `serial` that records the exception being handled wherever it is asked."""

    def __init__(self, fake, serial_exception):
        self.fake = fake
        self.serial_exception = serial_exception
        self.during_handler = []

    @property
    def Serial(self):
        return self.fake.Serial

    @property
    def SerialException(self):
        self.during_handler.append(sys.exc_info()[1])
        return self.serial_exception


# A skips as a port error; C escapes; with a non-class SerialException, A's error makes
# the handler itself fail.
HANDLING_OUTCOMES = {
    "returns": (["/dev/ttyA", "/dev/ttyB"], PortError),
    "escapes": (["/dev/ttyB", "/dev/ttyC"], PortError),
    "handler fails": (["/dev/ttyB", "/dev/ttyA"], 42),
}


@pytest.mark.parametrize("has_outer", [False, True], ids=["none-handled", "outer-handled"])
@pytest.mark.parametrize("outcome", sorted(HANDLING_OUTCOMES))
def test_exception_being_handled(sms, has_outer, outcome):
    outer = KeyError("outer") if has_outer else None
    inside = []
    skipped = OSError("A is busy")
    escaping = ValueError("C is broken")

    def look(*_):
        inside.append(sys.exc_info()[1])

    fake = make_serial(open_errors={"/dev/ttyA": skipped, "/dev/ttyC": escaping},
                       on_open=look, on_close=look)
    paths, serial_exception = HANDLING_OUTCOMES[outcome]
    serial = RecordingSerial(fake, serial_exception)
    use(sms, "linux", paths, serial)
    failures = []

    def call():
        try:
            sms.serial_ports()
        except (ValueError, TypeError) as error:
            failures.append(error)

    assert run_with_exception_being_handled(outer, call) is outer
    assert sys.exc_info() == (None, None, None)
    # Code called by a probe sees the caller's exception, never one caught in the loop.
    assert inside and all(exception is outer for exception in inside)
    # While the handler builds its classes, the caught exception is the one handled.
    if outcome == "returns":
        assert serial.during_handler == [skipped] and failures == []
    elif outcome == "escapes":
        assert serial.during_handler == [escaping] and failures == [escaping]
    else:
        assert serial.during_handler == [skipped] and type(failures[0]) is TypeError


# --- the loop tick, signals, threads and leaks (fresh interpreters) ---------------------

PRELUDE = """\
import io, itertools, json, os, signal, sys, threading, traceback, types
import fakes
fakes.install_fake_dependencies()
import celltext.send_sms as m

def emit(**facts):
    print(json.dumps(facts))

def entries(error):
    return [[e.name, e.lineno] for e in traceback.extract_tb(error.__traceback__)]

# C-level fakes: nothing but the loop tick can notice a signal, a thread or a posted
# exception while they run.
m.serial = types.ModuleType("serial")
m.serial.Serial = io.StringIO
m.serial.SerialException = fakes.PortError
def platform(name):
    m.sys = types.SimpleNamespace(platform=name)
def candidates(paths):
    m.glob = types.SimpleNamespace(glob=lambda pattern: paths)
"""


def facts_of(body, **kwargs):
    result = run_python(PRELUDE + textwrap.dedent(body), **kwargs)
    return json.loads(result.stdout.splitlines()[-1])


def frame_code_facts(code):
    return [code.co_name, code.co_firstlineno, code.co_argcount, list(code.co_varnames),
            code.co_flags, code.co_nlocals]


@pytest.mark.parametrize("signal_kind", ["alarm-handler", "interrupt"])
def test_signal_during_a_long_probe_arrives_at_line_34(signal_kind):
    facts = facts_of(
        """
        KIND = %r
        class Alarm(Exception):
            pass
        in_handler = []
        def on_alarm(signum, frame):
            in_handler.append([frame.f_code.co_name, frame.f_lineno])
            raise Alarm()
        platform("linux")
        # Never ends by itself: only the tick can stop it.
        candidates(itertools.repeat("/dev/ttyS0"))
        if KIND == "alarm-handler":
            signal.signal(signal.SIGALRM, on_alarm)
            signal.setitimer(signal.ITIMER_REAL, 0.05)
        else:
            import subprocess
            # A shell that starts us in the background leaves SIGINT ignored.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            subprocess.Popen(["sh", "-c", "sleep 0.2; kill -INT %%d" %% os.getpid()])
        try:
            m.serial_ports()
        except (Alarm, KeyboardInterrupt) as error:
            caught = error
        tb = caught.__traceback__
        while tb.tb_frame.f_code.co_name != "serial_ports":
            tb = tb.tb_next
        locals_ = tb.tb_frame.f_locals
        emit(
            type=type(caught).__name__,
            entries=[e for e in entries(caught) if e[0] != "on_alarm"][1:],
            in_handler=in_handler,
            locals=sorted(locals_),
            some_listed=len(locals_["result"]) > 0,
            port_object=type(locals_["s"]).__name__,
        )
        """ % signal_kind,
        timeout=120,
    )
    assert facts == {
        "type": "Alarm" if signal_kind == "alarm-handler" else "KeyboardInterrupt",
        "entries": [["serial_ports", 34]],
        "in_handler": [["serial_ports", 34]] if signal_kind == "alarm-handler" else [],
        "locals": ["port", "ports", "result", "s"],
        "some_listed": True,
        "port_object": "StringIO",
    }


def test_signal_inside_the_windows_names_arrives_at_line_24():
    facts = facts_of(
        """
        class Alarm(Exception):
            pass
        def on_alarm(signum, frame):
            # Raise only when the tick of the name list runs the handler.
            if frame.f_code.co_name == "<listcomp>":
                raise Alarm(frame)
        platform("win32")
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        try:
            while True:
                m.serial_ports()
        except Alarm as error:
            caught = error
        signal.setitimer(signal.ITIMER_REAL, 0)
        frame = caught.args[0]
        emit(
            entries=[e for e in entries(caught)[1:] if e[0] != "on_alarm"],
            innermost=entries(caught)[-1][0],
            code=[frame.f_code.co_name, frame.f_code.co_firstlineno, frame.f_code.co_argcount,
                  list(frame.f_code.co_varnames), frame.f_code.co_flags,
                  frame.f_code.co_nlocals],
            filename_is_module_file=frame.f_code.co_filename is m.__file__,
            line=frame.f_lineno,
            locals=sorted(frame.f_locals),
            index_in_range=0 <= frame.f_locals["i"] < 256,
            globals_is_module_dict=frame.f_globals is vars(m),
            outer=[frame.f_back.f_code.co_name, frame.f_back.f_lineno,
                   sorted(frame.f_back.f_locals)],
        )
        """,
        timeout=120,
    )
    assert facts == {
        "entries": [["serial_ports", 24], ["<listcomp>", 24]],
        "innermost": "on_alarm",
        "code": ["<listcomp>", 24, 1, ["i"], 67, 0],
        "filename_is_module_file": True,
        "line": 24,
        "locals": ["i"],
        "index_in_range": True,
        "globals_is_module_dict": True,
        "outer": ["serial_ports", 24, []],
    }


@pytest.mark.parametrize(
    "platform, expected",
    [("linux", [["serial_ports", 34]]), ("win32", [["<listcomp>", 24], ["serial_ports", 34]])],
    ids=["long-glob", "repeated-windows"],
)
def test_other_threads_run_during_a_probe(platform, expected):
    facts = facts_of(
        """
        PLATFORM = %r
        EXPECTED = {tuple(e) for e in %r}
        main = threading.get_ident()
        seen = set()
        open_ = {"/dev/ttyS0"}
        done = threading.Event()
        results = []

        def watch():
            # Counts what the main thread is doing whenever this thread gets to run.
            while not EXPECTED <= seen:
                frame = sys._current_frames()[main]
                name = frame.f_code.co_name
                if name in ("serial_ports", "<listcomp>"):
                    seen.add((name, frame.f_lineno))
            # Ends the long probe: its C-level candidates stop at the next one.
            open_.clear()
            done.set()

        sys.setswitchinterval(0.0005)
        platform(PLATFORM)
        # Candidates from C only: they stop when this thread says so.
        candidates(itertools.takewhile(open_.__contains__, itertools.repeat("/dev/ttyS0")))
        watcher = threading.Thread(target=watch)
        watcher.start()
        if PLATFORM == "linux":
            results.append(len(m.serial_ports()))
        else:
            while not done.is_set():
                results.append(len(m.serial_ports()))
        watcher.join()
        emit(seen=sorted(seen), listed=results[0] > 0)
        """ % (platform, expected),
        timeout=120,
    )
    assert facts == {"seen": expected, "listed": True}


@pytest.mark.parametrize(
    "platform, observed, expected",
    [
        ("linux", "serial_ports", [["serial_ports", 34]]),
        ("win32", "<listcomp>", [["serial_ports", 24], ["<listcomp>", 24]]),
    ],
    ids=["probing-loop", "windows-names"],
)
def test_posted_asynchronous_exception_arrives_at_the_tick(platform, observed, expected):
    facts = facts_of(
        """
        import ctypes
        PLATFORM, OBSERVED = %r, %r
        class Posted(Exception):
            pass
        outcome = []

        def probe_forever():
            try:
                while True:
                    m.serial_ports()
            except Posted as error:
                outcome.append(error)

        # A long switch interval: once this thread has seen the worker inside the tick,
        # it posts before the worker can move on.
        sys.setswitchinterval(0.05)
        platform(PLATFORM)
        candidates(itertools.repeat("/dev/ttyS0"))
        worker = threading.Thread(target=probe_forever)
        worker.start()
        import time
        while True:
            frame = sys._current_frames().get(worker.ident)
            if frame is not None and frame.f_code.co_name == OBSERVED:
                # The worker gives the lock up only inside the tick, so that is where
                # it waits now.
                break
            time.sleep(0.001)
        posted = ctypes.pythonapi.PyThreadState_SetAsyncExc(
            ctypes.c_ulong(worker.ident), ctypes.py_object(Posted))
        worker.join()
        error = outcome[0]
        emit(posted=posted, type=type(error).__name__, entries=entries(error)[1:])
        """ % (platform, observed),
        timeout=120,
    )
    assert facts == {"posted": 1, "type": "Posted", "entries": expected}


def test_no_leaks_over_thousands_of_calls():
    facts = facts_of(
        """
        import gc, tracemalloc

        class PortError(Exception):
            pass

        names = ["/dev/ttyLEAK%d" % i for i in range(6)]
        behaviour = {}

        class Port:
            def __init__(self, name):
                error = behaviour.get(("open", name))
                if error is not None:
                    raise error(name)
                self.name = name
            def close(self):
                error = behaviour.get(("close", self.name))
                if error is not None:
                    raise error(self.name)

        serial = types.ModuleType("serial")
        serial.Serial = Port
        serial.SerialException = PortError
        fake_glob = types.SimpleNamespace(glob=lambda pattern: names)
        linux = types.SimpleNamespace(platform="linux")

        def scenario(platform=linux, serial_module=serial, errors={}):
            m.sys, m.glob = platform, fake_glob
            if serial_module is None:
                vars(m).pop("serial", None)
            else:
                m.serial = serial_module
            behaviour.clear()
            behaviour.update(errors)
            try:
                m.serial_ports()
            except (ValueError, NameError, TypeError, AttributeError, OSError):
                pass

        no_exception_class = types.ModuleType("serial")
        no_exception_class.Serial = Port
        not_a_class = types.ModuleType("serial")
        not_a_class.Serial = Port
        not_a_class.SerialException = 42
        windows = types.ModuleType("serial")
        windows.Serial = io.StringIO
        windows.SerialException = PortError

        SCENARIOS = [
            lambda: scenario(),
            lambda: scenario(errors={("open", names[1]): OSError, ("open", names[2]): PortError,
                                     ("close", names[3]): PortError}),
            lambda: scenario(errors={("open", names[4]): ValueError}),
            lambda: scenario(errors={("close", names[4]): ValueError}),
            lambda: scenario(serial_module=None),
            lambda: scenario(serial_module=no_exception_class,
                             errors={("open", names[0]): OSError}),
            lambda: scenario(serial_module=not_a_class, errors={("open", names[0]): OSError}),
            lambda: scenario(platform=types.SimpleNamespace(platform="plan9")),
            lambda: scenario(platform=types.SimpleNamespace(platform="win32"),
                             serial_module=windows),
        ]

        def argument_errors():
            for call in (lambda: m.serial_ports(1), lambda: m.serial_ports(x=1),
                         lambda: m.send_sms("1"), lambda: m.send_sms("1", "2", "3")):
                try:
                    call()
                except TypeError:
                    pass

        watched = names + [Port, PortError, ValueError, OSError, NameError, TypeError,
                           AttributeError, serial, fake_glob, linux, m.serial_ports,
                           m.send_sms, vars(m), names]

        def snapshot():
            gc.collect()
            return [sys.getrefcount(o) for o in watched], len(gc.get_objects())

        def round_():
            for run in SCENARIOS:
                run()
            argument_errors()

        tracemalloc.start()
        for _ in range(50):
            round_()
        refs_before, objects_before = snapshot()
        memory_before = tracemalloc.get_traced_memory()[0]
        ROUNDS = 1000
        for _ in range(ROUNDS):
            round_()
        refs_after, objects_after = snapshot()
        memory_after = tracemalloc.get_traced_memory()[0]
        emit(
            calls=ROUNDS * (len(SCENARIOS) + 4),
            refcount_changes=[after - before for before, after in zip(refs_before, refs_after)],
            object_growth=objects_after - objects_before,
            memory_growth=memory_after - memory_before,
        )
        """,
        timeout=300,
    )
    assert facts["calls"] >= 10000
    # Exact for everything the calls touch; a leak of one reference per call would
    # show as thousands.
    assert all(abs(change) <= 2 for change in facts["refcount_changes"]), facts
    assert abs(facts["object_growth"]) < 100, facts
    # A few pieces of allocator noise, not bytes per call.
    assert facts["memory_growth"] < 64 * 1024, facts
