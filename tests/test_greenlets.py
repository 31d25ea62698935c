"""Greenlets and gevent around send_sms: the notes of listings that greenlets of one thread
interleave, and ports that greenlets take turns on as threads do.

A greenlet switches in the middle of a send wherever a program's serial_ports, or the
driver, waits cooperatively. Each in-process case runs in a thread of its own, whose gevent
hub goes with it, so that no hub is left on the thread that runs the other tests; cases
that monkey-patch, or that need a fresh interpreter, run in a subprocess. Nothing here
reaches a modem's device: every outside module is a fake, and a port that another process
holds is a pseudo-terminal.
"""
import json
import os
import subprocess
import sys
import threading
import types

import pytest

from lines import SEND_SMS
from support import run_python

greenlet = pytest.importorskip("greenlet")

if "asan" in os.environ.get("LD_PRELOAD", ""):
    # AddressSanitizer knows nothing of greenlet's stacks: greenlet switches by copying
    # slices of the thread's stack away and back, which leaves the sanitizer's record of
    # the instrumented frames there (their poisoned red zones, the frames it takes as
    # returned) describing another greenlet's frames, and it reports errors that are not
    # there. These cases run in every other build.
    pytest.skip("greenlet's stack switching under AddressSanitizer", allow_module_level=True)

A, B = "/dev/fakeA", "/dev/fakeB"
WAIT = 20  # seconds before a case that should have finished counts as stuck


def in_own_thread(run):
    """run() on a new thread, whose gevent hub (if it made one) is destroyed after: its
    result, or the exception it raised, or "stuck" after WAIT seconds."""
    outcome = ["stuck"]

    def main():
        try:
            outcome[0] = run()
        except BaseException as error:  # noqa: B902 - outcomes here
            outcome[0] = error
        finally:
            hub_local = sys.modules.get("gevent._hub_local")
            hub = hub_local.get_hub_if_exists() if hub_local else None
            if hub is not None:
                hub.destroy(destroy_loop=True)

    thread = threading.Thread(target=main, daemon=True)
    thread.start()
    thread.join(WAIT)
    return outcome[0]


# ---------------------------------------------------------------------------------------
# Notes: listings of two greenlets that end in another order than they began


NOTES_PROGRAM = """
import json
import sys
import time

MODE = sys.argv[1]
if MODE == "gevent-monkey":
    from gevent import monkey
    monkey.patch_all()

import celltext.send_sms as sms
from fakes import FakeGlob, PortError, bind_safe_defaults, make_serial

bind_safe_defaults(sms)
own = sms.serial_ports
sms.glob = FakeGlob(["/dev/ttyQ"])
sms.serial = make_serial(open_errors={"/dev/ttyQ": PortError("busy")})
order, notes = [], {}

if MODE == "greenlet":
    import greenlet

    main = greenlet.getcurrent()
    names = {}

    def name():
        return names[greenlet.getcurrent()]

    def wait():
        main.switch()

    def run_both(send):
        a, b = greenlet.greenlet(send), greenlet.greenlet(send)
        names.update({a: "A", b: "B"})
        a.switch()
        b.switch()  # both inside their listings now
        a.switch()  # A's ends first
        b.switch()
else:
    import gevent

    def name():
        return gevent.getcurrent().name

    def wait():
        pause = 0.01 if name() == "A" else 0.08
        if MODE == "gevent-monkey":
            time.sleep(pause)  # gevent's, patched in
        else:
            gevent.sleep(pause)

    def run_both(send):
        both = [gevent.Greenlet(send), gevent.Greenlet(send)]
        both[0].name, both[1].name = "A", "B"
        for one in both:
            one.start()
        gevent.joinall(both)


def ports():
    # The program's own choice of ports: it waits for its inventory, then searches.
    order.append("begin " + name())
    wait()
    order.append("end " + name())
    return own()


def send():
    try:
        sms.send_sms("+1", "x")
    except Exception as error:
        notes[name()] = getattr(error, "__notes__", None)


sms.serial_ports = ports
run_both(send)
# celltext's own serial_ports, called as any program may: it must write into nothing
# that belongs to the program.
keep = [[None] * 4 for _ in range(500)]
calls = []
for _ in range(50):
    try:
        calls.append(own())
    except BaseException as error:
        calls.append(repr(error))
        break
print(json.dumps({"order": order, "notes": notes, "calls": calls[-1], "count": len(calls),
                  "kept": all(item is None for row in keep for item in row)}), flush=True)
"""

