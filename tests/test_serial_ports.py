"""serial_ports(): candidates by platform, probing, the errors it skips and the ones it
lets through, the frame that callers and tracebacks see, and what it leaves behind.

The module's `sys`, `glob` and `serial` globals are always replaced by fakes before a
call (the `sms` fixture starts every test that way and restores the module after), so
no call here ever opens a device of the host. The tables of candidates, port errors and
early failures run on the interpreted twin in bench/ as well (`sms_or_twin`). The loop tick has its own module,
test_loop_tick.py.
"""
import builtins
import contextlib
import io
import sys
import traceback
import types
import warnings

import pytest

from fakes import MISSING, FakeGlob, FakeSys, PortError, Watched, make_serial
from lines import SERIAL_PORTS as LINE
from support import (answered_jump, ask_jump, assert_no_leaks, facts_of,
                     jump_asked_from_a_line_event, tb_entry, tb_instruction_lines, tb_lines)

COM_NAMES = ["COM%d" % number for number in range(1, 257)]
LINUX_PATTERN = "/dev/tty[A-Za-z]*"
DARWIN_PATTERN = "/dev/tty.*"
ALL_PREFIXES = ["win", "linux", "cygwin", "darwin"]
HANDLER_TYPE_ERROR = "catching classes that do not inherit from BaseException is not allowed"


def serial_ports_lines(error):
    """The lines of the traceback entries that belong to serial_ports."""
    return tb_lines(error, "serial_ports")


def serial_ports_frame(error):
    return tb_entry(error, "serial_ports").tb_frame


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
def test_candidates_by_platform(sms_or_twin, platform, pattern, prefixes):
    sms = sms_or_twin
    paths = ["/dev/ttyFakeS1", "/dev/ttyFakeUSB0", "/dev/tty.usbmodem1"]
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
def test_unsupported_platform(sms_or_twin, platform):
    sms = sms_or_twin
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
    assert serial_ports_lines(error) == [LINE.UNSUPPORTED]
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
def test_port_errors_skip_the_candidate(sms_or_twin, capfd, step, error):
    sms = sms_or_twin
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


@pytest.mark.parametrize("step, line", [("open", LINE.OPEN), ("close", LINE.CLOSE)])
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
    ("sys missing", without("sys"), NameError, "name 'sys' is not defined", LINE.TEST_WIN,
     []),
    ("platform missing", lambda sms: setattr(sms, "sys", Watched()), AttributeError, None,
     LINE.TEST_WIN, []),
    ("startswith win", platform_failing_at("win", "linux"), LookupError, None, LINE.TEST_WIN,
     []),
    ("truth test", lambda sms: setattr(sms, "sys", Watched(platform=UntruthfulPlatform("x"))),
     LookupError, "truth test", LINE.TEST_WIN, []),
    ("startswith linux", platform_failing_at("linux", "linux"), LookupError, None,
     LINE.TEST_LINUX, []),
    ("startswith cygwin", platform_failing_at("cygwin", "cygwin"), LookupError, None,
     LINE.TEST_LINUX, []),
    ("startswith darwin", platform_failing_at("darwin", "darwin"), LookupError, None,
     LINE.TEST_DARWIN, []),
    ("glob missing linux", without("glob"), NameError, "name 'glob' is not defined",
     LINE.GLOB_LINUX, []),
    ("glob missing darwin", without("glob", "darwin"), NameError,
     "name 'glob' is not defined", LINE.GLOB_DARWIN, []),
    ("glob failing linux", glob_failing_on("linux"), AttributeError, None, LINE.GLOB_LINUX, []),
    ("glob failing darwin", glob_failing_on("darwin"), AttributeError, None, LINE.GLOB_DARWIN,
     []),
    ("ports not iterable", globbing(42), TypeError, "'int' object is not iterable", LINE.LOOP,
     ["ports", "result"]),
    ("iterator failing", lambda sms: globbing(failing_paths())(sms), LookupError, "iterator",
     LINE.LOOP, ["port", "ports", "result", "s"]),
]


@pytest.mark.parametrize("setup, error_type, message, line, bound",
                         [row[1:] for row in STEP_FAILURES], ids=[row[0] for row in STEP_FAILURES])
def test_failures_before_probing_report_their_line(sms_or_twin, setup, error_type, message, line,
                                                    bound):
    sms = sms_or_twin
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
    assert serial_ports_lines(error) == [LINE.HANDLER]
    first = error.__context__
    assert type(first) is NameError and str(first) == "name 'serial' is not defined"
    assert serial_ports_lines(first) == [LINE.OPEN]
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
    assert serial_ports_lines(raised.value) == [LINE.HANDLER]
    assert ("open", "/dev/ttyC") not in serial.log


