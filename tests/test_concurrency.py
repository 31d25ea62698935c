"""Threads around serial_ports and send_sms: many callers at once, and the frame stack
that the fakes see from inside the calls.

Eight callers run at once and check that every caller gets its own answer and that every
thread's frame stack is left as it was found. (Posted exceptions and signals, which
arrive at the loop tick, are in test_loop_tick.py.)

Every outside module that the functions use is a fake bound into celltext.send_sms (the
`sms` fixture starts each test with stand-ins that reach no device), so no test reaches
a device. Nothing here asserts how long anything takes: loops are bounded by counts.
"""
import collections
import json
import sys
import threading
import time
import types

import pytest

from fakes import ANY, FakeDriver, PortError
from lines import SEND_SMS, SERIAL_PORTS
from support import CELLTEXT_FILE as SOURCE, run_python, tb_summary as entries

THREADS = 8
A, B = "/dev/fakeA", "/dev/fakeB"


class SendError(Exception):
    pass


def depth(frame):
    count = 0
    while frame is not None:
        count, frame = count + 1, frame.f_back
    return count


def celltext_frame(frame, name, line):
    code = frame.f_code
    return code.co_name == name and frame.f_lineno == line and code.co_filename.endswith(SOURCE)


# ---------------------------------------------------------------------------------------
# Eight callers at once


class Caller:
    """What one thread is doing: its own port names, the frame it calls from, and what
    its fakes saw. The fakes find it by threading.get_ident()."""

    def __init__(self, index):
        self.index = index
        self.frame = None
        self.problems = []
        self.closed = []
        self.output = []
        self.rounds = 0
        self.error = None
        self.dead = None  # the port whose modem does not answer

    def check_caller(self, frame, name, line):
        """The frame right below a fake must be the celltext frame at the step's line,
        and right below that the thread's own frame (or send_sms, when serial_ports runs
        inside it, and then the thread's frame)."""
        if not celltext_frame(frame, name, line):
            self.problems.append("fake called from %s:%d" % (frame.f_code.co_name, frame.f_lineno))
            return
        below = frame.f_back
        if below is not self.frame:
            if not (celltext_frame(below, "send_sms", SEND_SMS.PORTS) and below.f_back is self.frame):
                self.problems.append("%s below %s" % (below.f_code.co_name, name))


class World:
    def __init__(self):
        self.callers = {}
        self.last = None
        self.switches = 0  # probes that saw another thread's probe run since their own

    def probed(self, caller):
        if self.last is not None and self.last is not caller:
            self.switches += 1
        self.last = caller

    def me(self):
        return self.callers[threading.get_ident()]


KINDS = ["ok", "oserror", "ok", "porterror", "yield", "closefail", "ok", "ok"]


def candidates(caller, round_number, count):
    """Port names that only this thread and round use; the kind of each, at its end,
    tells the fakes how the port behaves."""
    shift = caller.index + round_number
    return ["/dev/ttyT%dr%dk%d-%s" % (caller.index, round_number, k,
                                      KINDS[(k + shift) % len(KINDS)])
            for k in range(count)]


def openable(names):
    return [name for name in names if name.rsplit("-", 1)[1] in ("ok", "yield")]


class Port:
    def __init__(self, world, name):
        self.world, self.name = world, name

    def close(self):
        caller = self.world.me()
        caller.check_caller(sys._getframe(1), "serial_ports", SERIAL_PORTS.CLOSE)
        if self.name.rsplit("-", 1)[1] == "closefail":
            raise PortError(self.name)
        caller.closed.append(self.name)


class SerialModule:
    SerialException = PortError

    def __init__(self, world):
        self.world = world

    def Serial(self, name):
        caller = self.world.me()
        self.world.probed(caller)
        caller.check_caller(sys._getframe(1), "serial_ports", SERIAL_PORTS.OPEN)
        if "/dev/ttyT%dr" % caller.index not in name:
            caller.problems.append("probed another thread's port %s" % name)
        kind = name.rsplit("-", 1)[1]
        if kind == "oserror":
            raise OSError(name)
        if kind == "porterror":
            raise PortError(name)
        if kind == "poison":
            raise ValueError(name)
        if kind == "yield":
            time.sleep(0)  # gives the lock up
        return Port(self.world, name)


