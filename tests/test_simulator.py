"""Tests for the simulated GSM modem, driven by the real gsmmodem driver.

In the order of the simulator's parts: the modem (simulator.modem) end to end
and at the AT level, its command line (simulator.gsm_modem_simulator), and the
PDU decoder (simulator.pdu_codec). The driver's PDU encoder is used only here,
to check that decoder against it; the simulator itself never imports the driver.
"""

import contextlib
import datetime
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest
import serial
from hypothesis import given, settings, strategies as st

from gsmmodem import pdu as driver_pdu
from gsmmodem.exceptions import (CmsError, IncorrectPinError, InvalidStateException,
                                 PinRequiredError, TimeoutException)
from gsmmodem.modem import GsmModem, SentSms
from gsmmodem.util import SimpleOffsetTzInfo

from support import ROOT, cancel_driver_timers
from simulator.modem import SCENARIOS, SimulatedModem
from simulator.pdu_codec import PduError, decode_submit_pdu


@pytest.fixture(autouse=True)
def cancel_coverage_timers():
    yield
    cancel_driver_timers()


@contextlib.contextmanager
def driver(port, pin=None):
    modem = GsmModem(port, 115200)
    try:
        modem.connect(pin)
        yield modem
    finally:
        modem.close()


def raw_exchange(port, data, timeout=1.0):
    """Writes bytes to the port and collects everything until a final result or timeout."""
    with serial.Serial(port, 115200, timeout=0.05) as ser:
        ser.write(data)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out += ser.read(256)
            if out.endswith((b"OK\r\n", b"ERROR\r\n", b"> ")) or (b"ERROR: " in out and out.endswith(b"\r\n")):
                break
        return out


def lines(reply):
    return [line for line in reply.decode().split("\r\n") if line]


# --------------------------------------------------------------------- the driver end to end

LONG_LATIN = "".join("{:03d} ".format(i) for i in range(100))  # 400 characters
GREEK = "Καλημέρα κόσμε, τι κάνεις;"
LONG_GREEK = "Ελληνικό κείμενο που δεν χωράει σε ένα μήνυμα UCS2 των εβδομήντα χαρακτήρων, άρα σπάει."

SEND_CASES = [
    # id, number, text, sendSms kwargs, text mode, parts, encoding
    ("plain", "+447700900123", "Hello from the simulator test", {}, False, 1, "gsm7"),
    ("extension-table", "+447700900123", "Braces {x} [y] ~ ^ | \\ cost 5€", {}, False, 1, "gsm7"),
    ("long-joined", "07700900123", LONG_LATIN, {}, False, 3, "gsm7"),
    ("greek-ucs2", "+306912345678", GREEK, {}, False, 1, "ucs2"),
    ("long-greek-ucs2", "+306912345678", LONG_GREEK, {}, False, 2, "ucs2"),
    ("flash", "+447700900123", "Flash message", {"sendFlash": True}, False, 1, "gsm7"),
    ("text-mode", "+447700900123", "Plain text mode", {}, True, 1, "text"),
]


@pytest.mark.parametrize("number,text,kwargs,text_mode,parts,encoding",
                         [c[1:] for c in SEND_CASES], ids=[c[0] for c in SEND_CASES])
def test_driver_sends_and_simulator_records(make_sim, number, text, kwargs, text_mode, parts, encoding):
    sim = make_sim("healthy")
    with driver(sim.port) as modem:
        assert modem.waitForNetworkCoverage(5) > 0
        modem.smsTextMode = text_mode
        sms = modem.sendSms(number, text, waitForDeliveryReport=False, deliveryTimeout=30, **kwargs)
        assert sms.status == SentSms.ENROUTE
        (msg,) = sim.wait_for_messages(1, timeout=5)
    assert (msg.number, msg.text) == (number, text)
    assert (msg["number"], msg["text"]) == (number, text)
    assert (msg.parts, msg.encoding) == (parts, encoding)
    # The driver keeps the reference of the last part it sent.
    assert sms.reference == msg.references[-1]
    assert msg.references == list(range(msg.references[0], msg.references[0] + parts))
    assert msg.message_class == (0 if kwargs.get("sendFlash") else None)
    assert sim.errors == []


def test_consecutive_messages_get_increasing_references(make_sim):
    sim = make_sim("healthy")
    with driver(sim.port) as modem:
        refs = [modem.sendSms("+15551234567", "message {}".format(i)).reference for i in range(3)]
    assert refs == [refs[0], refs[0] + 1, refs[0] + 2]
    assert [m.text for m in sim.wait_for_messages(3)] == ["message 0", "message 1", "message 2"]


