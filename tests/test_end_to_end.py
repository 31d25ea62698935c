"""celltext sending real messages: the real serial and modem-driver packages talk to
simulated modems on pseudo-terminals.

Only the port search is redirected: the module's `glob` global is rebound to a stand-in
that finds the simulated ports alone, or `serial_ports` to a list of them, so no test ever
opens the machine's own serial devices (one of them can be the console). Everything below
is real.
"""
import builtins
import os
import re
import select
import subprocess
import sys
import threading
import time
import traceback

import pytest
import serial
from gsmmodem.exceptions import CmsError
from gsmmodem.modem import GsmModem, SentSms
from gsmmodem.serial_comms import SerialComms

import celltext.send_sms as sms

from lines import SEND_SMS
from support import ROOT, facts_of

NUMBER = "+15551234567"
LINUX_PATTERN = "/dev/tty[A-Za-z]*"


class SimulatedPortsOnly:
    """Stands in for the `glob` module: every pattern finds only the given paths."""

    def __init__(self, paths):
        self.paths = list(paths)
        self.patterns = []

    def glob(self, pattern):
        self.patterns.append(pattern)
        return list(self.paths)


@pytest.fixture(autouse=True)
def module_globals():
    saved = {name: getattr(sms, name) for name in ("glob", "PIN", "serial_ports")}
    # Safety net: a test that forgets to point the search somewhere finds no ports at
    # all, rather than the machine's real ones.
    sms.glob = SimulatedPortsOnly([])
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(sms, name, value)


def search_only(*paths):
    stand_in = SimulatedPortsOnly(paths)
    sms.glob = stand_in
    return stand_in


def reader_ports():
    """Ports of the driver's serial reader threads that are alive now."""
    ports = []
    for thread in threading.enumerate():
        target = getattr(thread, "_target", None)
        if getattr(target, "__func__", None) is SerialComms._readLoop:
            ports.append(target.__self__.port)
    return ports


def fd_targets():
    """What each descriptor of this process points at, by descriptor number."""
    targets = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            targets[int(fd)] = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            pass  # the descriptor listdir itself used is gone by now
    return targets


def fds_on(path):
    """Descriptors of this process that point at `path`."""
    return sorted(fd for fd, target in fd_targets().items() if target == path)


@pytest.fixture
def at_announcement(monkeypatch):
    """Records, whenever celltext prints, the driver's live reader threads and this
    process's open descriptors at that moment."""
    seen = []
    real_print = builtins.print

    def recording_print(*args, **kwargs):
        seen.append((args[0] if args else None, reader_ports(), list(fd_targets().values())))
        return real_print(*args, **kwargs)

    monkeypatch.setattr(builtins, "print", recording_print)
    return seen


def send_sms_entries(exc):
    """(function, line) of the traceback entries that lie in the module's own file."""
    return [(entry.name, entry.lineno)
            for entry in traceback.extract_tb(exc.__traceback__)
            if entry.filename == sms.__file__]


def printed(capsys):
    return capsys.readouterr().out.splitlines()


LONG_TEXT = "".join("{:03d} ".format(i) for i in range(100))  # 400 characters
GREEK = "Καλημέρα κόσμε, τι κάνεις;"

SEND_CASES = [
    # id, scenario, PIN global, number, text, parts the network gets
    ("plain", "healthy", None, NUMBER, "Hello from celltext", 1),
    ("long", "healthy", None, "07700900123", LONG_TEXT, 3),
    ("greek", "healthy", None, "+306912345678", GREEK, 1),
    ("pin-from-global", "pin_required", "1234", NUMBER, "unlocked by PIN", 1),
]


@pytest.mark.parametrize("scenario,pin,number,text,parts",
                         [c[1:] for c in SEND_CASES], ids=[c[0] for c in SEND_CASES])
def test_send_reaches_the_network(make_sim, capsys, scenario, pin, number, text, parts):
    sim = make_sim(scenario, pin="1234")
    stand_in = search_only(sim.port)
    sms.PIN = pin
    before = fds_on(sim.port)

    status = sms.send_sms(number, text)

    assert status == SentSms.ENROUTE
    assert printed(capsys) == ["Gsm Device Found on Port: " + sim.port, "Sending message now.", "0"]
    (message,) = sim.wait_for_messages(1, timeout=5)
    assert (message.number, message.text, message.parts) == (number, text, parts)
    assert sim.errors == []
    assert stand_in.patterns == [LINUX_PATTERN]
    assert ('AT+CPIN="1234"' in sim.commands) == (pin is not None)
    # The modem was closed: its reader thread and its descriptor are gone.
    assert reader_ports() == []
    assert fds_on(sim.port) == before


