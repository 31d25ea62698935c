"""send_sms against a recording stand-in of the modem driver, with failures injected.

Every test binds its own `serial_ports` and `GsmModem` into celltext.send_sms (the
module reads its globals afresh at each use); the `sms` fixture, used by every test here,
first binds stand-ins that find no port and refuse to be a modem, so that no test can
reach the machine's serial ports or the real driver, and restores the module's namespace
afterwards.
"""
import builtins
import collections
import contextlib
import gc
import inspect
import io
import json
import os
import sys
import threading
import traceback
import weakref

import pytest

import celltext.send_sms
from fakes import ANY, FakeDriver, FakeGlob, FakeModem, FakeSent, FakeSys, Port, PortError, make_serial
from fakes import driver_function
from fakes import Halt, ModemError
from lines import SEND_SMS
from support import (answered_jump, ask_jump, assert_no_leaks, facts_of,
                     jump_asked_from_a_line_event, run_python, tb_entries, tb_entry,
                     tb_instruction_lines)

pytestmark = pytest.mark.usefixtures("sms")

SMS = celltext.send_sms

PHONE = "+15550100"
TEXT = "Meet at the station at nine."
FOUND = "Gsm Device Found on Port: "
SENDING = "Sending message now."
NOT_FOUND = ("Gsm Device Not Found",)
A, B, C = "/dev/fakeA", "/dev/fakeB", "/dev/fakeC"
KWARGS = [("waitForDeliveryReport", False), ("deliveryTimeout", 30)]

# Lines of send_sms as its frame reports them.
PORTS, MODEM, CONNECT, COVERAGE, ANNOUNCE = (SEND_SMS.PORTS, SEND_SMS.MODEM, SEND_SMS.CONNECT,
                                             SEND_SMS.COVERAGE, SEND_SMS.ANNOUNCE)
CHECK, NOT_FOUND_LINE, SEND_NOTICE, SEND = (SEND_SMS.CHECK, SEND_SMS.NOT_FOUND, SEND_SMS.SENDING,
                                            SEND_SMS.SEND)
PRINT_STATUS, STATUS, CLOSE = SEND_SMS.PRINT_STATUS, SEND_SMS.STATUS, SEND_SMS.CLOSE


def install(driver, ports, error_after=None):
    SMS.serial_ports = driver.serial_ports(ports, error_after)
    SMS.GsmModem = driver.GsmModem
    return driver


Outcome = collections.namedtuple("Outcome", "result error printed")


def attempt(capsys, phone_number=PHONE, text=TEXT, module=SMS):
    result = error = None
    try:
        result = module.send_sms(phone_number, text)
    except BaseException as caught:  # KeyboardInterrupt and friends are outcomes here
        error = caught
    return Outcome(result, error, capsys.readouterr().out.splitlines())


def line_of(error):
    """The line of the one traceback entry that send_sms gave `error`."""
    entries = tb_entries(error, "send_sms")
    assert len(entries) == 1, entries
    assert entries[0].tb_frame.f_code.co_filename.endswith("celltext/send_sms.py")
    return entries[0].tb_lineno


def assert_not_found(outcome):
    assert type(outcome.error) is Exception
    assert outcome.error.args == NOT_FOUND
    assert line_of(outcome.error) == NOT_FOUND_LINE
    assert outcome.result is None


def closes(driver):
    return {m.port: m.closes for m in driver.modems}


def made(driver):
    return [c.port for c in driver.of("GsmModem")]


# The search ----------------------------------------------------------------------------


def test_empty_port_list(capsys):
    driver = install(FakeDriver(), [])
    outcome = attempt(capsys)
    assert outcome.printed == []
    assert_not_found(outcome)
    assert outcome.error.__context__ is None
    assert made(driver) == []
    assert driver.steps() == [(None, "serial_ports"), (None, "__iter__"), (None, "__next__")]
    assert driver.of("serial_ports")[0].args == ()
    assert driver.of("serial_ports")[0].kwargs == {}


def _ports_raise(driver, error):
    driver.fail(None, "serial_ports", error)
    return driver.serial_ports([A])


def _ports_not_iterable(driver, error):
    return lambda: 42


def _iteration_raises(driver, error):
    return driver.serial_ports([], error_after=error)


@pytest.mark.parametrize(
    "make_ports, error_type",
    [(_ports_raise, OSError), (_ports_not_iterable, TypeError), (_iteration_raises, ModemError)],
    ids=["serial_ports-raises", "not-iterable", "iteration-raises"],
)
def test_port_listing_failure(capsys, make_ports, error_type):
    driver = FakeDriver()
    error = error_type("no ports today")
    SMS.serial_ports = make_ports(driver, error)
    SMS.GsmModem = driver.GsmModem
    outcome = attempt(capsys)
    assert outcome.printed == []
    assert isinstance(outcome.error, error_type)
    if error_type is not TypeError:
        assert outcome.error is error
    assert line_of(outcome.error) == PORTS
    assert made(driver) == []


def test_iteration_failing_after_a_failed_port(capsys):
    error = ModemError("usb unplugged")
    driver = install(FakeDriver({(A, "connect"): OSError}), [A], error_after=error)
    outcome = attempt(capsys)
    assert outcome.error is error
    assert line_of(outcome.error) == PORTS
    assert outcome.printed == []
    assert closes(driver) == {A: 1}


def test_success_through_the_first_of_two_answering_ports(capsys):
    driver = install(FakeDriver(), [A, B])
    outcome = attempt(capsys)
    assert outcome.error is None
    assert outcome.result == 0
    assert outcome.printed == [FOUND + A, SENDING, "0"]
    assert made(driver) == [A]
    assert all(c.port != B for c in driver.calls)
    assert len(driver.of("__next__")) == 1  # no further item is taken
    assert driver.steps() == [
        (None, "serial_ports"), (None, "__iter__"), (None, "__next__"),
        (A, "GsmModem"), (A, "connect"), (A, "waitForNetworkCoverage"), (A, "__bool__"),
        (A, "sendSms"), (None, "status"), (None, "status"), (A, "close"),
    ]
    modem = driver.modems[0]
    assert type(modem) is driver.GsmModem
    assert driver.of("GsmModem")[0][2:4] == ((A, 115200), {})
    assert driver.of("connect")[0][2:4] == ((None,), {})
    assert driver.of("waitForNetworkCoverage")[0][2:4] == ((30,), {})
    assert driver.of("close")[0][2:4] == ((), {})
    (args, kwargs), = modem.sent
    assert args == (PHONE, TEXT)
    assert list(kwargs.items()) == KWARGS
    assert kwargs["waitForDeliveryReport"] is False
    assert closes(driver) == {A: 1}


# A port that fails, then one that answers: its modem is closed before the next port.


def _failing_step(step):
    def setup(driver):
        driver.fail(A, step, ModemError("%s failed" % step))
        return A

    return setup


def _unformattable(driver):
    return Port(A, driver, failure=ValueError("cannot format"))


class NumberPort(Port):
    def __format__(self, fmt):
        return 42  # format() insists on a string


def _format_not_str(driver):
    return NumberPort(A, driver)


FAILED_STEPS = [
    (_failing_step("connect"), CONNECT, ModemError),
    (_failing_step("waitForNetworkCoverage"), COVERAGE, ModemError),
    (_unformattable, ANNOUNCE, ValueError),
    (_format_not_str, ANNOUNCE, TypeError),
]
FAILED_IDS = ["connect", "waitForNetworkCoverage", "format-raises", "format-not-str"]


