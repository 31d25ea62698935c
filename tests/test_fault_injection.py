"""Fault injection: every outside operation of the module body, `serial_ports` and
`send_sms` is made to fail in turn with an Exception subclass, KeyboardInterrupt and
MemoryError.

One table, FAULTS, names each operation, where it runs, the traceback line of its step,
and which ports or modems must have been closed by then; the cases are that table crossed
with the exception kinds. `serial_ports` and `send_sms` run in this process against
fakes, round after round under the leak check, so that a reference kept or dropped once
too often, a frame left on the stack or memory that grows shows up. The module body runs
once per process, so each of its cases gets an interpreter of its own.

The fakes (fakes.py) report each operation to a `Faults` hook under the name used in the
table; a case arms the n-th occurrence of one name. Global reads are made to fail
through the module's own dictionary: the global's key is replaced by an equal key whose
comparison is the operation.

The cases marked `memcheck` are the ones `./dev memcheck` runs under valgrind: the last
case of every failing step (the one with the most going on before it) crossed with the
exception kinds, the calls that succeed, and a few module-body failures.
"""
import builtins
import collections
import contextlib
import ctypes
import sys
import traceback

import pytest

import celltext.send_sms as sms
from fakes import (PortError, FakeDriver, FakeGlob, FakeSys, Faults, Port, PortNames,
                   Unreachable, make_serial)
from lines import MODULE_BODY, SEND_SMS, SERIAL_PORTS
from support import (BATCHES, CELLTEXT_FILE, MEMCHECK, NOISE, assert_no_leaks, facts_of,
                     restored_globals, tb_entries)

# 600 rounds in all, in the leak check's batches.
ROUNDS = 600
# A module body under valgrind takes far longer than an interpreter normally does.
SUBPROCESS_TIMEOUT = 1800 if MEMCHECK else 120

MODULE_FILE = "celltext/send_sms.py"
BODY = "<module celltext.send_sms>"
NOT_FOUND = "Gsm Device Not Found"


class InjectedError(Exception):
    """The Exception kind: deliberately neither an OSError nor a port error."""


class InjectedOSError(OSError):
    pass


class PortTrouble(Exception):
    """The error of a step that a case makes fail as background (`given`)."""


KINDS = {"Exception": InjectedError, "KeyboardInterrupt": KeyboardInterrupt,
         "MemoryError": MemoryError}
# The two kinds that serial_ports treats as "this port cannot be opened".
PORT_ERROR_KINDS = {"OSError": InjectedOSError, "SerialException": PortError}


# ---------------------------------------------------------------------------------------
# The table


class Fault(collections.namedtuple(
        "Fault", "where op nth line closes handled given context platform")):
    """One outside operation made to fail.

    where     "module", "serial_ports" or "send_sms"
    op, nth   the operation's name as the fakes report it, and which occurrence fails
    line      the traceback line of the failing step
    closes    the ports (serial_ports) or modems (send_sms), by name, whose close was
              called when the injected exception escapes
    handled   send_sms: ("sent" | "not found", closes) when an Exception subclass raised
              here is passed over to the next port; serial_ports: (result, closes) when
              a port error raised here skips the candidate; None when nothing catches it
    given     (op, nth) pairs that fail beforehand with a background error
    context   the escaping exception's __context__ is the first background error (it was
              raised while that one was being handled) rather than the caller's
    platform  serial_ports: the value of sys.platform
    """

    @property
    def id(self):
        text = "%s:%s#%d" % (self.where, self.op, self.nth)
        if self.platform != "linux":
            text += "@" + self.platform
        for op, nth in self.given:
            text += "+after-%s#%d" % (op, nth)
        return text.replace(" ", "_")


def fault(where, op, line, nth=1, closes=(), handled=None, given=(), context=False,
          platform="linux"):
    return Fault(where, op, nth, line, tuple(closes), handled, tuple(given), context, platform)


