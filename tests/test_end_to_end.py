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
from gsmmodem.modem import SentSms
from gsmmodem.serial_comms import SerialComms

import celltext.send_sms as sms

from conftest import ROOT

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
    # the found modem's reader runs, and only it holds a descriptor beyond the simulators'.
    line, readers, targets = at_announcement[0]
    assert (line, readers) == ("Gsm Device Found on Port: " + healthy.port, [healthy.port])
    assert targets.count(denied.port) == len(denied_fds)
    assert targets.count(healthy.port) == len(healthy_fds) + 1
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
    assert send_sms_entries(caught.value) == [("send_sms", 58)]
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
    assert send_sms_entries(caught.value) == [("send_sms", 61)]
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


def test_readme_try_it_path(python):
    """The README's "Try it without a modem", as written there: the simulator's command
    line, the example script, and the output both show."""
    session = readme_block("$ .venv/bin/python alert.py ").splitlines()
    example_port = session[0].split()[-1]
    simulator = subprocess.Popen(
        [sys.executable, "-m", "simulator.gsm_modem_simulator", "--scenario", "healthy"],
        cwd=ROOT, stdout=subprocess.PIPE, bufsize=0)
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
        simulator.stdout.close()