@pytest.mark.parametrize("setup, line, error_type", FAILED_STEPS, ids=FAILED_IDS)
def test_failing_first_port_is_closed_and_second_used(capsys, setup, line, error_type):
    driver = FakeDriver()
    first = setup(driver)
    install(driver, [first, B])
    outcome = attempt(capsys)
    assert outcome.error is None
    assert outcome.result == 0
    assert outcome.printed == [FOUND + B, SENDING, "0"]
    assert made(driver) == [first, B]
    assert closes(driver) == {first: 1, B: 1}
    first_close, second_close = driver.of("close")
    assert first_close.port is first
    assert first_close.line == line  # the failed step's line
    assert isinstance(first_close.handled, error_type)
    assert second_close.line == CLOSE
    assert second_close.handled is None
    # first's close happens before the next port is tried
    steps = driver.steps()
    assert steps.index((first, "close")) < steps.index((B, "GsmModem"))
    assert [m.sent for m in driver.modems][0] == []
    assert [c.port for c in driver.of("sendSms")] == [B]


def test_failing_print_of_the_announcement_passes_on(capsys, monkeypatch):
    real_print = builtins.print

    def flaky_print(*args, **kwargs):
        if args and args[0] == FOUND + A:
            raise OSError("stdout is gone")
        real_print(*args, **kwargs)

    monkeypatch.setattr(builtins, "print", flaky_print)
    driver = install(FakeDriver(), [A, B])
    outcome = attempt(capsys)
    assert outcome.result == 0
    assert outcome.printed == [FOUND + B, SENDING, "0"]
    assert closes(driver) == {A: 1, B: 1}
    assert driver.of("close")[0].line == ANNOUNCE


@pytest.mark.parametrize(
    "failures, ports, expected_made, expected_closes",
    [
        ({(A, "GsmModem"): ModemError("no such device")}, [A, B], [A], {}),
        ({(A, "GsmModem"): KeyboardInterrupt()}, [A, B], [A], {}),
        ({(A, "connect"): OSError, (B, "GsmModem"): ModemError("no such device")},
         [A, B, C], [A, B], {A: 1}),
    ],
    ids=["exception-subclass", "keyboard-interrupt", "after-a-failed-port"],
)
def test_constructor_failure_ends_the_call(capsys, failures, ports, expected_made,
                                            expected_closes):
    driver = install(FakeDriver(failures), ports)
    outcome = attempt(capsys)
    error = [f for f in failures.values() if isinstance(f, BaseException)][0]
    assert outcome.error is error
    assert line_of(error) == MODEM
    assert outcome.printed == []
    assert made(driver) == expected_made
    assert closes(driver) == expected_closes
    assert len(driver.of("__next__")) == len(expected_made)  # no later port is taken


@pytest.mark.parametrize(
    "step, error",
    [
        ("connect", KeyboardInterrupt()),
        ("connect", SystemExit(3)),
        ("connect", GeneratorExit()),
        ("connect", Halt()),
        ("waitForNetworkCoverage", KeyboardInterrupt()),
        ("__format__", KeyboardInterrupt()),
        ("__format__", Halt()),
    ],
    ids=lambda v: v if isinstance(v, str) else type(v).__name__,
)
def test_base_exception_in_a_guarded_step_leaves_at_once(capsys, step, error):
    driver = FakeDriver()
    if step == "__format__":
        first = Port(A, driver, failure=error)
    else:
        first = A
        driver.fail(A, step, error)
    install(driver, [first, B])
    outcome = attempt(capsys)
    assert outcome.error is error
    assert line_of(error) == {"connect": CONNECT, "waitForNetworkCoverage": COVERAGE,
                              "__format__": ANNOUNCE}[step]
    assert outcome.printed == []
    assert made(driver) == [first]
    assert closes(driver) == {first: 0}
    assert len(driver.of("__next__")) == 1


def test_pin_missing_everywhere_passes_every_port_over(capsys):
    del SMS.PIN
    assert not hasattr(builtins, "PIN")
    driver = install(FakeDriver(), [A, B, C])
    outcome = attempt(capsys)
    assert_not_found(outcome)
    assert outcome.printed == []
    assert made(driver) == [A, B, C]
    assert driver.of("connect") == []  # the lookup fails before the call
    assert closes(driver) == {A: 1, B: 1, C: 1}
    for close in driver.of("close"):
        assert close.line == CONNECT
        assert type(close.handled) is NameError
        assert str(close.handled) == "name 'PIN' is not defined"
    assert driver.of("sendSms") == []


@pytest.mark.parametrize(
    "failures, ports",
    [
        ({(ANY, "connect"): ModemError}, [A, B]),
        ({(ANY, "waitForNetworkCoverage"): TimeoutError}, [A]),
        ({(A, "connect"): OSError, (B, "waitForNetworkCoverage"): ModemError}, [A, B, "fmt"]),
    ],
    ids=["all-connect", "one-port-no-coverage", "mixed"],
)
def test_all_ports_failing_sends_nothing(capsys, failures, ports):
    driver = FakeDriver(failures)
    ports = [Port(C, driver, failure=ValueError) if p == "fmt" else p for p in ports]
    install(driver, ports)
    outcome = attempt(capsys)
    assert_not_found(outcome)
    assert outcome.error.__context__ is None  # the port failures were all handled
    assert outcome.printed == []
    assert made(driver) == ports
    assert closes(driver) == {p: 1 for p in ports}
    assert driver.of("sendSms") == []
    assert driver.of("__bool__") == []  # modem is None again at the truth test


@pytest.mark.parametrize("close_error", [AttributeError, OSError])
def test_exception_from_closing_a_failed_port_is_dropped(capsys, close_error):
    driver = install(FakeDriver({(A, "connect"): ModemError, (A, "close"): close_error}),
                     [A, B])
    outcome = attempt(capsys)
    assert outcome.error is None
    assert outcome.result == 0
    assert outcome.printed == [FOUND + B, SENDING, "0"]
    assert closes(driver) == {A: 1, B: 1}


@pytest.mark.parametrize("setup, line, error_type", FAILED_STEPS[:3], ids=FAILED_IDS[:3])
def test_base_exception_from_closing_a_failed_port_leaves(capsys, setup, line, error_type):
    driver = FakeDriver()
    first = setup(driver)
    interrupt = KeyboardInterrupt()
    driver.fail(first, "close", interrupt)
    install(driver, [first, B])
    outcome = attempt(capsys)
    assert outcome.error is interrupt
    assert line_of(interrupt) == line
    assert isinstance(interrupt.__context__, error_type)
    assert outcome.printed == []
    assert made(driver) == [first]
    assert closes(driver) == {first: 1}


# Missing and rebound globals --------------------------------------------------------


@pytest.mark.parametrize(
    "name, line", [("serial_ports", PORTS), ("GsmModem", MODEM), ("BAUDRATE", MODEM)]
)
def test_global_missing_everywhere(capsys, name, line):
    driver = install(FakeDriver(), [A])
    delattr(SMS, name)
    assert not hasattr(builtins, name)
    outcome = attempt(capsys)
    assert type(outcome.error) is NameError
    assert str(outcome.error) == "name '%s' is not defined" % name
    assert line_of(outcome.error) == line
    assert outcome.printed == []
    assert made(driver) == []


@pytest.mark.parametrize("name", ["serial_ports", "GsmModem", "BAUDRATE", "PIN"])
def test_global_missing_from_module_is_taken_from_builtins(capsys, monkeypatch, name):
    driver = FakeDriver()
    values = {"serial_ports": driver.serial_ports([A]), "GsmModem": driver.GsmModem,
              "BAUDRATE": 9600, "PIN": "0000"}
    SMS.serial_ports, SMS.GsmModem, SMS.BAUDRATE, SMS.PIN = (
        values["serial_ports"], values["GsmModem"], 115200, None)
    delattr(SMS, name)
    monkeypatch.setattr(builtins, name, values[name], raising=False)
    outcome = attempt(capsys)
    assert outcome.result == 0
    assert driver.of("GsmModem")[0].args == (A, 9600 if name == "BAUDRATE" else 115200)
    assert driver.of("connect")[0].args == ("0000" if name == "PIN" else None,)