NOTES_MODES = [
    pytest.param("greenlet", id="greenlet"),
    pytest.param("gevent", id="gevent"),
    pytest.param("gevent-monkey", id="gevent-monkey"),
]


@pytest.mark.parametrize("mode", NOTES_MODES)
def test_listings_that_end_out_of_order_keep_their_own_notes(mode):
    # A begins, B begins, A ends, B ends: each send's notes are its own search's, and
    # afterwards celltext's serial_ports() collects for no one and touches nothing else.
    if mode.startswith("gevent"):
        pytest.importorskip("gevent")
    result = run_python(NOTES_PROGRAM, args=(mode,), timeout=60)
    facts = json.loads(result.stdout.splitlines()[-1])
    own_search = ["/dev/ttyQ: opening the port: PortError: busy",
                  "no serial port found: searched /dev/tty[A-Za-z]*, probed 1 candidate"]
    assert facts == {"order": ["begin A", "begin B", "end A", "end B"],
                     "notes": {"A": own_search, "B": own_search},
                     "calls": [], "count": 50, "kept": True}
    assert result.returncode == 0, result.stderr


# ---------------------------------------------------------------------------------------
# Port locks: greenlets take turns


class PortUse:
    """Who is using which port, counted from a modem's making to its close; each step of
    the modem waits through `pause`, which lets other greenlets run."""

    def __init__(self, pause):
        self.users, self.peak, self.sent = {}, {}, []
        self.pause = pause

    def modem_class(self):
        use = self

        class Modem:
            def __init__(self, port, baudrate):
                self.port = port
                use.users[port] = use.users.get(port, 0) + 1
                use.peak[port] = max(use.peak.get(port, 0), use.users[port])

            def connect(self, pin):
                use.pause()

            def waitForNetworkCoverage(self, timeout):
                use.pause()

            def sendSms(self, number, text, **kwargs):
                use.sent.append((self.port, text))
                return types.SimpleNamespace(status=0)

            def close(self):
                use.users[self.port] -= 1

        return Modem


@pytest.fixture
def gevent():
    return pytest.importorskip("gevent")


def send_through(sms, port, text):
    """send_sms through `port` alone; the port list is read as the greenlet calls it."""
    sms.serial_ports = lambda: [port]
    return sms.send_sms("+1", text)


def test_greenlets_take_turns_on_a_port(sms, capsys, gevent):
    # Three greenlets on one port and one on another, each modem step a gevent sleep:
    # one modem at a time on each port, and every message goes out.
    use = PortUse(lambda: gevent.sleep(0.005))
    sms.GsmModem = use.modem_class()

    def run():
        jobs = [gevent.spawn(send_through, sms, port, text)
                for port, text in [(A, "a1"), (A, "a2"), (B, "b"), (A, "a3")]]
        gevent.joinall(jobs, raise_error=True)
        return [job.value for job in jobs]

    assert in_own_thread(run) == [0, 0, 0, 0]
    assert use.peak == {A: 1, B: 1}
    assert sorted(use.sent) == [(A, "a1"), (A, "a2"), (A, "a3"), (B, "b")]


def holder_and_waiter(sms, gevent, waiter_body):
    """A holder greenlet keeps port A (its connect waits for `go`); `waiter_body(holder)`
    runs meanwhile in the thread's main greenlet; then the holder goes on."""
    from gevent.event import Event

    go, entered = Event(), Event()

    class Modem(PortUse(lambda: None).modem_class()):
        def connect(self, pin):
            if gevent.getcurrent() is holder:
                entered.set()
                go.wait()

    sms.GsmModem = Modem
    holder = None

    def run():
        nonlocal holder
        holder = gevent.spawn(send_through, sms, A, "held")
        entered.wait()
        try:
            return waiter_body(holder, go)
        finally:
            go.set()
            holder.join()

    return in_own_thread(run)


def test_a_waiting_greenlet_lets_the_others_run(sms, capsys, gevent):
    # The waiter waits for A in the hub: the thread's other greenlets (a ticker, the
    # holder) go on meanwhile, and the waiter sends once the holder is done.
    ticks = []

    def body(holder, go):
        waiter = gevent.spawn(send_through, sms, A, "waited")
        ticker = gevent.spawn(lambda: [ticks.append(gevent.sleep(0.005)) for _ in range(10)])
        ticker.join()
        seen = (waiter.ready(), len(ticks))
        go.set()
        waiter.join()
        return seen, waiter.value, holder.get()

    outcome = holder_and_waiter(sms, gevent, body)
    assert outcome == ((False, 10), 0, 0)