PIN_CASES = [
    # sim PIN, PIN given to connect, expected exception
    ("1234", None, PinRequiredError),
    ("1234", "0000", IncorrectPinError),
    ("1234", "1234", None),
    ("4321", "4321", None),
]


@pytest.mark.parametrize("sim_pin,given_pin,error", PIN_CASES)
def test_pin_required(make_sim, sim_pin, given_pin, error):
    sim = make_sim("pin_required", pin=sim_pin)
    modem = GsmModem(sim.port, 115200)
    try:
        if error is not None:
            with pytest.raises(error):
                modem.connect(given_pin)
        else:
            modem.connect(given_pin)
            assert modem.waitForNetworkCoverage(5) > 0
            modem.sendSms("+15551234567", "unlocked")
            assert sim.wait_for_messages(1)[0].text == "unlocked"
    finally:
        modem.close()
    assert "AT+CPIN?" in sim.commands
    if given_pin is not None:
        assert 'AT+CPIN="{}"'.format(given_pin) in sim.commands


# scenario, what the driver's wait for coverage (timeout 1.5 s) raises, how long it takes
NO_NETWORK_CASES = [
    ("registration_denied", InvalidStateException, "denied", (0, 1)),
    # Never registered: the wait lasts its whole timeout.
    ("searching", TimeoutException, None, (1.5, 4)),
]


@pytest.mark.parametrize("scenario,error,match,seconds", NO_NETWORK_CASES,
                         ids=[case[0] for case in NO_NETWORK_CASES])
def test_no_network(make_sim, scenario, error, match, seconds):
    sim = make_sim(scenario)
    with driver(sim.port) as modem:
        started = time.monotonic()
        with pytest.raises(error, match=match):
            modem.waitForNetworkCoverage(1.5)
        assert seconds[0] <= time.monotonic() - started < seconds[1]
        # Sending without a network is refused too ("no network service").
        with pytest.raises(CmsError) as refused:
            modem.sendSms("+15551234567", "nowhere to go")
        assert refused.value.code == 331
    assert sim.received == []


def test_send_rejected_then_close_works(make_sim):
    sim = make_sim("send_rejected")
    modem = GsmModem(sim.port, 115200)
    try:
        modem.connect()
        with pytest.raises(CmsError) as rejected:
            modem.sendSms("+15551234567", "refused")
        assert rejected.value.code == 500
    finally:
        modem.close()
    assert not modem.alive
    assert sim.received == []
    # The PDU was still well formed: the simulator decoded it before refusing.
    (submitted,) = sim.submitted
    assert (submitted.number, submitted.text) == ("+15551234567", "refused")


def test_silent_modem_answers_nothing(make_sim):
    sim = make_sim("silent")
    assert raw_exchange(sim.port, b"AT\r", timeout=0.5) == b""
    assert sim.commands == ["AT"]


@pytest.mark.parametrize("probe", ["open-close", "at-command"])
def test_probe_does_not_disturb_the_modem(make_sim, probe):
    sim = make_sim("healthy")
    for _ in range(3):
        if probe == "open-close":
            serial.Serial(sim.port).close()
        else:
            # Echo is on after reset, as on real modems.
            assert raw_exchange(sim.port, b"AT\r") == b"AT\r\r\nOK\r\n"
    assert sim.running
    with driver(sim.port) as modem:
        modem.sendSms("+15551234567", "after the probe")
    assert sim.wait_for_messages(1)[0].text == "after the probe"
    assert sim.errors == []


def test_several_modems_at_once(make_sim):
    sims = [make_sim("healthy") for _ in range(3)]
    assert len({sim.port for sim in sims}) == 3
    with contextlib.ExitStack() as stack:
        modems = [stack.enter_context(driver(sim.port)) for sim in sims]
        for i, modem in enumerate(modems):
            modem.sendSms("+1555000000{}".format(i), "to modem {}".format(i))
    for i, sim in enumerate(sims):
        assert [(m.number, m.text) for m in sim.wait_for_messages(1)] == [
            ("+1555000000{}".format(i), "to modem {}".format(i))]


# --------------------------------------------------------------------- raw AT behaviour

RAW_CASES = [
    ("healthy", "AT+NOSUCH", ["ERROR"]),
    ("healthy", "AT+CREG?", ["+CREG: 0,1", "OK"]),
    ("registration_denied", "AT+CREG?", ["+CREG: 0,3", "OK"]),
    ("searching", "AT+CREG?", ["+CREG: 0,2", "OK"]),
    ("pin_required", "AT+CPIN?", ["+CPIN: SIM PIN", "OK"]),
    ("healthy", "AT+CPIN?", ["+CPIN: READY", "OK"]),
    ("healthy", "AT+CSQ", ["+CSQ: 20,99", "OK"]),
    ("healthy", "AT+CMGS=0", ["+CMS ERROR: 304"]),
]