def _module_body_faults():
    body = MODULE_BODY
    for op, line in (("__import__ __future__", body.FUTURE),
                     ("__future__.print_function", body.FUTURE), ("__import__ time", body.TIME),
                     ("__import__ sys", body.SYS), ("__import__ glob", body.GLOB),
                     ("__import__ serial", body.SERIAL), ("__import__ gsmmodem.modem", body.DRIVER),
                     ("gsmmodem.modem.GsmModem", body.DRIVER),
                     ("gsmmodem.modem.SentSms", body.DRIVER)):
        yield fault("module", op, line)


def _serial_ports_faults():
    lines = SERIAL_PORTS
    # On "darwin" all four platform tests run; each reads the global sys and its platform
    # anew, calls startswith and tests the answer.
    for nth, line in enumerate((lines.TEST_WIN, lines.TEST_LINUX, lines.TEST_LINUX,
                                lines.TEST_DARWIN), 1):  # win, linux, cygwin, darwin
        for op in ("global sys", "sys.platform", "startswith", "truth"):
            yield fault("serial_ports", op, line, nth, platform="darwin")
    for platform, line in (("linux", lines.GLOB_LINUX), ("darwin", lines.GLOB_DARWIN)):
        for op in ("global glob", "glob.glob", "glob.glob()"):
            yield fault("serial_ports", op, line, platform=platform)
    # Probing /dev/ttyA, /dev/ttyB, /dev/ttyC; the second candidate fails.
    skip_b = (("/dev/ttyA", "/dev/ttyC"), ("/dev/ttyA", "/dev/ttyC"))
    yield fault("serial_ports", "iter(ports)", lines.LOOP)
    yield fault("serial_ports", "next(ports)", lines.LOOP)
    yield fault("serial_ports", "next(ports)", lines.LOOP, 3, closes=("/dev/ttyA", "/dev/ttyB"))
    for op in ("global serial", "serial.Serial", "serial.Serial()"):
        yield fault("serial_ports", op, lines.OPEN, 2, closes=("/dev/ttyA",), handled=skip_b)
    yield fault("serial_ports", "close", lines.CLOSE, 2, closes=("/dev/ttyA",), handled=skip_b)
    yield fault("serial_ports", "close()", lines.CLOSE, 2, closes=("/dev/ttyA", "/dev/ttyB"),
                handled=(skip_b[0], ("/dev/ttyA", "/dev/ttyB", "/dev/ttyC")))
    yield fault("serial_ports", "serial.Serial()", lines.OPEN, 3, closes=("COM1", "COM2"),
                platform="win")
    # The except clause itself, after /dev/ttyB failed to open with a port error: the
    # third read of serial is the handler's.
    b_fails = (("serial.Serial()", 2),)
    yield fault("serial_ports", "global serial", lines.HANDLER, 3, closes=("/dev/ttyA",),
                given=b_fails, context=True)
    yield fault("serial_ports", "serial.SerialException", lines.HANDLER, closes=("/dev/ttyA",),
                given=b_fails, context=True)