class Glob:
    def __init__(self, world):
        self.world = world
        self.lists = {}

    def glob(self, pattern):
        caller = self.world.me()
        caller.check_caller(sys._getframe(1), "serial_ports", SERIAL_PORTS.GLOB_LINUX)
        return self.lists[threading.get_ident()]


class Sent:
    def __init__(self, status):
        self._status = status

    @property
    def status(self):
        return self._status


def make_modem_class(world):
    class Modem:
        def __init__(self, port, baudrate):
            self.caller = world.me()
            self.caller.check_caller(sys._getframe(1), "send_sms", SEND_SMS.MODEM)
            self.port, self.baudrate = port, baudrate

        def connect(self, pin):
            self.caller.check_caller(sys._getframe(1), "send_sms", SEND_SMS.CONNECT)
            if self.port == self.caller.dead:
                raise Exception("no answer on %s" % self.port)

        def waitForNetworkCoverage(self, seconds):
            self.caller.check_caller(sys._getframe(1), "send_sms", SEND_SMS.COVERAGE)
            if self.port.endswith("yield"):
                time.sleep(0)

        def sendSms(self, phone_number, text, waitForDeliveryReport, deliveryTimeout):
            self.caller.check_caller(sys._getframe(1), "send_sms", SEND_SMS.SEND)
            if text.endswith("refused"):
                raise SendError(text)
            return Sent("%s|%s|%s" % (self.port, phone_number, text))

        def close(self):
            # A modem whose connect failed is closed at once, at the failed step's line.
            line = SEND_SMS.CONNECT if self.port == self.caller.dead else SEND_SMS.CLOSE
            self.caller.check_caller(sys._getframe(1), "send_sms", line)
            self.caller.closed.append(self.port)

    return Modem


class ThreadOutput:
    """sys.stdout for all threads at once: each thread's text kept apart."""

    def __init__(self, world):
        self.world = world

    def write(self, text):
        self.world.me().output.append(text)
        return len(text)

    def flush(self):
        pass


ROUNDS = 400


def run_caller(sms, world, glob, index, ready):
    caller = Caller(index)
    world.callers[threading.get_ident()] = caller
    caller.frame = sys._getframe()
    stack_depth = depth(caller.frame)
    ready.wait()
    try:
        for number in range(ROUNDS):
            names = candidates(caller, number, 40 + index)
            poisoned = number % 9 == 4
            if poisoned:
                names.insert(17, "/dev/ttyT%dr%dk99-poison" % (index, number))
            glob.lists[threading.get_ident()] = names

            del caller.closed[:]
            try:
                result = sms.serial_ports()
            except ValueError as error:
                assert poisoned, error
                assert ("serial_ports", SERIAL_PORTS.OPEN, True) in entries(error)
                assert caller.closed == openable(names[:17])
            else:
                assert not poisoned
                assert result == openable(names)
                assert caller.closed == openable(names)
            assert sys._getframe() is caller.frame and depth(caller.frame) == stack_depth
            assert sys.exc_info() == (None, None, None)

            # send_sms over the real serial_ports: the first openable port is passed
            # over, the second answers.
            glob.lists[threading.get_ident()] = names = candidates(caller, number, 12)
            ports = openable(names)
            caller.dead = ports[0]
            refused = number % 5 == 2
            text = "round %d of %d%s" % (number, index, " refused" if refused else "")
            del caller.closed[:], caller.output[:]
            try:
                status = sms.send_sms("+%d" % index, text)
            except SendError as error:
                assert refused
                assert ("send_sms", SEND_SMS.SEND, True) in entries(error)
                status = None
            else:
                assert not refused
                assert status == "%s|+%d|%s" % (ports[1], index, text)
            # Every probed port closed once, then the modem that did not answer, then the
            # one used for sending.
            assert caller.closed == ports + [ports[0], ports[1]]
            lines = ["Gsm Device Found on Port: " + ports[1], "Sending message now."]
            lines += [] if refused else [status]
            assert "".join(caller.output) == "".join(line + "\n" for line in lines)
            assert sys._getframe() is caller.frame and depth(caller.frame) == stack_depth
            assert sys.exc_info() == (None, None, None)
            caller.rounds += 1
    except BaseException as error:  # handed to the main thread, which fails the test
        caller.error = error