def test_rebinding_globals_between_calls_takes_effect(capsys):
    first = install(FakeDriver(), [A])
    SMS.BAUDRATE, SMS.PIN = 9600, "1234"
    assert attempt(capsys).result == 0
    second = install(FakeDriver(statuses=[1]), [B])
    SMS.BAUDRATE, SMS.PIN = 57600, None
    outcome = attempt(capsys)
    assert outcome.result == 1
    assert outcome.printed == [FOUND + B, SENDING, "1"]
    assert [c[1:4] for c in first.calls if c.step in ("GsmModem", "connect")] == [
        ("GsmModem", (A, 9600), {}), ("connect", ("1234",), {})]
    assert [c[1:4] for c in second.calls if c.step in ("GsmModem", "connect")] == [
        ("GsmModem", (B, 57600), {}), ("connect", (None,), {})]
    assert len(first.of("serial_ports")) == 1


def test_module_print_and_exception_are_not_used(capsys):
    used = []
    SMS.print = lambda *args, **kwargs: used.append(args)
    SMS.Exception = 42  # neither matched nor raised by name
    driver = install(FakeDriver({(A, "connect"): OSError}), [A, B])
    outcome = attempt(capsys)
    assert outcome.result == 0
    assert outcome.printed == [FOUND + B, SENDING, "0"]
    install(FakeDriver(), [])
    assert_not_found(attempt(capsys))
    assert used == []
    assert closes(driver) == {A: 1, B: 1}


def test_print_is_the_builtins_print_with_one_argument(capsys, monkeypatch):
    printed = []

    def recording_print(*args, **kwargs):
        frame = sys._getframe(1)
        printed.append((args, kwargs, frame.f_code.co_name, frame.f_lineno))

    monkeypatch.setattr(builtins, "print", recording_print)
    status = object()
    driver = FakeDriver(statuses=[status])
    install(driver, [Port("COM7", driver)])
    assert SMS.send_sms(PHONE, TEXT) is status
    assert printed == [
        ((FOUND + "COM7",), {}, "send_sms", ANNOUNCE),
        ((SENDING,), {}, "send_sms", SEND_NOTICE),
        ((status,), {}, "send_sms", PRINT_STATUS),
    ]
    assert type(printed[0][0][0]) is str
    assert driver.of("__format__")[0].args == ("",)


# Sending -------------------------------------------------------------------------------


def _fail_print_of(message):
    def setup(driver, monkeypatch, error):
        real_print = builtins.print

        def failing_print(*args, **kwargs):
            if args == (message,):
                raise error
            real_print(*args, **kwargs)

        monkeypatch.setattr(builtins, "print", failing_print)

    return setup


def _fail_send(driver, monkeypatch, error):
    driver.fail(A, "sendSms", error)


def _fail_status_read(n):
    def setup(driver, monkeypatch, error):
        driver.statuses = (error,) if n == 1 else (0, error)

    return setup


@pytest.mark.parametrize(
    "setup, error, line, printed",
    [
        (_fail_print_of(SENDING), OSError("stdout closed"), SEND_NOTICE, [FOUND + A]),
        (_fail_send, ModemError("+CMS ERROR: 500"), SEND, [FOUND + A, SENDING]),
        (_fail_send, KeyboardInterrupt(), SEND, [FOUND + A, SENDING]),
        (_fail_status_read(1), ModemError("status"), PRINT_STATUS, [FOUND + A, SENDING]),
        (_fail_status_read(2), ModemError("status"), STATUS, [FOUND + A, SENDING, "0"]),
    ],
    ids=["print", "sendSms", "sendSms-interrupt", "first-status-read", "second-status-read"],
)
def test_failure_while_sending_closes_once_and_reraises(capsys, monkeypatch, setup, error,
                                                        line, printed):
    driver = install(FakeDriver(), [A, B])
    setup(driver, monkeypatch, error)
    outcome = attempt(capsys)
    assert outcome.error is error
    assert line_of(error) == line  # one entry: the re-raise adds none
    assert outcome.printed == printed
    assert outcome.result is None
    assert closes(driver) == {A: 1}
    close, = driver.of("close")
    assert close.line == CLOSE
    assert close.handled is error
    assert error.__context__ is None


def test_close_failing_after_success(capsys):
    error = OSError("port vanished")
    driver = install(FakeDriver({(A, "close"): error}), [A])
    outcome = attempt(capsys)
    assert outcome.error is error
    assert outcome.result is None
    assert line_of(error) == CLOSE
    assert error.__context__ is None
    assert outcome.printed == [FOUND + A, SENDING, "0"]
    assert closes(driver) == {A: 1}
    assert len(driver.of("status")) == 2


@pytest.mark.parametrize("close_error", [OSError("port vanished"), KeyboardInterrupt()],
                         ids=lambda e: type(e).__name__)
def test_close_failing_after_failed_send(capsys, close_error):
    send_error = ModemError("+CMS ERROR: 38")
    driver = install(FakeDriver({(A, "sendSms"): send_error, (A, "close"): close_error}), [A])
    outcome = attempt(capsys)
    assert outcome.error is close_error
    assert line_of(close_error) == CLOSE
    assert close_error.__context__ is send_error
    assert line_of(send_error) == SEND
    assert outcome.printed == [FOUND + A, SENDING]
    assert closes(driver) == {A: 1}


class Shown:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_status_changing_between_reads(capsys):
    first, second = Shown("ENROUTE"), Shown("DELIVERED")
    driver = install(FakeDriver(statuses=[first, second]), [A])
    outcome = attempt(capsys)
    assert outcome.result is second
    assert outcome.printed == [FOUND + A, SENDING, "ENROUTE"]
    assert [c.line for c in driver.of("status")] == [PRINT_STATUS, STATUS]


def test_driver_that_keeps_and_alters_the_keywords(capsys):
    driver = install(FakeDriver(keep_kwargs=True), [A])
    for _ in range(3):
        assert attempt(capsys).result == 0
    sent = [kwargs for m in driver.modems for _, kwargs in m.sent]
    assert [list(kwargs.items()) for kwargs in sent] == [KWARGS] * 3
    assert all(kwargs["waitForDeliveryReport"] is False for kwargs in sent)
    kept = driver.kept_kwargs
    assert len({id(k) for k in kept}) == 3  # a fresh mapping per call
    assert all(k["deliveryTimeout"] == 0 and k["extra"] == "left behind" for k in kept)


@pytest.mark.parametrize(
    "failures, truth, error_type, line",
    [({}, False, Exception, NOT_FOUND_LINE), ({(A, "__bool__"): ModemError}, True, ModemError,
                                               CHECK)],
    ids=["false", "truth-test-raises"],
)
def test_found_modem_that_is_not_true(capsys, failures, truth, error_type, line):
    driver = install(FakeDriver(failures, truth=truth), [A, B])
    outcome = attempt(capsys)
    assert type(outcome.error) is error_type
    if error_type is Exception:
        assert outcome.error.args == NOT_FOUND
    assert line_of(outcome.error) == line
    assert outcome.printed == [FOUND + A]
    assert closes(driver) == {A: 0}
    assert driver.of("sendSms") == []
    assert driver.of("__bool__")[0].line == CHECK


@pytest.mark.parametrize(
    "phone_number, text",
    [(15550100, b"bytes"), (None, ["a", "list"]), (object(), {"not": "a string"}),
     ("+1", "")],
    ids=["int-bytes", "none-list", "object-dict", "empty-text"],
)
def test_arguments_reach_the_driver_unchanged(capsys, phone_number, text):
    driver = install(FakeDriver(), [A])
    assert attempt(capsys, phone_number, text).result == 0
    (args, _), = driver.modems[0].sent
    assert args[0] is phone_number and args[1] is text and len(args) == 2