def test_denied_port_is_closed_before_the_next_is_tried(make_sim, capsys, at_announcement):
    denied, healthy = make_sim("registration_denied"), make_sim("healthy")
    search_only(denied.port, healthy.port)
    denied_fds, healthy_fds = fds_on(denied.port), fds_on(healthy.port)

    status = sms.send_sms(NUMBER, "second port")

    assert status == SentSms.ENROUTE
    assert printed(capsys) == ["Gsm Device Found on Port: " + healthy.port, "Sending message now.", "0"]
    # By the time the found modem is announced, the denied one is already closed: only
    # the found modem's reader runs, and only it holds descriptors beyond the simulators'
    # (the driver's, and the one that holds the device's lock).
    line, readers, targets = at_announcement[0]
    assert (line, readers) == ("Gsm Device Found on Port: " + healthy.port, [healthy.port])
    assert targets.count(denied.port) == len(denied_fds)
    assert targets.count(healthy.port) == len(healthy_fds) + 2
    assert "AT+CREG?" in denied.commands and denied.received == [] and denied.submitted == []
    assert [(m.number, m.text) for m in healthy.wait_for_messages(1)] == [(NUMBER, "second port")]
    assert reader_ports() == []
    assert fds_on(denied.port) == denied_fds
    assert fds_on(healthy.port) == healthy_fds


def test_no_device_found_sends_nothing(make_sim, capsys):
    # Without a PIN the locked modem fails in connect, the denied one in the coverage
    # wait; the last failed modem must not be used for sending.
    locked, denied = make_sim("pin_required"), make_sim("registration_denied")
    search_only(locked.port, denied.port)
    before = {sim.port: fds_on(sim.port) for sim in (locked, denied)}
    assert sms.PIN is None

    with pytest.raises(Exception) as caught:
        sms.send_sms(NUMBER, "nowhere")

    assert type(caught.value) is Exception
    assert caught.value.args == ("Gsm Device Not Found",)
    assert send_sms_entries(caught.value) == [("send_sms", SEND_SMS.NOT_FOUND)]
    assert printed(capsys) == []
    assert "AT+CPIN?" in locked.commands and "AT+CREG?" in denied.commands
    assert not any("AT+CMGS" in command for sim in (locked, denied) for command in sim.commands)
    assert reader_ports() == []
    assert {sim.port: fds_on(sim.port) for sim in (locked, denied)} == before


def test_rejected_send_reaches_the_caller_and_closes_the_modem(make_sim, capsys):
    sim = make_sim("send_rejected")
    search_only(sim.port)
    before = fds_on(sim.port)

    with pytest.raises(CmsError) as caught:
        sms.send_sms(NUMBER, "refused")

    assert caught.value.code == 500
    assert send_sms_entries(caught.value) == [("send_sms", SEND_SMS.SEND)]
    assert printed(capsys) == ["Gsm Device Found on Port: " + sim.port, "Sending message now."]
    # The modem saw the message and refused it.
    assert [(p.number, p.text) for p in sim.submitted] == [(NUMBER, "refused")]
    assert sim.received == []
    assert reader_ports() == []
    assert fds_on(sim.port) == before


def test_serial_ports_probes_simulated_ports_without_disturbing_them(make_sim, capsys, tmp_path):
    first, second, third = make_sim(), make_sim(), make_sim()
    gone = str(tmp_path / "ttyGone")  # a path nothing can open
    stand_in = search_only(third.port, gone, first.port, second.port)
    before = [fds_on(sim.port) for sim in (first, second, third)]

    assert sms.serial_ports() == [third.port, first.port, second.port]
    assert sms.serial_ports() == [third.port, first.port, second.port]

    assert stand_in.patterns == [LINUX_PATTERN, LINUX_PATTERN]
    # Opening and closing a port writes nothing to the modem behind it.
    assert [sim.commands for sim in (first, second, third)] == [[], [], []]
    assert all(sim.running for sim in (first, second, third))
    assert [fds_on(sim.port) for sim in (first, second, third)] == before

    # The probed modems still work: the search probes again and uses the first.
    assert sms.send_sms(NUMBER, "after probing") == SentSms.ENROUTE
    assert printed(capsys) == ["Gsm Device Found on Port: " + third.port, "Sending message now.", "0"]
    assert [m.text for m in third.wait_for_messages(1)] == ["after probing"]
    assert first.commands == [] and second.commands == []