def test_eight_threads_each_get_their_own_answers(sms, monkeypatch):
    world = World()
    glob = Glob(world)
    sms.sys = types.SimpleNamespace(platform="linux")
    sms.glob = glob
    sms.serial = SerialModule(world)
    sms.GsmModem = make_modem_class(world)
    monkeypatch.setattr(sys, "stdout", ThreadOutput(world))
    # Switch often, so that the threads interleave inside the probes.
    sys.setswitchinterval(1e-5)
    ready = threading.Event()
    threads = [threading.Thread(target=run_caller, args=(sms, world, glob, index, ready))
               for index in range(THREADS)]
    for thread in threads:
        thread.start()
    ready.set()
    for thread in threads:
        thread.join()
    monkeypatch.undo()
    callers = sorted(world.callers.values(), key=lambda c: c.index)
    assert [c.index for c in callers] == list(range(THREADS))
    for caller in callers:
        if caller.error is not None:
            raise caller.error
        assert caller.problems == []
        assert caller.rounds == ROUNDS
    # The callers did run at the same time.
    assert world.switches > 0


# ---------------------------------------------------------------------------------------
# The frame stack seen from inside the fakes


class Recorder:
    def __init__(self, caller):
        self.caller = caller
        self.seen = []

    def look(self, step):
        """Where the fake that is running was called from, and what lies below that."""
        frame = sys._getframe(2)
        below = frame.f_back
        if below is not self.caller and celltext_frame(below, "send_sms", SEND_SMS.PORTS):
            below = ("send_sms", SEND_SMS.PORTS, below.f_back is self.caller)
        else:
            below = below is self.caller
        self.seen.append((step, frame.f_code.co_name, frame.f_lineno,
                          frame.f_code.co_filename.endswith(SOURCE), below))


def bind_recording_fakes(sms, recorder, failing):
    class Port:
        def close(self):
            recorder.look("close port")

    class Serial:
        def __new__(cls, name):
            recorder.look("Serial")
            return Port()

    class Modem:
        def __init__(self, port, baudrate):
            recorder.look("GsmModem")

        def connect(self, pin):
            recorder.look("connect")

        def waitForNetworkCoverage(self, seconds):
            recorder.look("waitForNetworkCoverage")

        def sendSms(self, phone_number, text, **options):
            recorder.look("sendSms")
            if failing:
                raise SendError(text)
            return self

        @property
        def status(self):
            recorder.look("status")
            return 0

        def close(self):
            recorder.look("close modem")

    sms.sys = types.SimpleNamespace(platform="linux")
    sms.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA"])
    sms.serial = types.SimpleNamespace(Serial=Serial, SerialException=PortError)
    sms.GsmModem = Modem


NESTED = ("send_sms", SEND_SMS.PORTS, True)
SEEN_IN_SEND = [
    ("Serial", "serial_ports", SERIAL_PORTS.OPEN, True, NESTED),
    ("close port", "serial_ports", SERIAL_PORTS.CLOSE, True, NESTED),
    ("GsmModem", "send_sms", SEND_SMS.MODEM, True, True),
    ("connect", "send_sms", SEND_SMS.CONNECT, True, True),
    ("waitForNetworkCoverage", "send_sms", SEND_SMS.COVERAGE, True, True),
    ("sendSms", "send_sms", SEND_SMS.SEND, True, True),
]
SEEN_AFTER_SEND = [
    ("status", "send_sms", SEND_SMS.PRINT_STATUS, True, True),
    ("status", "send_sms", SEND_SMS.STATUS, True, True),
]
CLOSE_MODEM = [("close modem", "send_sms", SEND_SMS.CLOSE, True, True)]