# The frame: lines, locals, the handled exception ------------------------------------


def test_lines_seen_from_inside_each_driver_call(capsys, monkeypatch):
    seen = []
    real_print = builtins.print

    def recording_print(*args, **kwargs):
        seen.append(("print", sys._getframe(1).f_lineno))
        real_print(*args, **kwargs)

    monkeypatch.setattr(builtins, "print", recording_print)
    driver = FakeDriver()
    install(driver, [Port(A, driver)])
    assert SMS.send_sms(PHONE, TEXT) == 0
    calls = list(driver.calls)
    assert all(c.caller == "send_sms" for c in calls)
    assert all(c.filename.endswith("celltext/send_sms.py") for c in calls)
    assert all(c.outer == "test_lines_seen_from_inside_each_driver_call" for c in calls)
    assert [(c.step, c.line) for c in calls] == [
        ("serial_ports", PORTS), ("__iter__", PORTS), ("__next__", PORTS),
        ("GsmModem", MODEM), ("connect", CONNECT), ("waitForNetworkCoverage", COVERAGE),
        ("__format__", ANNOUNCE), ("__bool__", CHECK), ("sendSms", SEND),
        ("status", PRINT_STATUS), ("status", STATUS), ("close", CLOSE),
    ]
    assert seen == [("print", ANNOUNCE), ("print", SEND_NOTICE), ("print", PRINT_STATUS)]
    assert all(c.handled is None for c in calls)


def test_lines_seen_while_passing_ports_over(capsys):
    driver = install(FakeDriver({(A, "connect"): ModemError,
                                 (B, "waitForNetworkCoverage"): ModemError}), [A, B, C])
    assert attempt(capsys).result == 0
    assert [(c.port, c.step, c.line) for c in driver.calls if c.port is not None] == [
        (A, "GsmModem", MODEM), (A, "connect", CONNECT), (A, "close", CONNECT),
        (B, "GsmModem", MODEM), (B, "connect", CONNECT),
        (B, "waitForNetworkCoverage", COVERAGE), (B, "close", COVERAGE),
        (C, "GsmModem", MODEM), (C, "connect", CONNECT),
        (C, "waitForNetworkCoverage", COVERAGE), (C, "__bool__", CHECK),
        (C, "sendSms", SEND), (C, "close", CLOSE),
    ]
    assert [c.line for c in driver.of("__next__")] == [PORTS] * 3


@pytest.mark.parametrize(
    "failures, ports, truth, statuses, line, expected",
    [
        ({}, [], True, (0,), NOT_FOUND_LINE, lambda d, p: {"modem": None}),
        ({(ANY, "connect"): ModemError}, [A, B], True, (0,), NOT_FOUND_LINE,
         lambda d, p: {"modem": None, "port": B}),
        ({}, [A], False, (0,), NOT_FOUND_LINE,
         lambda d, p: {"modem": d.modems[0], "port": A}),
        ({(A, "connect"): ModemError, (B, "sendSms"): ModemError}, [A, B], True, (0,), SEND,
         lambda d, p: {"modem": d.modems[1], "port": B}),
        ({(A, "GsmModem"): ModemError}, [A], True, (0,), MODEM,
         lambda d, p: {"modem": None, "port": A}),
        ({(A, "connect"): ModemError, (B, "GsmModem"): ModemError}, [A, B], True, (0,), MODEM,
         lambda d, p: {"modem": None, "port": B}),
        ({}, [A], True, (0, ModemError), STATUS,
         lambda d, p: {"modem": d.modems[0], "port": A, "sentSms": "sent"}),
        ({(A, "close"): OSError}, [A], True, (0,), CLOSE,
         lambda d, p: {"modem": d.modems[0], "port": A, "sentSms": "sent"}),
    ],
    ids=["58-empty", "58-after-failed-ports", "58-false-modem", "61", "49", "49-second-port",
         "68", "70"],
)
def test_traceback_frame_locals(capsys, monkeypatch, failures, ports, truth, statuses, line,
                                expected):
    driver = install(FakeDriver(failures, statuses=statuses, truth=truth), ports)
    sent = []
    real_sms = FakeModem.sendSms

    def remember(self, *args, **kwargs):
        result = real_sms(self, *args, **kwargs)
        sent.append(result)
        return result

    monkeypatch.setattr(FakeModem, "sendSms", remember)
    phone_number, text = object(), object()
    outcome = attempt(capsys, phone_number, text)
    assert line_of(outcome.error) == line
    entry = tb_entry(outcome.error, "send_sms")
    assert entry.tb_lineno == line
    want = dict(expected(driver, ports), phone_number=phone_number, text=text)
    if want.get("sentSms") == "sent":
        want["sentSms"] = sent[0]
        assert isinstance(sent[0], FakeSent)
    got = dict(entry.tb_frame.f_locals)
    assert set(got) == set(want)
    for name, value in want.items():
        assert got[name] is value, name


class Held:
    """An argument or port that only the call's frame keeps once the call has failed."""

    def __format__(self, spec):
        return "held"


# The ways a program that keeps a failure's traceback (logging, a test runner) lets go of
# what the failure's frames held.
CLEARING = {
    "frame.clear()": lambda entry: entry.tb_frame.clear(),
    "traceback.clear_frames()": traceback.clear_frames,
}


@pytest.mark.parametrize("clear", list(CLEARING.values()), ids=list(CLEARING))
def test_clearing_a_kept_frame_releases_its_locals(sms_or_twin, clear):
    module = sms_or_twin
    modems = []

    class Modem:
        def __init__(self, port, baudrate):
            self.port = port
            modems.append(weakref.ref(self))

        def connect(self, pin):
            pass

        def waitForNetworkCoverage(self, timeout):
            pass

        def sendSms(self, *args, **kwargs):
            del self, args, kwargs  # only send_sms's frame is to hold them
            raise ModemError()

        def close(self):
            pass

    phone_number, text, port = Held(), Held(), Held()
    module.serial_ports, module.GsmModem = (lambda: [port]), Modem
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        with pytest.raises(ModemError) as raised:
            module.send_sms(phone_number, text)
    module.serial_ports = module.GsmModem = None
    watched = dict(phone_number=weakref.ref(phone_number), text=weakref.ref(text),
                   port=weakref.ref(port), modem=modems[0])
    del phone_number, text, port
    entry = tb_entry(raised.value, "send_sms")
    # Not read through f_locals, which to 3.12 copies the locals into a mapping that
    # clearing leaves alone, for a Python frame as for celltext's.
    assert [name for name, ref in watched.items() if ref() is None] == []
    clear(entry)
    assert [name for name, ref in watched.items() if ref() is not None] == []


@pytest.mark.parametrize("hook", [None, sys.settrace, sys.setprofile],
                         ids=["no-hook", "trace", "profile"])
def test_driver_sees_current_locals(capsys, monkeypatch, hook):
    # A debugger stopped inside the driver shows the caller's locals as they are now,
    # whether or not a hook was set before the call (breakpoint() sets one only then).
    hook = hook or (lambda function: None)
    seen = []
    real_connect = FakeModem.connect

    def connect(self, *args, **kwargs):
        caller = dict(sys._getframe(1).f_locals)
        seen.append((caller.pop("port"), caller.pop("modem") is self, sorted(caller)))
        return real_connect(self, *args, **kwargs)

    monkeypatch.setattr(FakeModem, "connect", connect)
    install(FakeDriver({(A, "connect"): ModemError}), [A, B])
    hook(lambda *args: None)
    try:
        outcome = attempt(capsys)
    finally:
        hook(None)
    assert outcome.result == 0
    assert seen == [(A, True, ["phone_number", "text"]), (B, True, ["phone_number", "text"])]