def _send_sms_faults():
    # Ports A and B; A answers unless a case makes it fail.
    via_b = ("sent", ("A", "B"))  # A's modem closed as a failed port, B's after sending
    a_fails = (("connect()", 1),)
    lines = SEND_SMS
    yield fault("send_sms", "global serial_ports", lines.PORTS)
    yield fault("send_sms", "serial_ports()", lines.PORTS)
    yield fault("send_sms", "iter(ports)", lines.PORTS)
    yield fault("send_sms", "next(ports)", lines.PORTS)
    yield fault("send_sms", "next(ports)", lines.PORTS, 2, closes=("A",), given=a_fails)
    yield fault("send_sms", "global GsmModem", lines.MODEM)
    yield fault("send_sms", "global BAUDRATE", lines.MODEM)
    yield fault("send_sms", "GsmModem()", lines.MODEM)
    yield fault("send_sms", "GsmModem()", lines.MODEM, 2, closes=("A",), given=a_fails)
    for op, line in (("modem.connect", lines.CONNECT), ("global PIN", lines.CONNECT),
                     ("connect()", lines.CONNECT),
                     ("modem.waitForNetworkCoverage", lines.COVERAGE),
                     ("waitForNetworkCoverage()", lines.COVERAGE),
                     ("format(port)", lines.ANNOUNCE), ("print", lines.ANNOUNCE)):
        yield fault("send_sms", op, line, handled=via_b)
    # Every port fails: nothing is sent.
    yield fault("send_sms", "connect()", lines.CONNECT, handled=("not found", ("A", "B")),
                given=(("connect()", 2),))
    # Closing the modem of a port that failed.
    yield fault("send_sms", "modem.close", lines.CONNECT, handled=("sent", ("B",)),
                given=a_fails, context=True)
    yield fault("send_sms", "close()", lines.CONNECT, closes=("A",), handled=via_b,
                given=a_fails, context=True)
    yield fault("send_sms", "bool(modem)", lines.CHECK)
    yield fault("send_sms", "print", lines.SENDING, 2, closes=("A",))
    yield fault("send_sms", "modem.sendSms", lines.SEND, closes=("A",))
    yield fault("send_sms", "sendSms()", lines.SEND, closes=("A",))
    yield fault("send_sms", "status", lines.PRINT_STATUS, closes=("A",))
    yield fault("send_sms", "print", lines.PRINT_STATUS, 3, closes=("A",))
    yield fault("send_sms", "status", lines.STATUS, 2, closes=("A",))
    yield fault("send_sms", "modem.close", lines.CLOSE)
    yield fault("send_sms", "close()", lines.CLOSE, closes=("A",))
    # close raising while the failed send is pending: it replaces the send's error.
    yield fault("send_sms", "close()", lines.CLOSE, closes=("A",), given=(("sendSms()", 1),),
                context=True)


FAULTS = [*_module_body_faults(), *_serial_ports_faults(), *_send_sms_faults()]


def _memcheck_selection():
    """The cases valgrind runs: the last case of every failing step of serial_ports and
    send_sms, which is the one with the most going on before it, and the search that
    finds no device at all."""
    last = {}
    for case in FAULTS:
        if case.where != "module":
            last[(case.where, case.line)] = case
    return set(last.values()) | {case for case in FAULTS
                                 if case.handled and case.handled[0] == "not found"}


MEMCHECK_CASES = _memcheck_selection()


def cases(where, kinds=KINDS, only_handled=False, selected=MEMCHECK_CASES):
    return [pytest.param(case, kind, id="%s-%s" % (case.id, kind),
                         marks=[pytest.mark.memcheck] if case in selected else [])
            for case in FAULTS if case.where == where and (case.handled or not only_handled)
            for kind in kinds]


# ---------------------------------------------------------------------------------------
# Running a case


@contextlib.contextmanager
def isolated_module():
    """Binds stand-ins that cannot reach a device, and afterwards puts back the module's
    globals and the builtins' print."""
    with restored_globals(sms) as module:
        for name in ("glob", "serial", "serial_ports", "GsmModem"):
            setattr(module, name, Unreachable(name))
        yield


class FailingName(str):
    """A key of the module's dictionary that stands for one global: looking the global
    up compares the looked-up name with this key, and that comparison is the operation
    'global <name>'."""

    def __new__(cls, name, faults):
        key = str.__new__(cls, name + "\0")
        key.target, key.faults = name, faults
        return key

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        if type(other) is str and other == self.target:
            self.faults.hit("global " + self.target)
            return True
        return NotImplemented


@contextlib.contextmanager
def failing_global(name, faults):
    namespace = vars(sms)
    value = namespace.pop(name)
    key = FailingName(name, faults)
    namespace[key] = value
    try:
        yield
    finally:
        del namespace[key]
        namespace[name] = value


Round = collections.namedtuple("Round", "result error exc_info_restored frame_restored")

# What the two reads of status give: printed, then returned.
STATUSES = (0, 1)
SENT_VIA_B = [("Gsm Device Found on Port: B",), ("Sending message now.",), (STATUSES[0],)]