@pytest.mark.parametrize("failing", [False, True], ids=["sent", "send fails"])
def test_fakes_see_the_celltext_frame_right_below_them(sms, failing, capsys):
    here = sys._getframe()
    back = here.f_back
    recorder = Recorder(here)
    bind_recording_fakes(sms, recorder, failing)

    assert sms.serial_ports() == ["/dev/ttyA"]
    assert recorder.seen == [(step, name, line, True, True)
                             for step, name, line, _, _ in SEEN_IN_SEND[:2]]
    assert sys._getframe() is here and sys._getframe(0).f_back is back

    del recorder.seen[:]
    try:
        status = sms.send_sms("+1", "text")
    except SendError:
        assert failing
        assert recorder.seen == SEEN_IN_SEND + CLOSE_MODEM
    else:
        assert not failing and status == 0
        assert recorder.seen == SEEN_IN_SEND + SEEN_AFTER_SEND + CLOSE_MODEM
    assert sys._getframe() is here and sys._getframe(0).f_back is back
    assert sys.exc_info() == (None, None, None)


def test_python_serial_ports_fake_sees_send_sms_below_it(sms, capsys):
    """send_sms calls whatever serial_ports is bound; a Python stand-in sees the send_sms
    frame at the line of its search loop as its caller, and the test's frame below that."""
    here = sys._getframe()
    seen = []

    def serial_ports():
        frame = sys._getframe(1)
        seen.append((frame.f_code.co_name, frame.f_lineno, frame.f_back is here))
        return []

    sms.serial_ports = serial_ports
    with pytest.raises(Exception, match="Gsm Device Not Found"):
        sms.send_sms("+1", "text")
    assert seen == [("send_sms", SEND_SMS.PORTS, True)]
    assert sys._getframe() is here


# ---------------------------------------------------------------------------------------
# The driver's coverage timers of waits in two threads at once


@pytest.mark.parametrize("other", ["send_sms", "driver"])
def test_a_wait_still_running_in_another_thread_keeps_its_timer(sms, capsys, other):
    # Two threads wait for coverage at once, each wait with the driver's timer as its
    # timeout: the other thread's is a second send_sms, or the program calling the driver
    # itself. The send whose wait ends first cancels its own wait's timer, never the one
    # that the other wait, still running, counts on to end.
    other_waits, release = threading.Event(), threading.Event()
    main = threading.current_thread()
    results = []

    def on_wait():
        if threading.current_thread() is main:
            worker.start()
            assert other_waits.wait(10)
        else:
            other_waits.set()
            assert release.wait(10)

    def run_other():
        if other == "send_sms":
            results.append(sms.send_sms("+2", "from the other thread"))
        else:
            results.append(driver.GsmModem(B).waitForNetworkCoverage(30))

    driver = FakeDriver(coverage_timer=True, on_wait=on_wait)
    # Each thread through a port of its own: sends through one port take turns.
    own_port, other_port = driver.serial_ports([A]), driver.serial_ports([B])
    sms.serial_ports = lambda: (own_port if threading.current_thread() is main else other_port)()
    sms.GsmModem = driver.GsmModem
    worker = threading.Thread(target=run_other)
    try:
        assert sms.send_sms("+1", "from the main thread") == 0
        own, others = driver.timers
        # Cancelling is setting `finished`, which the timer's thread then sees.
        assert own.finished.is_set() and not others.finished.is_set()
        release.set()
        worker.join(10)
        assert results == [0 if other == "send_sms" else 25]
        # A second send cancels its own wait's timer in turn; the program's wait does not.
        assert others.finished.is_set() == (other == "send_sms")
    finally:
        release.set()
        for timer in driver.timers:
            timer.cancel()