@pytest.mark.parametrize(
    "failures, ports, outcome_type",
    [
        ({}, [A], None),
        ({(A, "connect"): ModemError}, [A, B], None),
        ({(A, "sendSms"): ModemError}, [A], ModemError),
        ({(A, "sendSms"): ModemError, (A, "close"): OSError}, [A], OSError),
        ({(A, "close"): OSError}, [A], OSError),
        ({(ANY, "connect"): ModemError}, [A, B], Exception),
        ({(A, "connect"): ModemError, (A, "close"): KeyboardInterrupt}, [A, B],
         KeyboardInterrupt),
        ({(A, "connect"): Halt}, [A], Halt),
    ],
    ids=["success", "failed-port-then-success", "send-fails", "send-and-close-fail",
         "close-fails", "not-found", "close-of-failed-port-interrupted", "connect-halts"],
)
def test_handled_exception_is_restored(capsys, failures, ports, outcome_type):
    install(FakeDriver(failures), ports)
    here = sys._getframe()
    try:
        raise LookupError("the caller's own")
    except LookupError as outer:
        outcome = attempt(capsys)
        assert sys.exc_info()[1] is outer
        assert sys._getframe() is here
    if outcome_type is None:
        assert outcome.error is None
    else:
        assert type(outcome.error) is outcome_type
    assert sys.exc_info() == (None, None, None)


# Leaks -----------------------------------------------------------------------------------


def test_no_references_or_memory_kept_across_calls(monkeypatch):
    # Fresh string objects, so that their reference counts are ours alone.
    port_a, port_b = "".join(["/dev/", "leakA"]), "".join(["/dev/", "leakB"])
    phone, text = "".join(["+1555", "0199"]), "".join(["leak ", "test"])
    status = Shown("ok")
    ok = FakeDriver(statuses=[status])
    failing_port = FakeDriver({(port_a, "connect"): ModemError,
                               (port_a, "close"): AttributeError}, statuses=[status])
    send_fails = FakeDriver({(ANY, "sendSms"): ModemError})
    close_fails = FakeDriver({(ANY, "sendSms"): ModemError, (ANY, "close"): OSError})
    none_found = FakeDriver({(ANY, "waitForNetworkCoverage"): TimeoutError})
    cases = [
        (ok, ok.serial_ports([port_a, port_b]), None),
        (ok, ok.serial_ports([port_a, port_b]), None),
        (failing_port, failing_port.serial_ports([port_a, port_b]), None),
        (send_fails, send_fails.serial_ports([port_a]), ModemError),
        (close_fails, close_fails.serial_ports([port_a]), OSError),
        (none_found, none_found.serial_ports([port_a, port_b]), Exception),
        (ok, ok.serial_ports([]), Exception),
    ]
    watched = [ok.GsmModem, failing_port.GsmModem, FakeModem, FakeSent, ModemError,
               port_a, port_b, phone, text, status]
    send = SMS.send_sms

    def round_():
        for driver, ports, error_type in cases:
            SMS.serial_ports, SMS.GsmModem = ports, driver.GsmModem
            try:
                result = send(phone, text)
                assert error_type is None and result is status
            except Exception as error:
                assert type(error) is error_type
            driver.reset()

    with open(os.devnull, "w") as sink:
        monkeypatch.setattr(sys, "stdout", sink)
        # 400 rounds of 7 calls a batch: one block kept in every 40 calls shows.
        assert_no_leaks(round_, lambda: watched, rounds=400, warmup=200)


def test_debugger_view_of_the_running_frame(capsys, monkeypatch):
    # What a debugger shows after going up from code that send_sms called: the arguments
    # and the locals bound so far, as for a Python function.
    seen = []

    def connect(self, pin):
        caller = sys._getframe(1)
        seen.append(inspect.formatargvalues(*inspect.getargvalues(caller)))
        seen.append(sorted(caller.f_locals))

    monkeypatch.setattr(FakeModem, "connect", connect)
    install(FakeDriver(), [A])
    assert attempt(capsys, "+1555", "hi").result == 0
    assert seen == ["(phone_number='+1555', text='hi')", ["modem", "phone_number", "port", "text"]]


# Frame jumps --------------------------------------------------------------------------


# Lines that a debugger asks the frame to jump to: before the function, an earlier step,
# later steps, past the end.
JUMP_TARGETS = [1, CONNECT, SEND, CLOSE, 1000]


def run_asking_a_jump(module, target, asked_from="callee"):
    """send_sms of `module` over ports A and B, A's coverage wait failing. Inside that
    wait (`asked_from` "callee": from its body; "line event": from its first 'line' trace
    event) a debugger's trace function asks send_sms's frame to jump to `target` (None:
    nothing is asked). Returns (refusal or None, the frame's line right after, the error
    of A's wait, the driver, the result)."""
    asked = []

    def on_wait():
        if asked or target is None or asked_from != "callee":
            return
        ask_jump(sys._getframe(2), target, asked)

    error = ModemError("no coverage")
    driver = FakeDriver({(A, "waitForNetworkCoverage"): error}, on_wait=on_wait)
    module.serial_ports = driver.serial_ports([A, B])
    module.GsmModem = driver.GsmModem
    from_line_event = asked_from == "line event" and target is not None
    with contextlib.ExitStack() as stack:
        stack.enter_context(contextlib.redirect_stdout(io.StringIO()))
        if from_line_event:
            stack.enter_context(jump_asked_from_a_line_event("waitForNetworkCoverage", target,
                                                             asked))
        try:
            result = module.send_sms(PHONE, TEXT)
        except Exception as failure:  # a twin's frame that moved may end anywhere
            result = failure
    refusal, line_after = asked or (None, None)
    return refusal, line_after, error, driver, result


@pytest.mark.parametrize("asked_from", ["callee", "line event"])
@pytest.mark.parametrize("target", JUMP_TARGETS)
def test_running_frame_refuses_a_jump(twin, target, asked_from):
    # Debuggers set a trace function on every frame of the stack. A jump asked of the
    # frame in the middle of a call is refused as the same interpreter refuses it to the
    # twin's frame at the same step, and whatever the answer the frame stays where it is:
    # it reports the failing step at that step's line (both as the traceback entry's line
    # and as its instruction's), and every later step at its own.
    refusal, line_after, error, driver, result = answered_jump(
        run_asking_a_jump, SMS, twin, "send_sms", target, asked_from)
    assert line_after == (COVERAGE if refusal is not None else target)
    _, _, plain_error, plain_driver, plain_result = run_asking_a_jump(SMS, None)
    assert line_of(error) == line_of(plain_error) == COVERAGE
    assert tb_instruction_lines(error, "send_sms") == [COVERAGE]

    def lines(driver):
        # The step that was asked records itself after the request: an accepted one shows
        # until that step ends.
        return [(c.port, c.step, c.line) for c in driver.calls
                if (c.port, c.step) != (A, "waitForNetworkCoverage")]

    assert lines(driver) == lines(plain_driver)
    assert len(driver.calls) == len(plain_driver.calls)
    assert result == plain_result == 0


# Recursion ----------------------------------------------------------------------------