def test_missing_serial_exception(sms):
    probe_error = OSError("busy")
    serial = make_serial(open_errors={"/dev/ttyA": probe_error}, serial_exception=MISSING)
    use(sms, "linux", ["/dev/ttyA"], serial)
    with pytest.raises(AttributeError) as raised:
        sms.serial_ports()
    assert str(raised.value) == "module 'serial' has no attribute 'SerialException'"
    assert raised.value.__context__ is probe_error
    assert serial_ports_lines(raised.value) == [LINE.HANDLER]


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
    where = (sms.__file__, LINE.OPEN, "serial_ports")
    assert seen == [
        ("open", "/dev/ttyA", "serial_ports", LINE.OPEN, True, True, True, True, where),
        ("close", "/dev/ttyA", "serial_ports", LINE.CLOSE),
        ("open", "/dev/ttyB", "serial_ports", LINE.OPEN, True, True, True, True, where),
        ("close", "/dev/ttyB", "serial_ports", LINE.CLOSE),
    ]
    # Warnings raised from inside the probe name the caller's statement.
    assert [(w.filename, w.lineno) for w in caught] == [(sms.__file__, LINE.OPEN)] * 2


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


# Lines that a debugger asks the frame to jump to: before the function, an earlier step,
# later steps (the except clause among them), past the end.
JUMP_TARGETS = [10, 23, 38, 39, 1000]


def run_asking_a_jump(sms, target, asked_from="callee"):
    """serial_ports of `sms` over three ports, the first one's close failing. Inside that
    close (`asked_from` "callee": from its body; "line event": from its first 'line'
    trace event) a debugger's trace function asks serial_ports's frame to jump to
    `target` (None: nothing is asked). Returns (refusal or None, the frame's line right
    after, the close's error, the lines that the frame showed to each open and close, the
    result)."""
    asked, seen = [], []

    def on_open(port, caller):
        seen.append(("open", port, caller.f_lineno))

    def on_close(port_object, caller):
        seen.append(("close", port_object.port, caller.f_lineno))
        if asked or target is None or asked_from != "callee":
            return
        ask_jump(caller, target, asked)

    error = PortError("busy")
    paths = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    use(sms, "linux", paths, make_serial(on_open=on_open, on_close=on_close,
                                         close_errors={paths[0]: error}))
    with contextlib.ExitStack() as stack:
        if asked_from == "line event" and target is not None:
            stack.enter_context(jump_asked_from_a_line_event("close", target, asked))
        try:
            result = sms.serial_ports()
        except Exception as failure:  # a twin's frame that moved may end anywhere
            result = failure
    refusal, line_after = asked or (None, None)
    return refusal, line_after, error, seen, result


@pytest.mark.parametrize("asked_from", ["callee", "line event"])
@pytest.mark.parametrize("target", JUMP_TARGETS)
def test_running_frame_refuses_a_jump(sms, twin, target, asked_from):
    # A jump asked of the frame in the middle of a probe is refused as the same
    # interpreter refuses it to the twin's frame at the same step, and whatever the
    # answer the frame stays where it is: it reports the failing step at that step's line
    # (both as the traceback entry's line and as its instruction's), and every later step
    # at its own.
    refusal, line_after, error, seen, result = answered_jump(
        run_asking_a_jump, sms, twin, "serial_ports", target, asked_from)
    assert line_after == (LINE.CLOSE if refusal is not None else target)
    _, _, plain_error, plain_seen, plain_result = run_asking_a_jump(sms, None)
    assert serial_ports_lines(error) == serial_ports_lines(plain_error) == [LINE.CLOSE]
    assert tb_instruction_lines(error, "serial_ports") == [LINE.CLOSE]

    def shown(seen):
        # Asked from its 'line' event, the close that was asked records itself after the
        # request: an accepted jump shows until that step ends.
        return [s for s in seen if asked_from == "callee" or s[:2] != ("close", "/dev/ttyA")]

    assert shown(seen) == shown(plain_seen)
    assert result == plain_result == ["/dev/ttyB", "/dev/ttyC"]