class World:
    """The fakes of one case, the injected and background exceptions, and the call."""

    def __init__(self, case, kind):
        self.case, self.kind = case, kind
        self.faults = faults = Faults()
        self.injected = kind("injected %s" % kind.__name__) if kind is not None else None
        if case.where == "serial_ports":
            background = PortError
        else:
            background = PortTrouble
        self.given = [background("background %s#%d" % step) for step in case.given]
        for (op, nth), error in zip(case.given, self.given):
            faults.arm(op, error, nth=nth)
        if self.injected is not None:
            faults.arm(case.op, self.injected, nth=case.nth)
        self.outer = LookupError("being handled by the caller")

        if case.where == "serial_ports":
            self.candidates = PortNames(["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"], faults)
            self.fakes = {"sys": FakeSys(case.platform, faults),
                          "glob": FakeGlob(self.candidates, faults),
                          "serial": make_serial(faults=faults)}
            self.function = sms.serial_ports
            self.arguments = ()
        else:
            self.driver = FakeDriver(statuses=STATUSES, faults=faults)
            self.ports = [Port("A", self.driver), Port("B", self.driver)]
            self.fakes = {"serial_ports": self.driver.serial_ports(self.ports),
                          "GsmModem": self.driver.GsmModem}
            self.function = sms.send_sms
            self.arguments = ("+15550001111", "fault injection")

    @contextlib.contextmanager
    def installed(self):
        with contextlib.ExitStack() as stack:
            for name, fake in self.fakes.items():
                setattr(sms, name, fake)
            if self.case.where == "send_sms":
                builtins.print = self.faults.print
            if self.case.op.startswith("global "):
                stack.enter_context(failing_global(self.case.op[len("global "):], self.faults))
            yield

    def play(self):
        """One call from inside an except block of the caller's."""
        self.faults.new_round()
        here = sys._getframe()
        result = error = None
        try:
            raise self.outer
        except LookupError:
            try:
                result = self.function(*self.arguments)
            except BaseException as caught:
                error = caught
            exc_info_restored = sys.exc_info()[1] is self.outer
        frame_restored = sys._getframe() is here
        del here  # a frame that refers to itself would live on until the next collection
        return Round(result, error, exc_info_restored, frame_restored)

    def exceptions(self):
        return [e for e in (self.injected, self.outer, *self.given) if e is not None]

    def watched(self):
        """The long-lived objects of the call, whose reference counts must not move."""
        objects = [self.function, self.function.__code__, vars(sms), *self.exceptions(),
                   *self.fakes.values(), *self.arguments]
        if self.case.where == "serial_ports":
            objects += [self.candidates, *self.candidates.names,
                        self.fakes["sys"]._platform]
        else:
            objects += [self.driver, self.ports, *self.ports]
        return objects


def tidy(world, played):
    """Unchains the exceptions of a round (they are raised again in the next one),
    empties the fakes' records and checks that everything the round made has gone."""
    for error in {id(e): e for e in [played.error, *world.exceptions()] if e is not None}.values():
        error.__traceback__ = error.__context__ = error.__cause__ = None
    del played
    world.faults.forget_records()
    alive = [ref() for ref in world.faults.made if ref() is not None]
    assert not alive, "objects of the round still referenced: %r" % alive
    del world.faults.made[:]


Expected = collections.namedtuple("Expected", "error line context closes result printed")


def expected(world):
    case, kind = world.case, world.kind
    if kind is None:  # no fault: the call succeeds
        if case.where == "serial_ports":
            names = world.candidates.names
            if case.platform == "win":
                names = ["COM%d" % number for number in range(1, 257)]
            return Expected(None, None, None, tuple(names), names, None)
        return Expected(None, None, None, ("A",), STATUSES[1],
                        [("Gsm Device Found on Port: A",)] + SENT_VIA_B[1:])
    if case.where == "serial_ports" and kind in PORT_ERROR_KINDS.values():
        result, closes = case.handled
        return Expected(None, None, None, closes, list(result), None)
    if case.where == "send_sms" and case.handled and issubclass(kind, Exception):
        outcome, closes = case.handled
        if outcome == "sent":
            return Expected(None, None, None, closes, STATUSES[1], SENT_VIA_B)
        return Expected(NOT_FOUND, SEND_SMS.NOT_FOUND, world.outer, closes, None, [])
    context = world.given[0] if case.context else world.outer
    return Expected(world.injected, case.line, context, case.closes, None, None)