def test_a_send_from_inside_the_driver_on_the_same_greenlet(sms, capsys, gevent):
    # Re-entrant as on a thread: connect sends again through the port, on the greenlet
    # that holds it; the inner send goes out first.
    inner = []
    use = PortUse(lambda: gevent.sleep(0))

    class Reentrant(use.modem_class()):
        def connect(self, pin):
            if not inner:
                inner.append("started")
                inner.append(sms.send_sms("+1", "inner"))

    sms.GsmModem, sms.serial_ports = Reentrant, lambda: [A]
    assert in_own_thread(lambda: gevent.spawn(sms.send_sms, "+1", "outer").get()) == 0
    assert inner == ["started", 0]
    assert use.sent == [(A, "inner"), (A, "outer")]


@pytest.mark.parametrize("killed", ["waiter", "holder"])
def test_a_killed_greenlet_leaves_the_port_free(sms, capsys, gevent, killed):
    # GreenletExit, raised in a greenlet waiting for the port or in the one holding it,
    # ends its send; the port is free for the next sender.
    def body(holder, go):
        waiter = gevent.spawn(send_through, sms, A, "waited")
        gevent.sleep(0.02)
        victim = waiter if killed == "waiter" else holder
        victim.kill()
        go.set()
        waiter.join()
        holder.join()
        after = gevent.spawn(send_through, sms, A, "after")
        after.join(WAIT / 2)
        return [type(job.value).__name__ if job.successful() else type(job.exception).__name__
                for job in (holder, waiter, after)]

    outcome = holder_and_waiter(sms, gevent, body)
    expected = {"waiter": ["int", "GreenletExit", "int"],
                "holder": ["GreenletExit", "int", "int"]}[killed]
    assert outcome == expected


def test_a_greenlet_waits_in_the_hub_for_another_thread(sms, capsys, gevent):
    # The port is held by a plain thread: the greenlet that waits for it leaves the
    # hub running (the ticker ticks), and sends once the thread lets the port go.
    entered, go = threading.Event(), threading.Event()
    ticks = []

    class Modem(PortUse(lambda: None).modem_class()):
        def connect(self, pin):
            if threading.current_thread() is other:
                entered.set()
                go.wait(WAIT)

    sms.GsmModem, sms.serial_ports = Modem, lambda: [A]
    other = threading.Thread(target=sms.send_sms, args=("+1", "thread"))
    other.start()
    assert entered.wait(WAIT)

    def run():
        waiter = gevent.spawn(sms.send_sms, "+1", "greenlet")
        ticker = gevent.spawn(lambda: [ticks.append(gevent.sleep(0.005)) for _ in range(10)])
        ticker.join()
        seen = waiter.ready()
        go.set()
        return seen, waiter.get()

    try:
        assert in_own_thread(run) == (False, 0)
    finally:
        go.set()
        other.join(WAIT)
    assert len(ticks) == 10


# Another process holds the device: it takes the flock on a pseudo-terminal and lets go
# when its stdin closes, or by itself after the given seconds.
PROCESS_HOLDER = """
import fcntl, os, select, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
select.select([sys.stdin], [], [], float(sys.argv[2]))
"""


