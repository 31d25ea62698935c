"""Stand-ins for the outside modules that `celltext.send_sms` uses.

Nothing here opens a device: the fakes record what they are asked and answer from
tables, so that `serial_ports()` can be steered through every branch on any host.
"""
import importlib
import sys
import types

import pytest


class PortError(Exception):
    """Plays `serial.SerialException`. Deliberately not an OSError, so that a test can
    tell which member of the handler's pair caught an exception."""


class RecordingPlatform(str):
    """A platform name whose prefix tests are recorded."""

    def __new__(cls, value, calls):
        self = super().__new__(cls, value)
        self.calls = calls
        return self

    def startswith(self, prefix):
        self.calls.append(prefix)
        return str.startswith(self, prefix)


class FakeSys:
    """The global `sys` as serial_ports sees it: counts the reads of `platform` and
    records each prefix tested on it."""

    def __init__(self, platform):
        self.prefixes = []
        self.reads = 0
        self._platform = RecordingPlatform(platform, self.prefixes)

    @property
    def platform(self):
        self.reads += 1
        return self._platform


class FakeGlob:
    """The global `glob`: answers every pattern with `paths`, as given (no copy)."""

    def __init__(self, paths):
        self.paths = paths
        self.patterns = []

    def glob(self, pattern):
        self.patterns.append(pattern)
        return self.paths


class Watched:
    """An object that records every attribute looked up on it, then answers from the
    given attributes (AttributeError for the others)."""

    def __init__(self, **attributes):
        object.__setattr__(self, "_attributes", attributes)
        object.__setattr__(self, "lookups", [])

    def __getattribute__(self, name):
        if name in ("lookups", "_attributes", "__class__", "__dict__"):
            return object.__getattribute__(self, name)
        self.lookups.append(name)
        attributes = object.__getattribute__(self, "_attributes")
        if name in attributes:
            return attributes[name]
        raise AttributeError(name)


# Leaves an attribute out of a fake.
MISSING = object()


def make_serial(open_errors=None, close_errors=None, serial_exception=PortError, on_open=None,
                on_close=None):
    """A fake `serial` module.

    `open_errors` and `close_errors` map a port name to the exception (class or instance)
    that opening or closing it raises. `on_open(port, caller)` and
    `on_close(port_object, caller)` run first, with the frame that made the call, for
    tests that look around from inside the calls. Every open and close is
    logged in `module.log`; `module.ports` keeps the port objects made. With
    `serial_exception=MISSING` the module has no SerialException.
    """
    open_errors = open_errors or {}
    close_errors = close_errors or {}
    log = []
    made = []

    class Serial:
        def __init__(self, port):
            if on_open is not None:
                on_open(port, sys._getframe(1))
            log.append(("open", port))
            if port in open_errors:
                raise open_errors[port]
            self.port = port
            made.append(self)

        def close(self):
            if on_close is not None:
                on_close(self, sys._getframe(1))
            log.append(("close", self.port))
            if self.port in close_errors:
                raise close_errors[self.port]

    module = types.ModuleType("serial")
    module.Serial = Serial
    if serial_exception is not MISSING:
        module.SerialException = serial_exception
    module.log = log
    module.ports = made
    return module


def install_fake_dependencies(sent_sms=True, gsm_modem=True, modem_file="/fake/gsmmodem/modem.py"):
    """Puts fake `serial`, `gsmmodem` and `gsmmodem.modem` into sys.modules, so that an
    import of celltext.send_sms in this process finds them instead of the real ones."""
    serial = make_serial()
    sys.modules["serial"] = serial
    package = types.ModuleType("gsmmodem")
    package.__path__ = []
    modem = types.ModuleType("gsmmodem.modem")
    if modem_file is not None:
        modem.__file__ = modem_file
    if gsm_modem:
        modem.GsmModem = type("GsmModem", (), {})
    if sent_sms:
        modem.SentSms = type("SentSms", (), {})
    package.modem = modem
    sys.modules["gsmmodem"] = package
    sys.modules["gsmmodem.modem"] = modem
    return serial, package, modem


@pytest.fixture
def sms():
    """The module celltext.send_sms of this process, with its globals restored after the
    test. Until the test says otherwise, `serial_ports()` sees a Linux host whose glob
    finds nothing and a `serial` that opens nothing, so no call can reach a real device."""
    module = importlib.import_module("celltext.send_sms")
    saved = dict(vars(module))
    functions = [module.serial_ports, module.send_sms]
    saved_function_dicts = [dict(function.__dict__) for function in functions]
    module.sys = FakeSys("linux")
    module.glob = FakeGlob([])
    module.serial = make_serial()
    try:
        yield module
    finally:
        globals_ = vars(module)
        for name in list(globals_):
            if name not in saved:
                del globals_[name]
        globals_.update(saved)
        for function, saved_dict in zip(functions, saved_function_dicts):
            function.__dict__.clear()
            function.__dict__.update(saved_dict)