@pytest.fixture
def opened_ports(monkeypatch):
    """Records the port of every `serial.Serial` made from now on, whether by celltext's
    own probe or by the modem driver."""
    opened = []

    class RecordingSerial(serial.Serial):
        def __init__(self, *args, **kwargs):
            opened.append(kwargs["port"] if "port" in kwargs else args[0])
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(serial, "Serial", RecordingSerial)
    return opened


@pytest.mark.parametrize("scenarios", [["healthy"], ["registration_denied", "pin_required", "healthy"]],
                         ids=["one port", "refusing ports first"])
def test_rebound_serial_ports_are_the_only_ports_opened(make_sim, capsys, opened_ports, scenarios):
    listed = [make_sim(scenario) for scenario in scenarios]
    # celltext's own search would find this modem; it must stay untouched.
    bystander = make_sim("healthy")
    search = search_only(bystander.port)
    sms.serial_ports = lambda: [sim.port for sim in listed]

    status = sms.send_sms(NUMBER, "listed ports only")

    assert status == SentSms.ENROUTE
    assert opened_ports == [sim.port for sim in listed]
    assert search.patterns == []
    assert bystander.commands == []
    assert printed(capsys) == ["Gsm Device Found on Port: " + listed[-1].port, "Sending message now.", "0"]
    assert [m.text for m in listed[-1].wait_for_messages(1)] == ["listed ports only"]
    assert reader_ports() == []


# The driver's timeout for waits on a modem that never registers, shorter than send_sms's.
SHORT_WAIT = 2


def test_concurrent_send_keeps_the_other_waits_timeout(make_sim, capsys, monkeypatch):
    # Two sends in two threads. One waits for coverage on a modem that never registers, and
    # only its timer, the driver's timeout, ends that wait. The other, on a healthy modem,
    # ends its own wait meanwhile and cancels its own timer. The first send still ends
    # after the time it asked for, passing its port over.
    healthy, searching = make_sim("healthy"), make_sim("searching")

    class Modem(GsmModem):
        def waitForNetworkCoverage(self, timeout=None):
            if self.port == searching.port:
                return super().waitForNetworkCoverage(SHORT_WAIT)
            # The other send starts during this one's wait, and this wait goes on once the
            # other's timer runs: it starts before the modem is first asked for its
            # registration.
            searching_send.start()
            for _ in range(200):
                if "AT+CREG?" in searching.commands:
                    break
                time.sleep(0.05)
            return super().waitForNetworkCoverage(timeout)

    monkeypatch.setattr(sms, "GsmModem", Modem)
    port_of = {}
    sms.serial_ports = lambda: [port_of[threading.get_ident()]]
    outcomes = {}

    def send(sim):
        port_of[threading.get_ident()] = sim.port
        try:
            outcomes[sim.scenario] = sms.send_sms(NUMBER, "sent by " + sim.scenario)
        except Exception as error:
            outcomes[sim.scenario] = error

    searching_send = threading.Thread(target=send, args=(searching,))
    try:
        send(healthy)
        assert "AT+CREG?" in searching.commands
        searching_send.join(SHORT_WAIT + 10)
        ended = not searching_send.is_alive()
    finally:
        # Should its timer have been lost, the wait would go on for ever: a refusal ends it.
        searching.scenario = "registration_denied"
        if searching_send.is_alive():
            searching_send.join(10)
    assert ended, "the other wait lost its timeout"
    assert outcomes["healthy"] == SentSms.ENROUTE
    assert outcomes["searching"].args == ("Gsm Device Not Found",)
    assert [m.text for m in healthy.wait_for_messages(1)] == ["sent by healthy"]
    assert searching.submitted == []
    # Both timers are over: the one cancelled, the other run out.
    timers = [t for t in threading.enumerate() if isinstance(t, threading.Timer)]
    for timer in timers:
        timer.join(5)
    assert [t for t in timers if t.is_alive()] == []
    assert reader_ports() == []