RECURSION = """
    import sys
    import celltext.send_sms as native
    from support import load_twin
    twin = load_twin()
    how = sys.argv[1]
    # A limit that a sanitizer build's larger C frames also reach within the C stack.
    sys.setrecursionlimit(400)

    def depth_reached(module):
        depth = [0]

        def counted(*args):
            depth[0] += 1
            if how == "call":
                return module.send_sms(*args)
            if how == "unpacked":
                return module.send_sms(*args, **{})
            return type(module.send_sms).__call__(module.send_sms, *args)

        module.serial_ports = lambda: ["port"]
        module.GsmModem = module.send_sms if how == "direct" else counted
        try:
            module.send_sms("+1", "hi")
        except RecursionError as error:
            tb, entries = error.__traceback__, 0
            while tb is not None:
                entries += tb.tb_frame.f_code.co_name == "send_sms"
                tb = tb.tb_next
            return [depth[0] if how != "direct" else entries, str(error)]
        return "no RecursionError"

    facts = {"native": depth_reached(native), "twin": depth_reached(twin)}

    class Modem:
        def __init__(self, port, baudrate):
            pass
        def connect(self, pin):
            pass
        def waitForNetworkCoverage(self, timeout):
            pass
        def sendSms(self, *args, **kwargs):
            return type("Sent", (), {"status": 0})()
        def close(self):
            pass

    native.GsmModem = Modem
    facts["after"] = native.send_sms("+1", "hi")
    emit(**facts)
"""


@pytest.mark.parametrize("how", ["direct", "call", "unpacked", "tp_call"])
def test_unbounded_recursion_raises_recursion_error(how):
    # GsmModem bound to send_sms itself, or to Python code that calls it back through the
    # fast call, an unpacked call or tp_call: RecursionError at the depth that the
    # interpreted module reaches, and the interpreter goes on.
    facts = facts_of(RECURSION, args=[how])
    native_depth, message = facts["native"]
    assert message.startswith("maximum recursion depth exceeded")
    assert native_depth > 100
    assert facts["native"] == facts["twin"]
    assert facts["after"] == 0


# Run by a raised limit: the program's Python frames may then go far deeper than the C
# stack holds celltext's levels (from 3.11 the twin's frames are off the C stack). The
# calls raise RecursionError before the stack runs out, on the main thread and on a
# thread with a small stack, and the interpreter goes on.
RAISED_LIMIT = """
    import sys, threading
    import celltext.send_sms as sms

    how, where = sys.argv[1], sys.argv[2]
    sys.setrecursionlimit(50000)
    outcome = []

    def recurse():
        def again(*args):
            return sms.send_sms(*args)

        sms.serial_ports = lambda: ["port"]
        sms.GsmModem = sms.send_sms if how == "direct" else again
        try:
            sms.send_sms("+1", "hi")
        except RecursionError as error:
            outcome.append(str(error))

    if where == "main":
        recurse()
    elif where == "greenlet":
        # A greenlet runs on a slice of its thread's stack, saved and restored by switches.
        import greenlet
        greenlet.greenlet(recurse).switch()
    else:
        threading.stack_size(256 * 1024)
        worker = threading.Thread(target=recurse)
        worker.start()
        worker.join()

    class Modem:
        def __init__(self, port, baudrate):
            pass
        def connect(self, pin):
            pass
        def waitForNetworkCoverage(self, timeout):
            pass
        def sendSms(self, *args, **kwargs):
            return type("Sent", (), {"status": 0})()
        def close(self):
            pass

    sms.GsmModem = Modem
    emit(outcome=outcome, after=sms.send_sms("+1", "hi"))
"""


@pytest.mark.parametrize("where", ["main", "small-stack-thread", "greenlet"])
@pytest.mark.parametrize("how", ["direct", "call"])
def test_recursion_with_a_raised_limit_stops_before_the_c_stack_ends(how, where):
    if where == "greenlet":
        pytest.importorskip("greenlet")
    facts = facts_of(RAISED_LIMIT, args=[how, where])
    assert facts == {"outcome": ["maximum recursion depth exceeded"], "after": 0}


def test_recursion_through_connect_with_several_ports_ends():
    # connect() calls send_sms again: every level catches the deeper level's
    # RecursionError as an Exception and tries its next port, which recurses again. The
    # interpreter lets handlers go 50 levels past the limit and aborts the process beyond
    # that; send_sms never takes that allowance, so the search ends with an exception.
    result = run_python("""
        import sys
        import celltext.send_sms as sms

        class Modem:
            def __init__(self, port, baudrate):
                pass
            def connect(self, pin):
                sms.send_sms("+1", "again")
            def close(self):
                pass

        sms.GsmModem = Modem
        sms.serial_ports = lambda: ["a", "b"]
        # Each level tries both ports, so the search takes about 2 ** (limit / 2) calls.
        depth, frame = 0, sys._getframe()
        while frame is not None:
            depth, frame = depth + 1, frame.f_back
        sys.setrecursionlimit(depth + 30)
        try:
            sms.send_sms("+1", "hi")
        except Exception as error:
            print(type(error).__name__, error)
        sys.setrecursionlimit(1000)
        sms.serial_ports = lambda: []
        try:
            sms.send_sms("+1", "hi")
        except Exception as error:
            print("after:", error)
    """)
    assert result.stdout.splitlines() == ["Exception Gsm Device Not Found",
                                          "after: Gsm Device Not Found"]


# The driver's leftover timer -----------------------------------------------------------


def program_job():
    pass


@pytest.mark.parametrize("wait_fails", [False, True], ids=["wait-returns", "wait-raises"])
@pytest.mark.parametrize("own_class", [False, True], ids=["driver-class", "program-subclass"])
def test_timer_left_by_the_coverage_wait_is_cancelled(capsys, wait_fails, own_class):
    # The driver's wait starts a non-daemon timer for its whole timeout and leaves it
    # running, which would keep the program alive long after the send. That timer alone is
    # cancelled, whether the modem's class is the driver's or the program's own subclass
    # of it. Every other timer runs on, started before the wait or during it, whatever it
    # runs: the leftover of an earlier wait, the program's functions and closures, even a
    # function of the driver's own module.
    earlier = FakeDriver(coverage_timer=True)
    earlier.GsmModem("earlier").waitForNetworkCoverage(30)
    program_timers = earlier.timers + [threading.Timer(30, program_job)]
    program_timers[-1].start()

    def program_closure():
        return program_timers

    def on_wait():
        for function in (program_job, program_closure, driver_function):
            timer = threading.Timer(30, function)
            timer.start()
            program_timers.append(timer)

    failures = {(A, "waitForNetworkCoverage"): ModemError} if wait_fails else {}
    driver = install(FakeDriver(failures, coverage_timer=True, on_wait=on_wait), [A, B])
    if own_class:
        class ProgramModem(driver.GsmModem):
            pass

        SMS.GsmModem = ProgramModem
    try:
        assert attempt(capsys).result == 0
        started = driver.timers
        assert len(started) == (2 if wait_fails else 1)
        for timer in started:
            timer.join(5)
            assert not timer.is_alive()
        assert len(program_timers) == (8 if wait_fails else 5)
        # Cancelling is setting `finished`, which the timer's thread then sees.
        assert [timer.finished.is_set() for timer in program_timers] == [False] * len(program_timers)
    finally:
        for timer in program_timers + driver.timers:
            timer.cancel()


def tripping_timer_class(point):
    """A threading.Timer whose cancel(), or each read of whose `function`, raises
    KeyboardInterrupt, as if Ctrl-C came right then."""

    class TrippingTimer(threading.Timer):
        @property
        def function(self):
            if point == "timer.function":
                raise KeyboardInterrupt(point)
            return self.__dict__["function"]

        @function.setter
        def function(self, function):
            self.__dict__["function"] = function

        def cancel(self):
            if point == "timer.cancel()":
                raise KeyboardInterrupt(point)
            threading.Timer.cancel(self)

    return TrippingTimer


KEYBOARD_INTERRUPT_POINTS = ["threading.enumerate()", "timer.function",
                             "sys._current_frames()", "timer.cancel()"]