@pytest.mark.parametrize("scenario,command,expected", RAW_CASES)
def test_raw_commands(make_sim, scenario, command, expected):
    sim = make_sim(scenario, echo=False)
    assert lines(raw_exchange(sim.port, command.encode() + b"\r")) == expected


BAD_PDU_CASES = [
    # declared TPDU length, PDU hex
    (22, "0011000B916407281553F80000AA0AE8329BFD4697D9EC37"),  # true length is 23
    (24, "0011000B916407281553F80000AA0AE8329BFD4697D9EC3700"),  # an octet past the user data
    (5, "00040000"),  # SMS-DELIVER, not SUBMIT, and short
    (4, "00XYZZY"),  # not hex
]


@pytest.mark.parametrize("length,pdu_hex", BAD_PDU_CASES)
def test_malformed_pdu_is_refused(make_sim, length, pdu_hex):
    sim = make_sim("healthy", echo=False)
    assert raw_exchange(sim.port, "AT+CMGS={}\r".format(length).encode()) == b"\r\n> "
    reply = raw_exchange(sim.port, pdu_hex.encode() + b"\x1a")
    assert lines(reply) == ["+CMS ERROR: 304"]
    assert sim.received == [] and len(sim.errors) == 1


def test_escape_cancels_a_pending_message(make_sim):
    sim = make_sim("healthy", echo=False)
    assert raw_exchange(sim.port, b"AT+CMGS=24\r") == b"\r\n> "
    assert lines(raw_exchange(sim.port, b"0011\x1b")) == ["OK"]
    assert lines(raw_exchange(sim.port, b"AT\r")) == ["OK"]
    assert sim.received == [] and sim.submitted == []


# --------------------------------------------------------------------- lifecycle

def _open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_close_is_idempotent_and_releases_everything():
    before = _open_fds()
    with SimulatedModem() as sim:
        assert sim.running and os.path.exists(sim.port)
    assert not sim.running
    sim.close()
    sim.stop()
    assert _open_fds() == before


def test_wait_for_messages_times_out(make_sim):
    sim = make_sim()
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        sim.wait_for_messages(1, timeout=0.2)
    assert time.monotonic() - started < 1


def test_unknown_scenario_is_refused():
    with pytest.raises(ValueError, match="scenario"):
        SimulatedModem("flooded")
    assert "healthy" in SCENARIOS


# --------------------------------------------------------------------- the command line

CLI_MODULE = ["-m", "simulator.gsm_modem_simulator"]
CLI_FILE = [os.path.join(ROOT, "simulator", "gsm_modem_simulator.py")]


