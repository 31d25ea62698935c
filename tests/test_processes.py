"""A modem in use is left alone: sends from several processes take turns on its device,
the port search does not open a port that a send holds, other programs' lock files are
honoured, a PIN that a modem refused is not given to it again, and each note names the
step that failed.

The processes are real (fresh interpreters sending with the real driver and pyserial to a
simulated modem on a pseudo-terminal); where no second process is needed, fakes of the
driver stand on a pseudo-terminal of the test's own, so that the lock has a real device.
"""
import errno
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time

import pytest

import celltext.send_sms as sms

from lines import SEND_SMS
from support import ROOT, TESTS

NUMBER = "+15551234567"
MODEM_LINE = SEND_SMS.MODEM


@pytest.fixture(autouse=True)
def module_globals():
    saved = {name: getattr(sms, name) for name in ("glob", "PIN", "serial_ports", "GsmModem", "serial")}
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(sms, name, value)


@pytest.fixture
def lock_directory(tmp_path, monkeypatch):
    """The directory in which celltext looks for other programs' lock files: the private
    test hook, sys._xoptions["celltext_lock_directory"]."""
    folder = tmp_path / "lock"
    folder.mkdir()
    monkeypatch.setitem(sys._xoptions, "celltext_lock_directory", str(folder))
    return folder


@pytest.fixture
def pty_port():
    """A pseudo-terminal's path: a character device that no modem serves."""
    master, slave = os.openpty()
    try:
        yield os.ttyname(slave)
    finally:
        os.close(master)
        os.close(slave)


def environment():
    env = dict(os.environ)
    env.pop("CELLTEXT_SEARCH_PATH", None)
    inherited = env.get("PYTHONPATH")
    env["PYTHONPATH"] = os.pathsep.join([TESTS, ROOT] + ([inherited] if inherited else []))
    return env


def start_python(code, *args, **kwargs):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)] + [str(a) for a in args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            env=environment(), cwd=TESTS, **kwargs)


def stop(process):
    """Kills the process if it still runs, and closes its pipes."""
    if process.poll() is None:
        process.kill()
    process.wait(10)
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream is not None:
            stream.close()


def finish(process, timeout=90):
    out, err = process.communicate(timeout=timeout)
    assert process.returncode == 0, "exit %d\n--- stdout\n%s\n--- stderr\n%s" % (process.returncode, out, err)
    return out


# A sender: waits until the given time, then sends one message through the port with the
# real driver, and reports the status and when it had the modem (from connecting to closed).
SENDER = """
import json, sys, time
import celltext.send_sms as sms
from gsmmodem.modem import GsmModem

port, text, start_at = sys.argv[1], sys.argv[2], float(sys.argv[3])
held = []

class TimedModem(GsmModem):
    def connect(self, *args, **kwargs):
        held.append(time.monotonic())
        return super().connect(*args, **kwargs)
    def close(self):
        try:
            return super().close()
        finally:
            held.append(time.monotonic())

sms.GsmModem = TimedModem
sms.serial_ports = lambda: [port]
time.sleep(max(0.0, start_at - time.time()))
status = sms.send_sms("+15551234567", text)
print(json.dumps({"status": status, "held": held}))
"""


@pytest.mark.parametrize("senders", [2, 3])
def test_processes_sending_at_once_take_turns(make_sim, senders):
    # Without the lock they wrote into each other's conversation and all failed.
    sim = make_sim()
    start_at = time.time() + 2.0
    texts = ["message %d" % n for n in range(senders)]
    processes = [start_python(SENDER, sim.port, text, start_at) for text in texts]
    reports = [json.loads(finish(p).splitlines()[-1]) for p in processes]
    assert [r["status"] for r in reports] == [0] * senders
    # One at a time: no process had the modem while another had it.
    spans = sorted(tuple(r["held"]) for r in reports)
    assert all(len(span) == 2 for span in spans)
    assert all(earlier[1] <= later[0] for earlier, later in zip(spans, spans[1:]))
    assert sorted(m.text for m in sim.wait_for_messages(senders, timeout=30)) == texts
    assert sim.errors == []


HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""

# A celltext send that stops, holding the port, as soon as its modem is made: the test
# kills it there.
STUCK_SENDER = """
import sys, time
import celltext.send_sms as sms

class Stuck:
    def __init__(self, port, baudrate):
        print("holding", flush=True)
        time.sleep(120)

sms.GsmModem = Stuck
sms.serial_ports = lambda: [sys.argv[1]]
sms.send_sms("+1", "never")
"""