@pytest.mark.parametrize("wait_fails", [False, True], ids=["wait-returns", "wait-raises"])
@pytest.mark.parametrize("point", KEYBOARD_INTERRUPT_POINTS)
def test_keyboard_interrupt_while_cancelling_the_timer_leaves(sms_or_twin, capsys, monkeypatch,
                                                             point, wait_fails):
    # Ctrl-C while the leftover timer of the wait is being looked for or cancelled ends the
    # send at the coverage step, as a `finally:` block there would: after a failed wait
    # with that failure as its context. The search goes no further and nothing is sent.
    module = sms_or_twin
    armed = []
    real_enumerate, real_current_frames = threading.enumerate, sys._current_frames

    def tripping(real, name):
        def call():
            if point == name and armed:
                raise KeyboardInterrupt(point)
            return real()
        return call

    monkeypatch.setattr(threading, "Timer", tripping_timer_class(point))
    monkeypatch.setattr(threading, "enumerate", tripping(real_enumerate, "threading.enumerate()"))
    monkeypatch.setattr(sys, "_current_frames",
                        tripping(real_current_frames, "sys._current_frames()"))
    wait_error = ModemError("no coverage")
    failures = {(A, "waitForNetworkCoverage"): wait_error} if wait_fails else {}
    driver = FakeDriver(failures, coverage_timer=True, on_wait=lambda: armed.append(True))
    module.serial_ports = driver.serial_ports([A, B])
    module.GsmModem = driver.GsmModem
    try:
        outcome = attempt(capsys, module=module)
    finally:
        for timer in driver.timers:
            timer.finished.set()
    assert type(outcome.error) is KeyboardInterrupt and outcome.error.args == (point,)
    assert outcome.error.__context__ is (wait_error if wait_fails else None)
    (entry,) = tb_entries(outcome.error, "send_sms")
    assert entry.tb_lineno == COVERAGE
    assert outcome.printed == []
    assert driver.steps() == [(None, "serial_ports"), (None, "__iter__"), (None, "__next__"),
                              (A, "GsmModem"), (A, "connect"), (A, "waitForNetworkCoverage")]


def test_no_references_or_memory_kept_by_the_timer_bookkeeping(monkeypatch):
    # The bookkeeping after each wait, over timers that are objects alone (listed as live,
    # but no thread runs them): each wait leaves its own, brings up one that a wait still
    # running holds and one of the program's. The first port's wait fails, the second's
    # returns.
    listed = []

    class Modem:
        def __init__(self, port, baudrate):
            self.port = port

        def connect(self, pin):
            pass

        def waitForNetworkCoverage(self, timeout):
            block = [True]

            def _cancelBlock():
                block[0] = False

            t = threading.Timer(timeout, _cancelBlock)
            if self.port is None:
                running.append(sys._getframe())
                return t
            listed.extend([t, held, threading.Timer(30, program_job)])
            if self.port == "A":
                raise ModemError(self.port)
            return 25

        def sendSms(self, *args, **kwargs):
            return FakeSent(FakeDriver())

        def close(self):
            pass

    running = []
    held = Modem(None, None).waitForNetworkCoverage(30)
    monkeypatch.setattr(threading, "enumerate", lambda: list(listed))
    monkeypatch.setattr(sys, "_current_frames", lambda: {0: running[0]})
    SMS.GsmModem, SMS.serial_ports = Modem, lambda: ["A", "B"]
    phone, text = "".join(["+1555", "0199"]), "".join(["leak ", "test"])
    watched = [Modem, held, running[0], phone, text, ModemError]

    def round_():
        assert SMS.send_sms(phone, text) == 0
        cancelled = [t.finished.is_set() for t in listed]
        assert cancelled == [True, False, False] * 2
        del listed[:]

    with open(os.devnull, "w") as sink:
        monkeypatch.setattr(sys, "stdout", sink)
        assert_no_leaks(round_, lambda: watched, rounds=200, warmup=50)


# Why no device was found ------------------------------------------------------------------
#
# The "Gsm Device Not Found" exception keeps its class, message and args, and carries one
# note per port passed over, "<port>: <class name>: <str(exception)>", in the order the
# ports were tried; the ports that celltext's own serial_ports() could not open come
# first, and a search that yields no port says what it searched.

LINUX_PATTERN = "/dev/tty[A-Za-z]*"


def _driver_fails(failures, ports, truth=True):
    def setup(module):
        driver = FakeDriver(failures, truth=truth)
        module.serial_ports = driver.serial_ports(ports)
        module.GsmModem = driver.GsmModem

    return setup


def _pin_missing(module):
    _driver_fails({}, [A])(module)
    del module.PIN


def _unformattable_port(module):
    driver = FakeDriver()
    module.serial_ports = driver.serial_ports([Port(C, driver, failure=ValueError)])
    module.GsmModem = driver.GsmModem


def _own_search(platform, paths, open_errors, failures=None):
    """celltext's (or the twin's) own serial_ports, on fakes of sys, glob and serial."""
    def setup(module):
        driver = FakeDriver(failures or {(ANY, "connect"): ModemError})
        module.sys = FakeSys(platform)
        module.glob = FakeGlob(paths)
        module.serial = make_serial(open_errors=open_errors)
        module.GsmModem = driver.GsmModem

    return setup

WINDOWS_NAMES = ["COM%d" % n for n in range(1, 257)]

NOTE_CASES = [
    # id, setup, the notes
    ("refused-and-silent",
     _driver_fails({(A, "connect"): ModemError("SIM card PIN required"),
                    (B, "waitForNetworkCoverage"): TimeoutError}, [A, B]),
     [A + ": connecting: ModemError: SIM card PIN required",
      B + ": waiting for network coverage: TimeoutError: injected TimeoutError"]),
    ("pin-missing", _pin_missing, [A + ": connecting: NameError: name 'PIN' is not defined"]),
    ("announcement-fails", _unformattable_port,
     ["Port('/dev/fakeC'): announcing the port: ValueError: injected ValueError"]),
    ("found-modem-false", _driver_fails({(A, "connect"): OSError(5, "I/O error")}, [A, B],
                                        truth=False),
     [A + ": opening the port: OSError: [Errno 5] I/O error", B + ": its modem tests false"]),
    ("no-port-listed", _driver_fails({}, []),
     ["no serial port found: serial_ports() returned no port"]),
    ("own-search-finds-nothing", _own_search("linux", [], {}),
     ["no serial port found: searched /dev/tty[A-Za-z]*, probed 0 candidates"]),
    ("own-search-none-opens",
     _own_search("darwin", ["/dev/tty.a"], {"/dev/tty.a": OSError(13, "Permission denied")}),
     ["/dev/tty.a: opening the port: PermissionError: [Errno 13] Permission denied",
      "no serial port found: searched /dev/tty.*, probed 1 candidate"]),
    ("own-search-then-ports",
     # Names of no device: a real one would be opened for its lock.
     _own_search("linux", ["/dev/ttyFakeS0", "/dev/ttyFakeUSB0", "/dev/ttyFakeUSB1"],
                 {"/dev/ttyFakeUSB0": PortError("could not open port /dev/ttyFakeUSB0: busy")},
                 {("/dev/ttyFakeS0", "waitForNetworkCoverage"): TimeoutError("no answer"),
                  ("/dev/ttyFakeUSB1", "connect"): ModemError("CME 11")}),
     ["/dev/ttyFakeUSB0: opening the port: PortError: could not open port /dev/ttyFakeUSB0: busy",
      "/dev/ttyFakeS0: waiting for network coverage: TimeoutError: no answer",
      "/dev/ttyFakeUSB1: connecting: ModemError: CME 11"]),
    ("own-search-windows", _own_search("win32", [], {name: PortError("gone") for name in WINDOWS_NAMES}),
     [name + ": opening the port: PortError: gone" for name in WINDOWS_NAMES]
     + ["no serial port found: searched COM1 to COM256, probed 256 candidates"]),
]