# One port, several threads: sends through the same port take turns, each holding the
# port's lock from making its modem until that modem is closed or let go.

WAIT = 10  # seconds before a thread that should have finished counts as stuck


class PortName(str):
    """A port name of a str subclass: the same port as the plain name."""


class PortUse:
    """Who is using which port, counted from a modem's making to its close."""

    def __init__(self):
        self.guard = threading.Lock()
        self.users = collections.Counter()
        self.peak = collections.Counter()
        self.sent = []

    def modem_class(self, hold=0.02):
        use = self

        class Modem:
            def __init__(self, port, baudrate):
                self.port = str.__str__(port)
                with use.guard:
                    use.users[self.port] += 1
                    use.peak[self.port] = max(use.peak[self.port], use.users[self.port])

            def connect(self, pin):
                time.sleep(hold)  # lets the other threads run

            def waitForNetworkCoverage(self, timeout):
                time.sleep(hold)

            def sendSms(self, number, text, **kwargs):
                use.sent.append((self.port, text))
                return types.SimpleNamespace(status=0)

            def close(self):
                with use.guard:
                    use.users[self.port] -= 1

        return Modem


def finished(target, *args):
    """Runs target(*args) on a thread of its own: its result or exception, or "stuck"
    when it has not returned within WAIT seconds (the thread is left to itself)."""
    outcome = ["stuck"]

    def run():
        try:
            outcome[0] = target(*args)
        except BaseException as error:  # noqa: B902 - outcomes here
            outcome[0] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(WAIT)
    return outcome[0]