def check(world, played, first=False):
    want = expected(world)
    what = "%s with %s" % (world.case.id, getattr(world.kind, "__name__", "no fault"))
    error = played.error
    if want.error is None:
        assert error is None, "%s: raised %r" % (what, error)
        assert played.result == want.result, what
    else:
        if want.error is NOT_FOUND:
            assert type(error) is Exception and error.args == (NOT_FOUND,), (what, error)
        else:
            assert error is want.error, "%s: %r instead of the injected exception" % (what, error)
        assert error.__context__ is want.context, (what, error.__context__)
        where = world.case.where
        entries = [(tb.tb_lineno, tb.tb_frame.f_code.co_filename)
                   for tb in tb_entries(error, where)]
        assert [line for line, _ in entries] == [want.line], (what, entries)
        assert entries[0][1].endswith(MODULE_FILE), entries
        if first:
            # The function's entry comes right after the caller's, at the head.
            summary = traceback.extract_tb(error.__traceback__)
            assert summary[0].name == "play" and summary[1].name == where, (what, summary)
            assert summary[1].lineno == want.line
    assert world.faults.closes == list(want.closes), (what, world.faults.closes)
    if want.error is NOT_FOUND:
        assert "modem.sendSms" not in world.faults.counts, "%s: sent without a device" % what
    if want.printed is not None:
        assert world.faults.printed == want.printed, (what, world.faults.printed)
    assert played.exc_info_restored, "%s: sys.exc_info() not restored" % what
    assert played.frame_restored, "%s: the thread's frame stack changed" % what