def start_holder(port, seconds):
    holder = subprocess.Popen([sys.executable, "-c", PROCESS_HOLDER, port, str(seconds)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
    assert holder.stdout.readline() == "held\n"
    return holder


def let_go(holder):
    holder.stdin.close()
    holder.wait(WAIT)
    holder.stdout.close()


@pytest.fixture
def pty_port():
    """A pseudo-terminal's path: a real device for the lock, which no modem serves."""
    master, slave = os.openpty()
    try:
        yield os.ttyname(slave)
    finally:
        os.close(master)
        os.close(slave)


def test_a_greenlet_waits_in_the_hub_for_another_process(sms, capsys, gevent, pty_port):
    # Another process holds the device: the greenlet that waits for it leaves the hub
    # running (the ticker ticks), and sends once the process lets go. Blocking the thread
    # instead, it sent only after the holder gave up by itself, and the ticks came after.
    ticks = []
    sms.GsmModem, sms.serial_ports = PortUse(lambda: None).modem_class(), lambda: [pty_port]
    holder = start_holder(pty_port, 10)

    def run():
        waiter = gevent.spawn(sms.send_sms, "+1", "greenlet")
        ticker = gevent.spawn(lambda: [ticks.append(gevent.sleep(0.005)) for _ in range(10)])
        ticker.join()
        seen = waiter.ready()
        let_go(holder)
        return seen, waiter.get(timeout=WAIT / 2)

    try:
        assert in_own_thread(run) == (False, 0)
    finally:
        if holder.poll() is None:
            holder.kill()
        let_go(holder)
    assert len(ticks) == 10


def test_bare_greenlets_without_a_hub_are_refused_rather_than_deadlocked(sms, capsys):
    # Without gevent's hub nothing could run the holder while the waiter blocked the
    # thread: the waiter's send fails at once, and the holder then finishes.
    main = []

    class Modem(PortUse(lambda: None).modem_class()):
        def connect(self, pin):
            if greenlet.getcurrent() is holder:
                main[0].switch()  # back to the thread's main greenlet, holding A

    sms.GsmModem, sms.serial_ports = Modem, lambda: [A]
    holder = None

    def run():
        nonlocal holder
        main.append(greenlet.getcurrent())
        holder = greenlet.greenlet(lambda: sms.send_sms("+1", "held"))
        holder.switch()
        waiter = greenlet.greenlet(lambda: sms.send_sms("+1", "waited"))
        try:
            waiter.switch()
            refused = None
        except RuntimeError as error:
            refused = str(error)
        return refused, holder.switch()

    refused, held = in_own_thread(run)
    assert refused == ("port '/dev/fakeA' is held by another greenlet of this thread, which "
                       "cannot run while this one waits for it without gevent's hub")
    assert held == 0


MONKEY_PATCHED = """
from gevent import monkey
monkey.patch_all()

import json
import threading
import time
import types

import gevent
import celltext.send_sms as sms

users, peak, sent = [0], [0], []


class Modem:
    def __init__(self, port, baudrate):
        users[0] += 1
        peak[0] = max(peak[0], users[0])

    def connect(self, pin):
        time.sleep(0.01)  # gevent's sleep, patched in

    def waitForNetworkCoverage(self, timeout):
        time.sleep(0.01)

    def sendSms(self, number, text, **kwargs):
        sent.append(text)
        return types.SimpleNamespace(status=0)

    def close(self):
        users[0] -= 1


sms.GsmModem = Modem
sms.serial_ports = lambda: ["/dev/fakeA"]
# Greenlets, and threads that monkey-patching made greenlets, all on one port.
jobs = [gevent.spawn(sms.send_sms, "+1", "greenlet %d" % n) for n in range(3)]
threads = [threading.Thread(target=sms.send_sms, args=("+1", "thread %d" % n)) for n in range(2)]
for thread in threads:
    thread.start()
gevent.joinall(jobs, raise_error=True)
for thread in threads:
    thread.join()
print(json.dumps({"peak": peak[0], "sent": sorted(sent)}), flush=True)
"""


def test_monkey_patched_senders_take_turns(gevent):
    result = run_python(MONKEY_PATCHED, timeout=60)
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "peak": 1, "sent": ["greenlet 0", "greenlet 1", "greenlet 2", "thread 0", "thread 1"]}
    assert result.returncode == 0, result.stderr


CTRL_C_WHILE_WAITING = """
import json
import os
import signal
import traceback
import types

import gevent
from gevent.event import Event
import celltext.send_sms as sms

entered, go = Event(), Event()


class Modem:
    def __init__(self, port, baudrate):
        pass

    def connect(self, pin):
        if gevent.getcurrent() is holder:
            entered.set()
            go.wait()

    def waitForNetworkCoverage(self, timeout):
        pass

    def sendSms(self, *args, **kwargs):
        return types.SimpleNamespace(status=0)

    def close(self):
        pass


def interrupt():
    entered.wait()
    gevent.sleep(0.1)  # the main greenlet waits for the port by now
    os.kill(os.getpid(), signal.SIGINT)


sms.GsmModem = Modem
sms.serial_ports = lambda: ["/dev/fakeA"]
holder = gevent.spawn(sms.send_sms, "+1", "held")
gevent.spawn(interrupt)
entered.wait()
try:
    sms.send_sms("+1", "waiting")
    outcome = "sent"
except KeyboardInterrupt as error:
    outcome = [type(error).__name__, [entry.lineno for entry in traceback.extract_tb(error.__traceback__)
                                      if entry.name == "send_sms"]]
holder_done = holder.ready()
go.set()
print(json.dumps({"outcome": outcome, "holder done first": holder_done,
                  "holder": holder.get(), "after": sms.send_sms("+1", "after")}), flush=True)
"""


def test_ctrl_c_reaches_a_greenlet_waiting_for_a_port(gevent):
    # The main greenlet waits in the hub for the port that a spawned greenlet holds;
    # SIGINT raises KeyboardInterrupt there at once (at the modem's line), the holder
    # keeps the port until it is done, and the port works after.
    result = run_python(CTRL_C_WHILE_WAITING, timeout=60)
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "outcome": ["KeyboardInterrupt", [SEND_SMS.MODEM]], "holder done first": False, "holder": 0,
        "after": 0}
    assert result.returncode == 0, result.stderr