def test_sends_through_one_port_take_turns(sms, capsys):
    # Three threads at once, the port named by equal strings of different objects and
    # classes: one modem at a time on it, and every message goes out.
    use = PortUse()
    sms.GsmModem = use.modem_class()
    names = [A, PortName(A), "".join(["/dev/", "fakeA"])]
    outcomes = []

    def send(index):
        sms.serial_ports = lambda: [names[index]]
        outcomes.append(sms.send_sms("+1", "message %d" % index))

    threads = [threading.Thread(target=send, args=(index,)) for index in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert outcomes == [0, 0, 0]
    assert sorted(use.sent) == [(A, "message 0"), (A, "message 1"), (A, "message 2")]
    assert use.peak == {A: 1}
    assert capsys.readouterr().out.count("Gsm Device Found on Port: /dev/fakeA") == 3


def test_a_busy_port_holds_up_no_other(sms, capsys):
    # A thread stuck on one port's modem keeps that port only: a send through another
    # port goes through meanwhile, and the stuck one finishes once let go.
    entered, go = threading.Event(), threading.Event()
    use = PortUse()
    base = use.modem_class(hold=0)

    class Modem(base):
        def connect(self, pin):
            if self.port == A:
                entered.set()
                go.wait(WAIT)

    sms.GsmModem = Modem
    sms.serial_ports = lambda: [A]
    stuck = threading.Thread(target=sms.send_sms, args=("+1", "through A"))
    stuck.start()
    assert entered.wait(WAIT)
    try:
        sms.serial_ports = lambda: [B]
        assert finished(sms.send_sms, "+1", "through B") == 0
        assert use.sent == [(B, "through B")]
    finally:
        go.set()
        stuck.join(WAIT)
    assert use.sent == [(B, "through B"), (A, "through A")]


def waiting_at(thread, line):
    """True once `thread` waits in send_sms at `line` (polled for up to WAIT seconds)."""
    for _ in range(WAIT * 100):
        frame = sys._current_frames().get(thread.ident)
        if frame is not None and frame.f_code.co_name == "send_sms" and frame.f_lineno == line:
            return True
        time.sleep(0.01)
    return False


@pytest.mark.parametrize("port", [A, PortName(A)], ids=["str", "str-subclass"])
def test_second_sender_waits_while_the_first_holds(sms, capsys, port):
    # The first thread is inside its modem's connect when the second reaches the port,
    # which already has its lock in the table: the second waits at the modem's line,
    # then sends once the first is done.
    entered, go = threading.Event(), threading.Event()
    use = PortUse()

    class Modem(use.modem_class(hold=0)):
        def connect(self, pin):
            if threading.current_thread() is first:
                entered.set()
                go.wait(WAIT)

    sms.GsmModem, sms.serial_ports = Modem, lambda: [port]
    first = threading.Thread(target=sms.send_sms, args=("+1", "first"))
    first.start()
    try:
        assert entered.wait(WAIT)
        second = threading.Thread(target=sms.send_sms, args=("+1", "second"))
        second.start()
        assert waiting_at(second, SEND_SMS.MODEM)
        assert use.sent == []
    finally:
        go.set()
        first.join(WAIT)
    second.join(WAIT)
    assert use.sent == [(A, "first"), (A, "second")]
    assert use.peak == {A: 1}


class Halt(BaseException):
    """Derives from BaseException only, like KeyboardInterrupt."""


EXIT_PATHS = [
    # id, FakeDriver arguments, what the first send ends with
    ("sent", {}, 0),
    ("send-fails", {"failures": {(ANY, "sendSms"): PortError}}, PortError),
    ("close-fails-after-sending", {"failures": {(ANY, "close"): OSError}}, OSError),
    ("status-interrupted", {"statuses": (KeyboardInterrupt,)}, KeyboardInterrupt),
    ("passed-over", {"failures": {(ANY, "connect"): PortError}}, Exception),
    ("connect-interrupted", {"failures": {(ANY, "connect"): KeyboardInterrupt}}, KeyboardInterrupt),
    ("wait-halts", {"failures": {(ANY, "waitForNetworkCoverage"): Halt}}, Halt),
    ("closing-failed-port-halts",
     {"failures": {(ANY, "connect"): PortError, (ANY, "close"): Halt}}, Halt),
    ("modem-not-made", {"failures": {(ANY, "GsmModem"): PortError}}, PortError),
    ("modem-tests-false", {"truth": False}, Exception),
    ("announcement-halts", {"failures": {(ANY, "__format__"): Halt}}, Halt),
]


@pytest.mark.parametrize("driver_arguments, ends_with", [c[1:] for c in EXIT_PATHS],
                         ids=[c[0] for c in EXIT_PATHS])
def test_port_is_free_again_after_every_way_out(sms, capsys, driver_arguments, ends_with):
    from fakes import Port

    driver = FakeDriver(**driver_arguments)
    port = Port(A, driver) if "__format__" in str(driver_arguments) else A
    sms.serial_ports, sms.GsmModem = driver.serial_ports([port]), driver.GsmModem
    try:
        outcome = sms.send_sms("+1", "first")
    except BaseException as error:  # noqa: B902 - outcomes here
        outcome = error
    if isinstance(ends_with, type):
        assert type(outcome) is ends_with
    else:
        assert outcome == ends_with
    # Another thread sends through the same port at once.
    driver.failing.armed.clear()  # a Port formats through its own driver
    after = FakeDriver()
    sms.serial_ports, sms.GsmModem = after.serial_ports([port]), after.GsmModem
    assert finished(sms.send_sms, "+1", "second") == 0
    assert [c.port for c in after.of("sendSms")] == [port]


def test_send_from_inside_the_driver_on_the_same_thread(sms, capsys):
    # The driver's connect sends again through the same port on the same thread: the
    # port's lock is re-entrant, so the inner send goes out first, then the outer one.
    driver = FakeDriver()
    inner = []

    class Reentrant(driver.GsmModem):
        def connect(self, pin):
            super().connect(pin)
            if not inner:
                inner.append("started")
                inner.append(sms.send_sms("+1", "inner"))

    sms.serial_ports, sms.GsmModem = driver.serial_ports([A]), Reentrant
    assert finished(sms.send_sms, "+1", "outer") == 0
    assert inner == ["started", 0]
    assert [call.args[1] for call in driver.of("sendSms")] == ["inner", "outer"]
    assert capsys.readouterr().out.splitlines() == [
        "Gsm Device Found on Port: " + A, "Sending message now.", "0"] * 2


class UnhashablePort:
    __hash__ = None

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return isinstance(other, UnhashablePort) and other.name == self.name

    def __format__(self, spec):
        return self.name


@pytest.mark.parametrize("port", [UnhashablePort(A), [A]], ids=["object", "list"])
def test_unhashable_port_is_sent_through_without_a_lock(sms, capsys, port):
    made = []

    class Modem(PortUse().modem_class(hold=0)):
        def __init__(self, port, baudrate):
            self.port = A
            made.append(port)

    sms.serial_ports, sms.GsmModem = (lambda: [port]), Modem
    assert finished(sms.send_sms, "+1", "text") == 0
    assert made[0] is port
    assert capsys.readouterr().out.splitlines()[0] == "Gsm Device Found on Port: " + format(port, "")


# A holder thread keeps /dev/fakeA: its modem's connect waits until `release` is set.
HOLDER = """
import json
import os
import signal
import sys
import threading
import time
import traceback
import types

import celltext.send_sms as sms

held, release = threading.Event(), threading.Event()


class Modem:
    def __init__(self, port, baudrate):
        self.port = port

    def connect(self, pin):
        if threading.current_thread().name == "holder":
            held.set()
            release.wait(60)

    def waitForNetworkCoverage(self, timeout):
        pass

    def sendSms(self, *args, **kwargs):
        return types.SimpleNamespace(status=0)

    def close(self):
        pass


sms.GsmModem = Modem
sms.serial_ports = lambda: ["/dev/fakeA"]
holder = threading.Thread(target=sms.send_sms, args=("+1", "held"), name="holder")
holder.start()
assert held.wait(10)
"""


def test_keyboard_interrupt_while_waiting_for_a_port():
    # The main thread waits for the port that the holder keeps; SIGINT from a third
    # thread interrupts the wait itself (the holder keeps the port until afterwards):
    # KeyboardInterrupt leaves send_sms at the modem's line, and the port works after.
    facts = json.loads(run_python(HOLDER + """
main = threading.main_thread()

def interrupt():
    # Once the main thread waits in send_sms at the modem's line.
    while True:
        frame = sys._current_frames().get(main.ident)
        if frame is not None and frame.f_code.co_name == "send_sms" and frame.f_lineno == 49:
            break
        time.sleep(0.01)
    time.sleep(0.05)
    signal.pthread_kill(main.ident, signal.SIGINT)

threading.Thread(target=interrupt).start()
try:
    sms.send_sms("+1", "waiting")
    outcome = "sent"
except KeyboardInterrupt as error:
    outcome = [type(error).__name__, traceback.extract_tb(error.__traceback__)[-1].lineno]
holder_done = not holder.is_alive()
release.set()
holder.join(10)
print(json.dumps({"outcome": outcome, "holder done first": holder_done,
                  "after": sms.send_sms("+1", "after")}))
""", timeout=60).stdout.splitlines()[-1])
    assert facts == {"outcome": ["KeyboardInterrupt", 49], "holder done first": False, "after": 0}


def test_child_process_sends_through_a_port_its_parent_holds():
    # Locks do not cross processes: a child made by fork while a thread of the parent
    # holds a port (a thread the child does not have) sends through that port at once.
    result = run_python(HOLDER + """
pid = os.fork()
if pid == 0:
    try:
        os._exit(10 + sms.send_sms("+1", "child"))
    except BaseException:
        os._exit(2)
deadline = time.monotonic() + 10
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done or time.monotonic() > deadline:
        break
    time.sleep(0.01)
if not done:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
release.set()
holder.join(10)
print(json.dumps({"child": os.WEXITSTATUS(status) if done else "stuck"}))
""", timeout=60)
    assert json.loads(result.stdout.splitlines()[-1]) == {"child": 10}