def test_a_killed_holder_does_not_block_the_next(make_sim, capsys):
    sim = make_sim()
    stuck = start_python(STUCK_SENDER, sim.port)
    try:
        assert stuck.stdout.readline() == "holding\n"
        # It holds the port: a probe leaves the port alone, and lists it.
        before = line_settings(sim.port)
        sms.glob = OnlyThese([sim.port])
        assert OWN_SERIAL_PORTS() == [sim.port]
        assert line_settings(sim.port) == before
    finally:
        stop(stuck)
    # The kernel let its lock go with it.
    sms.serial_ports = lambda: [sim.port]
    started = time.monotonic()
    assert sms.send_sms(NUMBER, "after the crash") == 0
    assert time.monotonic() - started < 15
    assert [m.text for m in sim.wait_for_messages(1)] == ["after the crash"]


class OnlyThese:
    """Stands in for the glob module: every pattern finds the given paths."""

    def __init__(self, paths):
        self.paths = list(paths)

    def glob(self, pattern):
        return list(self.paths)


def line_settings(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


# A sender that stops once its modem has connected, until the test lets it go on.
PAUSED_SENDER = """
import sys
import celltext.send_sms as sms
from gsmmodem.modem import GsmModem

class PausedModem(GsmModem):
    def waitForNetworkCoverage(self, *args):
        print("connected", flush=True)
        sys.stdin.readline()
        return super().waitForNetworkCoverage(*args)

sms.GsmModem = PausedModem
sms.serial_ports = lambda: [sys.argv[1]]
print(sms.send_sms("+15551234567", "undisturbed"))
"""


def test_probe_leaves_another_process_send_alone(make_sim):
    # The probe used to open every candidate with pyserial, which set the line of a modem
    # in use to 9600 baud under the send.
    sim = make_sim()
    sender = start_python(PAUSED_SENDER, sim.port, stdin=subprocess.PIPE)
    try:
        assert sender.stdout.readline() == "connected\n"
        during = line_settings(sim.port)
        sms.glob = OnlyThese([sim.port])
        assert OWN_SERIAL_PORTS() == [sim.port]  # present, without being opened
        assert line_settings(sim.port) == during
        sender.stdin.write("\n")
        sender.stdin.flush()
        assert finish(sender).splitlines()[-1] == "0"
    finally:
        stop(sender)
    assert [m.text for m in sim.wait_for_messages(1)] == ["undisturbed"]
    assert sim.errors == []


def test_probe_leaves_this_process_send_alone(make_sim):
    # The same for a send on another thread of this process.
    sim = make_sim()
    connected, go_on = threading.Event(), threading.Event()
    real = sms.GsmModem

    class PausedModem(real):
        def waitForNetworkCoverage(self, *args):
            connected.set()
            go_on.wait(30)
            return super().waitForNetworkCoverage(*args)

    sms.GsmModem = PausedModem
    sms.serial_ports = lambda: [sim.port]
    results = []
    sender = threading.Thread(target=lambda: results.append(sms.send_sms(NUMBER, "from a thread")))
    sender.start()
    try:
        assert connected.wait(30)
        during = line_settings(sim.port)
        sms.glob = OnlyThese([sim.port])
        assert OWN_SERIAL_PORTS() == [sim.port]
        assert line_settings(sim.port) == during
    finally:
        go_on.set()
        sender.join(60)
    assert results == [0]
    assert [m.text for m in sim.wait_for_messages(1)] == ["from a thread"]


# celltext's own search, whatever a test binds to the module global.
OWN_SERIAL_PORTS = sms.serial_ports


# Other programs' lock files ------------------------------------------------------------

def lock_file_name(port):
    """The lock file name for a device path under /dev: LCK.. and the rest, "/" as "_"."""
    return "LCK.." + os.path.realpath(port)[len("/dev/"):].replace("/", "_")


def dead_pid():
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


LOCK_FILE_CASES = [
    # id, what the file holds (made from a live pid), whether the port is someone else's
    ("text-live", lambda live: "%10d\n" % live, True),
    ("binary-live", lambda live: struct.pack("i", live), True),
    ("text-stale", lambda live: "%10d\n" % dead_pid(), False),
    ("this-process", lambda live: "%10d\n" % os.getpid(), False),
    ("garbage", lambda live: "not a pid\n", False),
]


@pytest.mark.parametrize("content, taken", [c[1:] for c in LOCK_FILE_CASES],
                         ids=[c[0] for c in LOCK_FILE_CASES])
def test_lock_files_of_other_programs(make_sim, capsys, lock_directory, content, taken):
    sim = make_sim()
    other = subprocess.Popen(["sleep", "60"])
    try:
        data = content(other.pid)
        path = lock_directory / lock_file_name(sim.port)
        (path.write_bytes if isinstance(data, bytes) else path.write_text)(data)
        before = line_settings(sim.port)
        sms.glob = OnlyThese([sim.port])
        # Listed either way: a locked port evidently exists, and send_sms says whose it is.
        assert OWN_SERIAL_PORTS() == [sim.port]
        sms.serial_ports = lambda: [sim.port]
        if taken:
            assert line_settings(sim.port) == before
            with pytest.raises(Exception) as caught:
                sms.send_sms(NUMBER, "locked")
            assert caught.value.args == ("Gsm Device Not Found",)
            assert caught.value.__notes__ == [
                "%s: waiting for the port: in use by process %d (lock file %s)" % (sim.port, other.pid, path)]
            # Never opened: the modem heard nothing, and its line is as it was.
            assert sim.commands == []
            assert line_settings(sim.port) == before
            assert capsys.readouterr().out == ""
        else:
            assert sms.send_sms(NUMBER, "stale lock") == 0
            assert [m.text for m in sim.wait_for_messages(1)] == ["stale lock"]
    finally:
        other.kill()
        other.wait()
    assert os.listdir(str(lock_directory)) == [path.name]  # celltext made no file of its own


def test_lock_file_of_a_link_name(make_sim, lock_directory, tmp_path):
    # A program that opened the modem by a link's name locks that name.
    sim = make_sim()
    link = tmp_path / "usb-Maker_Modem-if00"
    link.symlink_to(sim.port)
    (lock_directory / ("LCK.." + link.name)).write_text("%10d\n" % os.getppid())
    sms.serial_ports = lambda: [str(link)]
    with pytest.raises(Exception) as caught:
        sms.send_sms(NUMBER, "locked")
    assert caught.value.__notes__ == ["%s: waiting for the port: in use by process %d (lock file %s)"
                                      % (link, os.getppid(), lock_directory / ("LCK.." + link.name))]
    assert sim.commands == []


# A wrong PIN --------------------------------------------------------------------------

def test_a_wrong_pin_is_given_once(make_sim, capsys):
    sim = make_sim("pin_required", pin="1234")
    sms.serial_ports = lambda: [sim.port]
    sms.PIN = "0000"
    notes = []
    for attempt in range(3):
        with pytest.raises(Exception) as caught:
            sms.send_sms(NUMBER, "wrong PIN")
        notes.append(caught.value.__notes__)
    assert sim.pins_received == 1
    assert notes[0] == [sim.port + ": connecting: IncorrectPinError: CME 16 (Incorrect PIN entered)"]
    assert notes[1] == notes[2] == [
        sim.port + ": connecting: PIN not sent: the modem on this port refused it before, and a SIM "
        "locks after three wrong PINs; set another PIN to try again"]
    assert not any("0000" in note for note in sum(notes, []))
    # Another PIN is tried, and a right one sends.
    sms.PIN = "1234"
    assert sms.send_sms(NUMBER, "right PIN") == 0
    assert sim.pins_received == 2
    assert [m.text for m in sim.wait_for_messages(1)] == ["right PIN"]


# The lock itself, with fakes of the driver on a pseudo-terminal -------------------------

class FakeModem:
    """Records what it was asked; `on_connect(port)` runs inside connect."""

    on_connect = None
    made = []

    def __init__(self, port, baudrate):
        self.port = port
        FakeModem.made.append(port)

    def connect(self, pin):
        if FakeModem.on_connect is not None:
            FakeModem.on_connect(self.port)

    def waitForNetworkCoverage(self, timeout):
        pass

    def sendSms(self, number, text, **kwargs):
        return type("Sent", (), {"status": 0})()

    def close(self):
        pass


@pytest.fixture
def fake_modem():
    FakeModem.on_connect = None
    FakeModem.made = []
    sms.GsmModem = FakeModem
    yield FakeModem
    FakeModem.on_connect = None


def descriptors_on(path):
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == path:
                found.append(int(fd))
        except OSError:
            pass
    return found


def lock_taken_elsewhere(path):
    """True when a lock on the device is held by another open of it."""
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        assert error.errno == errno.EWOULDBLOCK
        return True
    finally:
        os.close(fd)
    return False


def test_lock_is_held_from_the_modem_to_its_close(fake_modem, capsys, pty_port):
    seen = []
    fake_modem.on_connect = lambda port: seen.append(lock_taken_elsewhere(port))
    sms.serial_ports = lambda: [pty_port]
    before = descriptors_on(pty_port)
    assert sms.send_sms(NUMBER, "x") == 0
    assert seen == [True]
    assert not lock_taken_elsewhere(pty_port)
    assert descriptors_on(pty_port) == before


@pytest.mark.parametrize("port", ["loop://", "COM3", "/dev/fakeNoSuchPort", "FILE", 7],
                         ids=["url", "windows-name", "missing-path", "regular-file", "object"])
def test_ports_that_are_no_device_get_no_lock(fake_modem, capsys, tmp_path, port):
    if port == "FILE":
        port = str(tmp_path / "plain")
        open(port, "w").close()
    seen = []
    fake_modem.on_connect = lambda p: seen.append(descriptors_on(p) if isinstance(p, str) else [])
    sms.serial_ports = lambda: [port]
    assert sms.send_sms(NUMBER, "x") == 0
    assert seen == [[]]


def test_a_send_from_inside_a_send_goes_through(fake_modem, capsys, pty_port, tmp_path):
    # The driver sending again on the thread that holds the device, by the same name and by
    # a link's: no waiting for itself.
    link = str(tmp_path / "link")
    os.symlink(pty_port, link)
    inner = []

    def connect(port):
        if port == pty_port:
            sms.serial_ports = lambda: [link]
            inner.append(sms.send_sms(NUMBER, "inner"))
            sms.serial_ports = lambda: [pty_port]

    fake_modem.on_connect = connect
    sms.serial_ports = lambda: [pty_port]
    assert sms.send_sms(NUMBER, "outer") == 0
    assert inner == [0]
    assert fake_modem.made == [pty_port, link]


def test_two_names_of_one_device_take_turns(fake_modem, capsys, pty_port, tmp_path):
    # Threads of this process, one through a link and one through the device's own path:
    # the thread lock tells the names apart, the device's lock does not.
    link = str(tmp_path / "by-id-link")
    os.symlink(pty_port, link)
    inside, go_on, order = threading.Event(), threading.Event(), []

    def connect(port):
        order.append(("in", port))
        if port == link:
            inside.set()
            go_on.wait(10)
        order.append(("out", port))

    fake_modem.on_connect = connect
    ports = threading.local()  # each thread lists its own port
    sms.serial_ports = lambda: [ports.value]

    def send(port):
        ports.value = port
        sms.send_sms(NUMBER, "x")

    first = threading.Thread(target=send, args=(link,))
    first.start()
    assert inside.wait(10)
    second = threading.Thread(target=send, args=(pty_port,))
    second.start()
    time.sleep(0.5)
    assert order == [("in", link)]  # the second waits for the device
    go_on.set()
    first.join(10)
    second.join(10)
    assert order == [("in", link), ("out", link), ("in", pty_port), ("out", pty_port)]


def test_ctrl_c_reaches_a_send_waiting_for_another_process(fake_modem, capsys, pty_port):
    holder = start_python(HOLDER, pty_port, 60)
    try:
        assert holder.stdout.readline() == "held\n"
        sms.serial_ports = lambda: [pty_port]

        def interrupt(signum, frame):
            raise KeyboardInterrupt

        previous = signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt) as caught:
                sms.send_sms(NUMBER, "x")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert time.monotonic() - started < 5
        assert fake_modem.made == []
        lines = [tb.tb_lineno for tb in walk(caught.value.__traceback__)
                 if tb.tb_frame.f_code.co_name == "send_sms"]
        assert lines == [MODEM_LINE]
    finally:
        stop(holder)
    # Nothing is left held: the next send goes through at once.
    assert sms.send_sms(NUMBER, "x") == 0


def walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def test_probe_lists_a_held_port_without_opening_it(pty_port, tmp_path):
    opened = []

    class Serial:
        def __init__(self, port):
            opened.append(port)

        def close(self):
            pass

    sms.serial = type("serial", (), {"Serial": Serial, "SerialException": OSError})
    free = str(tmp_path / "not-a-device")
    sms.glob = OnlyThese([pty_port, free])
    holder = start_python(HOLDER, pty_port, 60)
    try:
        assert holder.stdout.readline() == "held\n"
        assert OWN_SERIAL_PORTS() == [pty_port, free]
        assert opened == [free]
    finally:
        stop(holder)
    del opened[:]
    assert OWN_SERIAL_PORTS() == [pty_port, free]
    assert opened == [pty_port, free]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_keeps_no_lock(fake_modem, capsys, pty_port):
    # A child made by fork in the middle of a send shares the open device with its parent;
    # once the parent's send is over the port is free, however long the child lives.
    read_end, write_end = os.pipe()
    children = []

    def connect(port):
        pid = os.fork()
        if pid == 0:  # the child: waits for the word, and leaves without cleaning up
            os.read(read_end, 1)
            os._exit(0)
        children.append(pid)

    fake_modem.on_connect = connect
    sms.serial_ports = lambda: [pty_port]
    try:
        assert sms.send_sms(NUMBER, "x") == 0
        assert children and not lock_taken_elsewhere(pty_port)
    finally:
        os.write(write_end, b"x")
        for pid in children:
            os.waitpid(pid, 0)
        os.close(read_end)
        os.close(write_end)