CTRL_C_WHILE_ANOTHER_PROCESS_HOLDS = """
import json
import os
import signal
import subprocess
import sys
import time
import traceback
import types

import gevent
import celltext.send_sms as sms


class Modem:
    def __init__(self, port, baudrate):
        pass

    def connect(self, pin):
        pass

    def waitForNetworkCoverage(self, timeout):
        pass

    def sendSms(self, *args, **kwargs):
        return types.SimpleNamespace(status=0)

    def close(self):
        pass


def interrupt():
    gevent.sleep(0.1)  # the main greenlet waits for the port by now
    os.kill(os.getpid(), signal.SIGINT)


master, slave = os.openpty()
port = os.ttyname(slave)
sms.GsmModem = Modem
sms.serial_ports = lambda: [port]
# The holder's program comes as the argument; it lets go when its stdin closes.
holder = subprocess.Popen([sys.executable, "-c", sys.argv[1], port, "10"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
assert holder.stdout.readline() == "held\\n"
gevent.spawn(interrupt)
started = time.monotonic()
try:
    sms.send_sms("+1", "waiting")
    outcome = "sent"
except KeyboardInterrupt as error:
    outcome = [type(error).__name__, [entry.lineno for entry in traceback.extract_tb(error.__traceback__)
                                      if entry.name == "send_sms"]]
waited = time.monotonic() - started
holder_there = holder.poll() is None
holder.communicate("", timeout=20)
print(json.dumps({"outcome": outcome, "prompt": waited < 5, "holder there": holder_there,
                  "after": sms.send_sms("+1", "after")}), flush=True)
"""


def test_ctrl_c_reaches_a_greenlet_waiting_for_another_process(gevent):
    # The main greenlet waits in the hub for the device that another process holds; a
    # greenlet's SIGINT raises KeyboardInterrupt there at once, at the modem's line, and
    # the port works once the holder lets go.
    result = run_python(CTRL_C_WHILE_ANOTHER_PROCESS_HOLDS, args=(PROCESS_HOLDER,), timeout=60)
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "outcome": ["KeyboardInterrupt", [SEND_SMS.MODEM]], "prompt": True, "holder there": True,
        "after": 0}
    assert result.returncode == 0, result.stderr


HOLDER_OUTLIVES_ITS_THREAD = """
import gc
import json
import threading
import types

import greenlet
import celltext.send_sms as sms

suspended = []


class Modem:
    def __init__(self, port, baudrate):
        pass

    def connect(self, pin):
        if threading.current_thread().name == "holder":
            suspended[0].parent.switch()  # leaves the send suspended, holding the port

    def waitForNetworkCoverage(self, timeout):
        pass

    def sendSms(self, *args, **kwargs):
        return types.SimpleNamespace(status=0)

    def close(self):
        pass


sms.GsmModem = Modem
sms.serial_ports = lambda: ["/dev/fakeA"]


def holder_thread():
    suspended.append(greenlet.greenlet(lambda: sms.send_sms("+1", "held")))
    suspended[0].switch()


thread = threading.Thread(target=holder_thread, name="holder")
thread.start()
thread.join()
# The thread has ended with its greenlet inside send_sms; freeing the greenlet lets the
# port go.
del suspended[:]
gc.collect()
outcome = []
sender = threading.Thread(target=lambda: outcome.append(sms.send_sms("+1", "after")), daemon=True)
sender.start()
sender.join(10)
print(json.dumps({"after": outcome}), flush=True)
"""


def test_port_of_a_greenlet_that_outlived_its_thread_is_let_go():
    result = run_python(HOLDER_OUTLIVES_ITS_THREAD, timeout=60)
    assert json.loads(result.stdout.splitlines()[-1]) == {"after": [0]}
    assert result.returncode == 0, result.stderr