@pytest.mark.parametrize("setup, notes", [c[1:] for c in NOTE_CASES], ids=[c[0] for c in NOTE_CASES])
def test_not_found_carries_a_note_per_port(sms_or_twin, capsys, setup, notes):
    module = sms_or_twin
    setup(module)
    with pytest.raises(Exception) as caught:
        module.send_sms(PHONE, TEXT)
    error = caught.value
    # What the interpreted module raises, unchanged: class, message, args, no cause.
    assert type(error) is Exception
    assert (error.args, str(error), repr(error)) == (NOT_FOUND, NOT_FOUND[0], "Exception('Gsm Device Not Found')")
    assert error.__cause__ is None and error.__context__ is None and not error.__suppress_context__
    assert [tb.tb_lineno for tb in tb_entries(error, "send_sms")] == [NOT_FOUND_LINE]
    # Nothing printed, but the announcement of a found modem that then tests false.
    assert (capsys.readouterr().out == "") != notes[-1].endswith("tests false")
    if module is not SMS:
        assert not hasattr(error, "__notes__")
        return
    assert vars(error) == {"__notes__": notes}
    if sys.version_info >= (3, 11):
        # The interpreter's own traceback shows them under the message.
        import traceback
        shown = traceback.format_exception_only(type(error), error)
        assert [line.rstrip("\n") for line in shown] == ["Exception: Gsm Device Not Found"] + notes


def test_serial_ports_called_by_itself_keeps_no_notes(capsys):
    # Only a send_sms that is listing ports hears the probe: a direct call, or one made
    # from the driver while a port is tried, adds nothing to the search's notes.
    SMS.serial = make_serial(open_errors={"/dev/ttyX": PortError("busy")})
    SMS.glob = FakeGlob(["/dev/ttyX"])
    assert SMS.serial_ports() == []
    driver = FakeDriver({(ANY, "connect"): ModemError("refused")})
    driver.GsmModem.connect = lambda self, pin: (SMS.serial_ports(), _raise_refused())[1]
    install(driver, [A])
    outcome = attempt(capsys)
    assert_not_found(outcome)
    assert outcome.error.__notes__ == [A + ": connecting: ModemError: refused"]


def _raise_refused():
    raise ModemError("refused")


class Tracked(Exception):
    """An exception that the test can watch die."""

    alive = []

    def __init__(self, *args):
        super().__init__(*args)
        Tracked.alive.append(weakref.ref(self))


def test_notes_keep_no_failed_port_alive(capsys):
    # The notes are strings: once the search is over, nothing of the failed ports (their
    # exceptions, the tracebacks and frames those hold, their modems) is kept by the
    # exception that reports them.
    del Tracked.alive[:]
    driver = install(FakeDriver({(A, "connect"): Tracked, (B, "waitForNetworkCoverage"): Tracked}),
                     [A, B])
    outcome = attempt(capsys)
    assert_not_found(outcome)
    modems = [weakref.ref(m) for m in driver.modems]
    driver.reset()  # the driver's own records of the calls
    gc.collect()
    assert len(Tracked.alive) == 2 and len(modems) == 2
    assert [ref() for ref in Tracked.alive + modems] == [None] * 4
    assert outcome.error.__notes__ == [A + ": connecting: Tracked: injected Tracked",
                                       B + ": waiting for network coverage: Tracked: injected Tracked"]


class Unprintable(Exception):
    def __init__(self, raises):
        super().__init__()
        self.raises = raises

    def __str__(self):
        raise self.raises


@pytest.mark.parametrize("raises", [MemoryError, KeyboardInterrupt])
def test_note_that_cannot_be_made(capsys, raises):
    # A note whose text cannot be made (an Exception such as MemoryError) is left out,
    # and the search and its exception go on as without it. A KeyboardInterrupt raised
    # meanwhile is the user's: it leaves send_sms at the failed step's line, after the
    # port's modem was closed, raised while that port's failure was handled.
    failure = Unprintable(raises)
    driver = install(FakeDriver({(A, "connect"): ModemError("refused"), (B, "connect"): failure,
                                 (C, "waitForNetworkCoverage"): ModemError("no coverage")}),
                     [A, B, C])
    outcome = attempt(capsys)
    if raises is MemoryError:
        assert_not_found(outcome)
        assert outcome.error.__notes__ == [A + ": connecting: ModemError: refused",
                                           C + ": waiting for network coverage: ModemError: no coverage"]
        assert closes(driver) == {A: 1, B: 1, C: 1}
    else:
        assert type(outcome.error) is KeyboardInterrupt
        assert line_of(outcome.error) == CONNECT
        assert outcome.error.__context__ is failure
        assert closes(driver) == {A: 1, B: 1}


NOTES_WITHOUT_MEMORY = """
import json
import sys

import _testcapi
import celltext.send_sms as sms

class Refused(Exception):
    pass

class Modem:
    def __init__(self, port, baudrate):
        self.port = port
    def connect(self, pin):
        raise Refused("no SIM in " + self.port)
    def close(self):
        pass

sms.GsmModem = Modem
sms.serial_ports = lambda: ["/dev/fakeA", "/dev/fakeB"]
def attempt(n):
    # The n-th allocation from here on fails, and only that one. The exception's name is
    # a local: binding a global can grow the module's dictionary, an allocation of its own
    # that would fail here whenever a send makes fewer than n.
    _testcapi.set_nomemory(n, n + 1)
    try:
        sms.send_sms("+1", "x")
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        return error
    _testcapi.remove_mem_hooks()
    return None

seen = set()
for n in range(1, 600):
    error = attempt(n)
    if error is not None:
        tb, line = error.__traceback__, None
        while tb is not None:
            if tb.tb_frame.f_code.co_name == "send_sms":
                line = tb.tb_lineno
            tb = tb.tb_next
        seen.add(json.dumps([type(error).__name__, list(error.args) if type(error) is Exception else None,
                             getattr(error, "__notes__", None), line]))
    else:
        seen.add("returned")
print(json.dumps(sorted(seen)))
"""


@pytest.mark.skipif(os.environ.get("CELLTEXT_MEMCHECK") == "1" or os.environ.get("CELLTEXT_SANITIZED") == "1",
                    reason="the interpreter's allocator hooks are replaced")
def test_notes_when_memory_runs_out():
    # Every allocation of a search that passes two ports over fails in turn. Whatever
    # note cannot be made is left out; the not-found exception is raised all the same,
    # with the notes that could be made, in order. What fails otherwise is a step of its
    # own (making the port's lock or modem at line 49, the exception itself at line 58).
    full = ["/dev/fakeA: connecting: Refused: no SIM in /dev/fakeA",
            "/dev/fakeB: connecting: Refused: no SIM in /dev/fakeB"]
    seen = [json.loads(outcome) for outcome in json.loads(run_python(NOTES_WITHOUT_MEMORY).stdout)]
    found = [notes for name, args, notes, line in seen if name == "Exception"]
    assert all(args == list(NOT_FOUND) and line == NOT_FOUND_LINE
               for name, args, notes, line in seen if name == "Exception")
    assert [] in found or None in found  # a note could not be made, and the rest held
    assert full in found
    # A port whose own failure ran out of memory is passed over for that MemoryError.
    either = [(note, note.split(": ")[0] + ": connecting: MemoryError: ") for note in full]
    for notes in found:
        assert notes is None or notes == [note for pair in either for note in pair if note in notes]
    others = {(name, line) for name, args, notes, line in seen if name != "Exception"}
    assert others <= {("MemoryError", MODEM), ("RuntimeError", MODEM), ("MemoryError", NOT_FOUND_LINE),
                      ("MemoryError", PORTS), ("MemoryError", None)}