@contextlib.contextmanager
def command_line(*args):
    """Runs the simulator's command line; yields it and a queue of its output lines."""
    proc = subprocess.Popen([sys.executable, *CLI_MODULE, *args], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    out = queue.Queue()
    reader = threading.Thread(target=lambda: [out.put(line.rstrip("\n")) for line in proc.stdout], daemon=True)
    reader.start()
    try:
        yield proc, out
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        reader.join(5)
        proc.stdout.close()
        proc.stderr.close()


CLI_SEND_CASES = [
    # scenario options, PIN given to connect, text, how it is stopped
    ([], None, LONG_LATIN, signal.SIGINT),
    (["--scenario", "healthy"], None, "Hello from the command line", signal.SIGTERM),
    (["--scenario", "pin_required", "--pin", "4321"], "4321", "unlocked from the command line", signal.SIGTERM),
]


@pytest.mark.parametrize("args,pin,text,stop", CLI_SEND_CASES)
def test_command_line_prints_port_then_each_message_until_stopped(args, pin, text, stop):
    with command_line(*args) as (proc, out):
        port = out.get(timeout=30)
        assert port.startswith("/dev/pts/")
        with driver(port, pin) as modem:
            modem.sendSms("+15551234567", text)
        # One line per message, a long message's parts joined.
        assert out.get(timeout=10) == "+15551234567: " + text
        proc.send_signal(stop)
        assert proc.wait(timeout=10) == 0
        assert proc.stderr.read() == ""
    assert out.empty()


CLI_ARGS_CASES = [
    # how it is started, arguments, exit status, stream, text expected in it
    (CLI_MODULE, ["--help"], 0, "stdout", ["--scenario", "--pin"] + list(SCENARIOS)),
    (CLI_FILE, ["--help"], 0, "stdout", ["--scenario", "--pin"] + list(SCENARIOS)),
    (CLI_MODULE, ["--scenario", "flooded"], 2, "stderr", ["invalid choice: 'flooded'"]),
]


@pytest.mark.parametrize("start,args,status,stream,expected", CLI_ARGS_CASES)
def test_command_line_options(start, args, status, stream, expected):
    result = subprocess.run([sys.executable, *start, *args], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=30)
    assert result.returncode == status
    for text in expected:
        assert text in getattr(result, stream)


def test_old_import_path_still_offers_the_simulator():
    # The demo, conftest and others' code import these from the command line's module.
    import simulator.gsm_modem_simulator as cli
    from simulator import modem, pdu_codec

    assert (cli.SimulatedModem, cli.SCENARIOS, cli.ReceivedMessage) == (
        modem.SimulatedModem, modem.SCENARIOS, modem.ReceivedMessage)
    assert (cli.PduError, cli.decode_submit_pdu, cli.SubmitPdu, cli.decode_gsm7) == (
        pdu_codec.PduError, pdu_codec.decode_submit_pdu, pdu_codec.SubmitPdu, pdu_codec.decode_gsm7)


# --------------------------------------------------------------------- PDU decoding

def test_decodes_known_vector():
    # SMS-SUBMIT to +46708251358, relative validity 0xAA (4 days), "hellohello".
    pdu = decode_submit_pdu("0011000B916407281553F80000AA0AE8329BFD4697D9EC37")
    assert (pdu.number, pdu.text, pdu.encoding) == ("+46708251358", "hellohello", "gsm7")
    assert pdu.validity == datetime.timedelta(days=4)
    assert pdu.tpdu_length == 23 and pdu.concat is None and not pdu.status_report_requested


def test_decodes_sixteen_bit_concatenation_reference():
    # UDH 06 08 04 12 34 02 01: 16-bit reference 0x1234, part 1 of 2. Seven
    # header octets end on a septet boundary, so "hi" needs no fill bits.
    pdu = decode_submit_pdu("0041000B916407281553F800000A06080412340201E834")
    assert pdu.concat == (0x1234, 2, 1)
    assert pdu.udh == [(0x08, bytes([0x12, 0x34, 0x02, 0x01]))]
    assert pdu.text == "hi"


def test_default_alphabet_position_5f_is_section_sign():
    # One septet 0x5F: the standard table has the section sign there.
    assert decode_submit_pdu("0001000B916407281553F80000015F").text == "§"


def test_rejects_non_submit_pdu():
    with pytest.raises(PduError, match="SMS-SUBMIT"):
        decode_submit_pdu("0004000B916407281553F80000")


# Characters the driver encodes as in the standard tables. Left out: "`"
# (the driver puts it at 0x5F, where the standard has "§"), "\xff" (the
# driver's own encoder fails on it) and ESC itself.
GSM_TEXT = st.text(
    alphabet=st.sampled_from(sorted((set(driver_pdu.GSM7_BASIC) - {"`", "\x1b"}) | set("^{}\\[~]|€"))),
    max_size=400)
UCS2_TEXT = st.text(alphabet=st.characters(min_codepoint=0x20, max_codepoint=0xFFFF,
                                           blacklist_categories=("Cs",),
                                           blacklist_characters="`\xff"),
                    min_size=1, max_size=200)
NUMBERS = st.one_of(st.from_regex(r"\+[1-9][0-9]{6,14}", fullmatch=True),
                    st.from_regex(r"0[0-9]{5,12}", fullmatch=True))
VALIDITIES = st.sampled_from([
    None,
    datetime.timedelta(minutes=5),
    datetime.timedelta(hours=13),
    datetime.timedelta(days=2),
    datetime.timedelta(weeks=5),
    datetime.datetime(2031, 12, 24, 18, 30, 5, tzinfo=SimpleOffsetTzInfo(2)),
    datetime.datetime(2030, 1, 2, 3, 4, 5, tzinfo=SimpleOffsetTzInfo(-5)),
])


@settings(max_examples=200, deadline=None)
@given(number=NUMBERS, text=st.one_of(GSM_TEXT, UCS2_TEXT), reference=st.integers(0, 255), validity=VALIDITIES)
def test_decoder_agrees_with_driver_encoder(number, text, reference, validity):
    pdus = driver_pdu.encodeSmsSubmitPdu(number, text, reference=reference, validity=validity)
    decoded = [decode_submit_pdu(str(p)) for p in pdus]
    for i, (p, d) in enumerate(zip(pdus, decoded), start=1):
        assert d.tpdu_length == p.tpduLength
        assert (d.number, d.message_reference, d.validity) == (number, reference, validity)
        assert d.status_report_requested
        if len(pdus) > 1:
            assert d.concat == (reference, len(pdus), i)
        else:
            assert d.concat is None
    assert "".join(d.text for d in decoded) == text