# A program with its own subclass of the driver's modem and a heartbeat that re-arms its
# own timer, both defined in __main__, sends through a simulated modem.
HEARTBEAT_PROGRAM = """
import threading
import time

import celltext.send_sms as sms
from gsmmodem.modem import GsmModem
from simulator.gsm_modem_simulator import SimulatedModem


class Modem(GsmModem):
    pass


beats, beating = [], [True]


def heartbeat():
    beats.append(time.monotonic())
    if beating[0]:
        arm()


def arm():
    global timer
    armed = threading.Timer(0.02, heartbeat)
    armed.start()
    timer = armed


with SimulatedModem("healthy") as sim:
    sms.serial_ports = lambda: [sim.port]
    sms.GsmModem = Modem
    arm()
    status = sms.send_sms("+15551234567", "with a heartbeat")
    beats_then = len(beats)
    deadline = time.monotonic() + 5
    while len(beats) == beats_then and time.monotonic() < deadline:
        time.sleep(0.01)
    beats_after = len(beats)
    beating[0] = False
    last = None
    while timer is not last:  # the beat that was running may have armed one more
        last = timer
        last.join(5)
    others = [t for t in threading.enumerate() if isinstance(t, threading.Timer)]
    for t in others:
        t.join(5)
    emit(status=status, beat_during_send=beats_then > 0, beats_on=beats_after > beats_then,
         timers_left=[t.is_alive() for t in others])
"""


def test_program_timers_run_on(python):
    # Such a program's modem class and its heartbeat's function come from the same
    # module: only the timer that the driver's wait made is cancelled, the heartbeat beats
    # on, and nothing is left to keep the program alive.
    facts = facts_of(HEARTBEAT_PROGRAM)
    assert facts == {"status": 0, "beat_during_send": True, "beats_on": True,
                     "timers_left": []}


def readme_block(first_line_prefix):
    """The body of the README's fenced block whose first line starts with the prefix."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", readme.read(), re.M | re.S)
    (block,) = [b for b in blocks if b.startswith(first_line_prefix)]
    return block


def read_line(stream, timeout=15):
    """One line from an unbuffered binary pipe, waiting at most `timeout` seconds."""
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([stream], [], [], timeout)
        assert ready, "no complete line within %s s; got %r" % (timeout, line)
        chunk = os.read(stream.fileno(), 1)
        assert chunk, "the stream ended; got %r" % line
        line += chunk
    return line.decode().rstrip("\n")


# The script may only ever reach the port it was given; should it leave celltext's own
# search in place, this stand-in fails it before any device of the machine is opened.
NO_PORT_SEARCH = """
import celltext.send_sms

class NoPortSearch:
    def glob(self, pattern):
        raise AssertionError("celltext searched " + pattern)