def exercise(case, kind):
    """Plays the case round after round under the leak check, checking the outcome of
    every round (the first one more closely)."""
    world = World(case, kind)
    first = True

    def one_round():
        nonlocal first
        played = world.play()
        check(world, played, first=first)
        first = False
        tidy(world, played)

    with isolated_module(), world.installed():
        assert_no_leaks(one_round, world.watched, rounds=ROUNDS // BATCHES)


# ---------------------------------------------------------------------------------------
# In this process: serial_ports and send_sms


@pytest.mark.parametrize("case, kind", cases("serial_ports"))
def test_serial_ports_fault(case, kind):
    exercise(case, KINDS[kind])


# Valgrind runs the port errors of the case that goes furthest: the close of B.
PORT_ERROR_MEMCHECK = {case for case in FAULTS
                       if case.where == "serial_ports" and case.op == "close()"}


@pytest.mark.parametrize("case, kind", cases("serial_ports", PORT_ERROR_KINDS, True,
                                             PORT_ERROR_MEMCHECK))
def test_serial_ports_port_error_skips_the_candidate(case, kind):
    exercise(case, PORT_ERROR_KINDS[kind])


@pytest.mark.parametrize("case, kind", cases("send_sms"))
def test_send_sms_fault(case, kind):
    exercise(case, KINDS[kind])


NO_FAULT = {
    "serial_ports@win": fault("serial_ports", "(none)", 0, platform="win"),
    "serial_ports@linux": fault("serial_ports", "(none)", 0, platform="linux"),
    "send_sms": fault("send_sms", "(none)", 0),
}


@pytest.mark.memcheck
@pytest.mark.parametrize("name", sorted(NO_FAULT))
def test_success(name):
    exercise(NO_FAULT[name], None)


@pytest.fixture
def profiled():
    """A profile hook on the thread, as a profiler or debugger sets one: the frames then put
    every binding of a local into their locals mapping at once, and tell the hook when they
    start and return. Each start of one of celltext's frames is followed by its return,
    innermost first, whatever fails."""
    running, unmatched = [], []

    def hook(frame, event, arg):
        if not frame.f_code.co_filename.endswith(CELLTEXT_FILE):
            return
        if event == "call":
            running.append(frame)
        elif event == "return" and (not running or running.pop() is not frame):
            unmatched.append(frame.f_code.co_name)

    sys.setprofile(hook)
    yield
    sys.setprofile(None)
    assert not unmatched and not running


def _first(where, op):
    return next(c for c in FAULTS if c.where == where and c.op == op)


@pytest.mark.memcheck
@pytest.mark.parametrize("case, kind", [
    (NO_FAULT["serial_ports@win"], None),
    (_first("serial_ports", "close()"), InjectedOSError),
    (_first("serial_ports", "close()"), InjectedError),
    (NO_FAULT["send_sms"], None),
    (_first("send_sms", "connect()"), InjectedError),
], ids=["serial_ports", "serial_ports-port-error", "serial_ports-fault", "send_sms",
        "send_sms-fault"])
def test_locals_shown_to_a_profiler(profiled, case, kind):
    exercise(case, kind)


def test_the_table_covers_every_operation_of_the_fakes():
    """Each operation that a fake reports is made to fail by at least one case, so a new
    operation cannot slip in without a row."""
    for where in ("serial_ports", "send_sms"):
        ops = {case.op for case in FAULTS if case.where == where}
        for case in FAULTS:
            if case.where != where:
                continue
            world = World(case._replace(given=()), None)
            with isolated_module(), world.installed():
                played = world.play()
                seen = set(world.faults.counts)
                tidy(world, played)
            missing = seen - ops
            assert not missing, "%s: no case makes %s fail" % (where, sorted(missing))


# ---------------------------------------------------------------------------------------
# In a fresh interpreter each: the module body

BODY_STEPS = (("__future__", "print_function"), ("time", "time"), ("sys", "sys"),
              ("glob", "glob"), ("serial", "serial"), ("gsmmodem.modem", "GsmModem"),
              ("gsmmodem.modem", "SentSms"))
BODY_NAMES = [name for _, name in BODY_STEPS]

BODY_CASE = r'''
import builtins, gc, json, sys, traceback

class InjectedError(Exception):
    pass

BODY = "<module celltext.send_sms>"
OP, KIND, DROPS_IMPORT = sys.argv[1], sys.argv[2], sys.argv[3]
KINDS = {"Exception": InjectedError, "KeyboardInterrupt": KeyboardInterrupt,
         "MemoryError": MemoryError}
injected = KINDS[KIND]("injected " + KIND) if KIND in KINDS else None
real_import = builtins.__import__
seen = {}


class FailingRead:
    """Stands in for a module; reading one name from it is the failing operation."""

    def __init__(self, module, name):
        object.__setattr__(self, "state", (module, name))

    def __getattribute__(self, attribute):
        module, name = object.__getattribute__(self, "state")
        if attribute == name:
            sys.modules[module.__name__] = module
            raise injected
        return getattr(module, attribute)


def hooked_import(name, globals=None, locals=None, fromlist=(), level=0):
    if sys._getframe(1).f_code.co_name != BODY:
        return real_import(name, globals, locals, fromlist, level)
    seen["namespace"] = globals
    if OP == "__import__ " + name:
        raise injected
    module = real_import(name, globals, locals, fromlist, level)
    if name == DROPS_IMPORT:
        del builtins.__import__
    if OP == "__future__.print_function" and name == "__future__":
        sys.modules["__future__"] = FailingRead(module, "print_function")
    if OP.startswith("gsmmodem.modem.") and name == "gsmmodem.modem":
        return FailingRead(module, OP.rpartition(".")[2])
    return module


before = sys.getrefcount(injected)
outer = LookupError("being handled by the caller")
builtins.__import__ = hooked_import
try:
    raise outer
except LookupError:
    try:
        import celltext.send_sms
        caught = None
    except BaseException as error:
        caught = error
    restored = sys.exc_info()[1] is outer
builtins.__import__ = real_import

entries = [(e.name, e.filename, e.lineno) for e in traceback.extract_tb(caught.__traceback__)]
report = {
    "type": type(caught).__name__, "message": str(caught), "same": caught is injected,
    "context_is_outer": caught.__context__ is outer, "exc_info_restored": restored,
    "frame_restored": sys._getframe().f_back is None,
    "entries": [e for e in entries if e[0] == BODY],
    "bound": [name for name in seen["namespace"] if name in NAMES],
}
caught.__traceback__ = caught.__context__ = None
del caught
gc.collect()
report["refcounts"] = [before, sys.getrefcount(injected)]
print(json.dumps(report))
'''


def run_body_case(op, kind, drops_import="-"):
    return facts_of("NAMES = %r\n%s" % (BODY_NAMES, BODY_CASE), args=(op, kind, drops_import),
                    timeout=SUBPROCESS_TIMEOUT)


def bound_before(line):
    """The names that the body has bound when the step of `line` fails."""
    body = MODULE_BODY
    lines = (body.FUTURE, body.TIME, body.SYS, body.GLOB, body.SERIAL, body.DRIVER, body.DRIVER)
    return [name for name, step_line in zip(BODY_NAMES, lines) if step_line < line]


def check_body_fault(case, kind):
    report = run_body_case(case.op, kind)
    assert report["same"], report  # the injected exception, unchanged
    assert report["type"] == KINDS[kind].__name__
    assert report["context_is_outer"] and report["exc_info_restored"], report
    assert report["frame_restored"], report
    assert len(report["entries"]) == 1, report
    name, filename, line = report["entries"][0]
    assert filename.endswith(MODULE_FILE) and line == case.line, report
    bound = bound_before(case.line)
    if case.op == "gsmmodem.modem.SentSms":
        bound.append("GsmModem")
    assert report["bound"] == bound, report
    assert report["refcounts"][0] == report["refcounts"][1], report


def check_body_without_import(previous, line):
    report = run_body_case("-", "-", drops_import=previous)
    assert report["type"] == "ImportError" and report["message"] == "__import__ not found"
    assert report["context_is_outer"] and report["exc_info_restored"], report
    assert [e[2] for e in report["entries"]] == [line], report
    assert report["bound"] == bound_before(line), report


# Valgrind runs three of them: the first step, the import of serial, the last step.
BODY_MEMCHECK = {("__future__.print_function", "MemoryError"),
                 ("__import__ serial", "KeyboardInterrupt"), ("gsmmodem.modem.SentSms", "Exception")}


@pytest.mark.parametrize("case, kind", [
    pytest.param(case, kind, id="%s-%s" % (case.id, kind),
                 marks=[pytest.mark.memcheck] if (case.op, kind) in BODY_MEMCHECK else [])
    for case in FAULTS if case.where == "module" for kind in KINDS])
def test_module_body_fault(case, kind):
    check_body_fault(case, kind)


@pytest.mark.parametrize("previous, line", [
    pytest.param(previous, line, id=name,
                 marks=[pytest.mark.memcheck] if previous == "sys" else [])
    for (name, _), (previous, _), line in zip(
        BODY_STEPS[1:6], BODY_STEPS[:5], (MODULE_BODY.TIME, MODULE_BODY.SYS, MODULE_BODY.GLOB,
                                          MODULE_BODY.SERIAL, MODULE_BODY.DRIVER))
])
def test_module_body_without_import_function(previous, line):
    """A builtins module that loses __import__ after the import of `previous`: an
    ImportError at the next step, which needs it, and the process carries on."""
    check_body_without_import(previous, line)


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount") or MEMCHECK,
                    reason="only a debug interpreter counts every reference")
def test_leak_check_sees_a_reference_kept_to_an_unwatched_object():
    """The leak check itself, on a debug interpreter: a round that keeps one reference to
    an object outside the watched ones grows no memory, only the total of references."""
    incref = ctypes.pythonapi.Py_IncRef
    incref.argtypes = [ctypes.py_object]
    decref = ctypes.pythonapi.Py_DecRef
    decref.argtypes = [ctypes.py_object]
    kept = object()
    start = sys.getrefcount(kept)
    try:
        with pytest.raises(AssertionError, match="total references"):
            assert_no_leaks(lambda: incref(kept), lambda: [], rounds=4 * NOISE)
    finally:
        for _ in range(sys.getrefcount(kept) - start):
            decref(kept)