def test_recursion_through_a_probe_raises_recursion_error():
    # A port object whose close() lists the ports again: RecursionError at the depth the
    # interpreted module reaches, and the interpreter goes on.
    facts = facts_of("""
        import types
        import celltext.send_sms as native
        from support import load_twin
        twin = load_twin()

        def depth_reached(module):
            depth = [0]

            # Made by __new__ alone: from 3.13 compiled code that calls a class with a
            # Python __init__ runs the __init__ under a shim frame of the interpreter's,
            # one more recursion level in the twin than in celltext's call from C.
            class Port:
                def __new__(cls, name):
                    depth[0] += 1
                    return object.__new__(cls)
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
        emit(**facts)
    """)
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
    assert seen == [LINE.OPEN, LINE.CLOSE, LINE.OPEN, LINE.CLOSE]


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
    tb = tb_entry(caught.value, "serial_ports")
    assert (tb.tb_lineno, tb.tb_frame.f_lineno) == (LINE.CLOSE, LINE.CLOSE)
    assert tb.tb_lasti == tb.tb_frame.f_lasti
    assert serial_ports_lines(caught.value) == [LINE.CLOSE]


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
    assert seen == [("win", LINE.TEST_WIN), ("linux", LINE.TEST_LINUX),
                    ("cygwin", LINE.TEST_LINUX), (LINUX_PATTERN, LINE.GLOB_LINUX),
                    ("win", LINE.TEST_WIN), ("linux", LINE.TEST_LINUX),
                    ("cygwin", LINE.TEST_LINUX), ("darwin", LINE.TEST_DARWIN),
                    (DARWIN_PATTERN, LINE.GLOB_DARWIN)]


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




# --- what calls leave behind ------------------------------------------------------------


def test_no_leaks_over_thousands_of_calls(sms):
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
        sms.sys, sms.glob = platform, fake_glob
        if serial_module is None:
            vars(sms).pop("serial", None)
        else:
            sms.serial = serial_module
        behaviour.clear()
        behaviour.update(errors)
        try:
            sms.serial_ports()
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

    scenarios = [
        lambda: scenario(),
        lambda: scenario(errors={("open", names[1]): OSError, ("open", names[2]): PortError,
                                 ("close", names[3]): PortError}),
        lambda: scenario(errors={("open", names[4]): ValueError}),
        lambda: scenario(errors={("close", names[4]): ValueError}),
        lambda: scenario(serial_module=None),
        lambda: scenario(serial_module=no_exception_class, errors={("open", names[0]): OSError}),
        lambda: scenario(serial_module=not_a_class, errors={("open", names[0]): OSError}),
        lambda: scenario(platform=types.SimpleNamespace(platform="plan9")),
        lambda: scenario(platform=types.SimpleNamespace(platform="win32"),
                         serial_module=windows),
    ]

    def argument_errors():
        for call in (lambda: sms.serial_ports(1), lambda: sms.serial_ports(x=1),
                     lambda: sms.send_sms("1"), lambda: sms.send_sms("1", "2", "3")):
            try:
                call()
            except TypeError:
                pass

    def round_():
        for run in scenarios:
            run()
        argument_errors()

    watched = names + [Port, PortError, ValueError, OSError, NameError, TypeError,
                       AttributeError, serial, fake_glob, linux, sms.serial_ports,
                       sms.send_sms, vars(sms), names]
    # 1000 rounds of 13 calls a batch: one block kept in every 200 calls shows.
    assert_no_leaks(round_, lambda: watched, rounds=1000, warmup=50)


@pytest.mark.parametrize("where", ["main", "small-stack-thread"])
def test_recursion_with_a_raised_limit_stops_before_the_c_stack_ends(where):
    # A raised limit lets the program's Python frames go deeper than the C stack holds
    # celltext's levels: RecursionError before the stack runs out, on the main thread and
    # on a thread with a small stack, and the interpreter goes on.
    facts = facts_of("""
        import sys, threading, types
        import celltext.send_sms as sms

        sys.setrecursionlimit(50000)
        outcome = []

        class Port:
            def __init__(self, name):
                pass
            def close(self):
                sms.serial_ports()

        def recurse():
            try:
                sms.serial_ports()
            except RecursionError as error:
                outcome.append(str(error))

        sms.sys = types.SimpleNamespace(platform="linux")
        sms.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyFake"])
        sms.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)
        if sys.argv[1] == "main":
            recurse()
        else:
            threading.stack_size(256 * 1024)
            worker = threading.Thread(target=recurse)
            worker.start()
            worker.join()
        sms.serial.Serial = lambda name: types.SimpleNamespace(close=lambda: None)
        emit(outcome=outcome, after=sms.serial_ports())
    """, args=[where])
    assert facts == {"outcome": ["maximum recursion depth exceeded"], "after": ["/dev/ttyFake"]}