celltext.send_sms.glob = NoPortSearch()
"""


# A file left open for the collector to close fails the test.
@pytest.mark.filterwarnings("error::ResourceWarning",
                            "error::pytest.PytestUnraisableExceptionWarning")
def test_readme_try_it_path(python):
    """The README's "Try it without a modem", as written there: the simulator's command
    line, the example script, and the output both show."""
    session = readme_block("$ .nox/demo/bin/python alert.py ").splitlines()
    example_port = session[0].split()[-1]
    # Leaving the block closes the simulator's output pipe too.
    with subprocess.Popen(
            [sys.executable, "-m", "simulator.gsm_modem_simulator", "--scenario", "healthy"],
            cwd=ROOT, stdout=subprocess.PIPE, bufsize=0) as simulator:
        try:
            port = read_line(simulator.stdout)
            script = readme_block("# alert.py")
            started = time.monotonic()
            result = python(NO_PORT_SEARCH + script, args=(port,))
            # The driver's coverage wait leaves a 30 s timer behind, which celltext cancels:
            # the script exits as soon as it has sent (about 2 s), not half a minute later.
            assert time.monotonic() - started < 15
            expected = [line.replace(example_port, port) for line in session[1:]]
            assert result.stdout.splitlines() == expected
            assert result.stderr == ""
            received = readme_block("+15551234567: ").splitlines()
            assert [read_line(simulator.stdout)] == received
        finally:
            simulator.terminate()
            simulator.wait(10)


# Why no device was found, with the real driver and pyserial: one note per port passed
# over, in the order tried, with the driver's and pyserial's own exceptions and messages.


def _missing(make_sim, tmp_path):
    gone = str(tmp_path / "ttyGone")
    sms.serial_ports = lambda: [gone]
    return ["%s: opening the port: SerialException: [Errno 2] could not open port %s: [Errno 2] "
            "No such file or directory: '%s'" % (gone, gone, gone)]


def _refusing_modems(make_sim, tmp_path):
    locked, denied = make_sim("pin_required"), make_sim("registration_denied")
    sms.serial_ports = lambda: [locked.port, denied.port]
    return [locked.port + ": connecting: PinRequiredError: CME 11 (SIM card PIN is required)",
            denied.port + ": waiting for network coverage: InvalidStateException: Network "
            "registration denied"]


def _nothing_listed(make_sim, tmp_path):
    sms.serial_ports = lambda: []
    return ["no serial port found: serial_ports() returned no port"]


def _own_search_finds_nothing(make_sim, tmp_path):
    search_only()
    return ["no serial port found: searched /dev/tty[A-Za-z]*, probed 0 candidates"]


def _own_search_with_unopenable_candidates(make_sim, tmp_path):
    # The probe drops what does not open before send_sms sees it: its reasons come first.
    gone, folder, plain = str(tmp_path / "ttyGone"), tmp_path / "ttyFolder", tmp_path / "ttyFile"
    folder.mkdir()
    plain.write_text("not a terminal")
    locked = make_sim("pin_required")
    search_only(gone, str(folder), str(plain), locked.port)
    return ["%s: opening the port: SerialException: [Errno 2] could not open port %s: [Errno 2] "
            "No such file or directory: '%s'" % (gone, gone, gone),
            "%s: opening the port: SerialException: [Errno 21] could not open port %s: [Errno 21] "
            "Is a directory: '%s'" % (folder, folder, folder),
            "%s: opening the port: SerialException: Could not configure port: (25, 'Inappropriate "
            "ioctl for device')" % plain,
            locked.port + ": connecting: PinRequiredError: CME 11 (SIM card PIN is required)"]


NOTE_CASES = [
    ("missing-port", _missing),
    ("pin-and-registration-refused", _refusing_modems),
    ("empty-port-list", _nothing_listed),
    ("own-search-finds-nothing", _own_search_finds_nothing),
    ("own-search-probe-fails", _own_search_with_unopenable_candidates),
]


@pytest.mark.parametrize("setup", [c[1] for c in NOTE_CASES], ids=[c[0] for c in NOTE_CASES])
def test_not_found_says_why_for_each_port(make_sim, capsys, tmp_path, setup):
    notes = setup(make_sim, tmp_path)

    with pytest.raises(Exception) as caught:
        sms.send_sms(NUMBER, "nowhere")

    error = caught.value
    assert type(error) is Exception and error.args == ("Gsm Device Not Found",)
    assert error.__cause__ is None and error.__context__ is None
    assert send_sms_entries(error) == [("send_sms", 58)]
    assert error.__notes__ == notes
    assert printed(capsys) == []
    assert reader_ports() == []


def send_three_at_once(sim, start):
    """Sends three messages through the simulated modem from three threads started at
    once (by `start(send, texts)`), and returns what each send returned."""
    sms.serial_ports = lambda: [sim.port]
    texts = ["message %d" % n for n in range(3)]
    statuses = start(lambda text: sms.send_sms(NUMBER, text), texts)
    received = sim.wait_for_messages(3, timeout=30)
    assert sorted(m.text for m in received) == texts
    assert {m.number for m in received} == {NUMBER}
    assert sim.errors == []
    assert reader_ports() == []
    return statuses


def test_three_threads_send_through_one_modem(make_sim, capsys):
    # They take turns on the port: all three messages arrive.
    sim = make_sim("healthy")
    statuses = {}

    def start(send, texts):
        threads = [threading.Thread(target=lambda t=text: statuses.update({t: send(t)}))
                   for text in texts]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        return statuses

    assert list(send_three_at_once(sim, start).values()) == [SentSms.ENROUTE] * 3
    assert printed(capsys).count("Gsm Device Found on Port: " + sim.port) == 3


def test_asyncio_program_sends_three_through_one_modem(make_sim, capsys):
    import asyncio

    sim = make_sim("healthy")

    def start(send, texts):
        async def main():
            loop = asyncio.get_running_loop()
            if sys.version_info >= (3, 9):
                sends = [asyncio.to_thread(send, text) for text in texts]
            else:
                sends = [loop.run_in_executor(None, send, text) for text in texts]
            return await asyncio.gather(*sends)

        return asyncio.run(main())

    assert send_three_at_once(sim, start) == [SentSms.ENROUTE] * 3


def test_readme_asyncio_form_sends_three_through_one_modem(make_sim):
    """The README's way to send from a coroutine, as written there, on every supported
    version (asyncio.to_thread is 3.9's): three sends started at once take turns at one
    modem."""
    import asyncio

    example = {"__name__": "send_async"}
    exec(readme_block("# send_async.py"), example)
    sim = make_sim("healthy")

    def start(send, texts):
        async def main():
            return await asyncio.gather(*(example["send_sms_async"](NUMBER, text)
                                          for text in texts))

        return asyncio.run(main())

    assert send_three_at_once(sim, start) == [SentSms.ENROUTE] * 3
