"""Stand-ins for the outside modules that `celltext.send_sms` uses: the host's `sys`,
`glob` and `serial` for `serial_ports()`, and the modem driver (`GsmModem` and a port
list) for `send_sms()`.

Nothing here opens a device: the fakes record what they are asked and answer from
tables, so that both functions can be steered through every branch on any host.

Every fake also takes an optional `Faults` hook. With one, each operation that the
function under test performs on a fake (reading an attribute, calling, iterating, a
truth test) is reported to the hook under a name ("sys.platform", "serial.Serial()",
"modem.connect", "next(ports)", ...); the hook counts them and raises where a test armed
one. Failures are armed in these names only: by occurrence (the fault-injection table),
by port, or both. The driver's steps ("connect", "close", ...) stand for the operation
of each (STEP_OPERATIONS), so that its failures can be given by step.
"""
import collections
import sys
import threading
import types
import weakref


class PortError(Exception):
    """Plays `serial.SerialException`. Deliberately not an OSError, so that a test can
    tell which member of the handler's pair caught an exception."""


class ModemError(Exception):
    """An error of the modem driver, as a test makes one of its steps fail."""


class Halt(BaseException):
    """Derives from BaseException only, like KeyboardInterrupt."""


# Leaves an attribute out of a fake.
MISSING = object()

# Matches every port, or every occurrence, where a failure is armed.
ANY = object()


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


class Unreachable:
    """Bound where a test must not get to (the real serial package, glob or driver): any
    use fails the test, so that nothing reaches the machine's devices."""

    def __init__(self, name):
        self.name = name

    def __getattr__(self, attribute):
        raise AssertionError("a test reached for %s.%s" % (self.name, attribute))

    def __call__(self, *args, **kwargs):
        raise AssertionError("a test called %s" % self.name)


def bind_safe_defaults(module):
    """Until a test says otherwise, serial_ports() sees a Linux host whose glob finds
    nothing and a `serial` that opens nothing, and the driver cannot be reached: no call
    can get to a real device."""
    module.sys = FakeSys("linux")
    module.glob = FakeGlob([])
    module.serial = make_serial()
    module.GsmModem = Unreachable("GsmModem")


# ---------------------------------------------------------------------------------------
# The hook


class Faults:
    """Counts the operations that the fakes report and raises where a test armed one.

    A failure is armed on an operation's name (`arm`), for its n-th occurrence in the
    round or every one, and for the operations on one port or on any: the driver's steps
    are done on a port, or on None for the driver's own (the port list, the status).

    It also owns the round's bookkeeping: the fakes' record lists (emptied by
    `forget_records`, so that a loop of calls does not grow them), weak references to
    the objects a round made, the ports or modems closed and the lines printed.
    """

    def __init__(self):
        self.armed = {}  # (op, nth or ANY, port or ANY) -> failure
        self.counts = {}
        self.closes = []  # names of the ports or modems whose close was called
        self.printed = []  # argument tuples of the print calls that went through
        self.made = []  # weak references to the objects that one round made
        self.records = []  # the fakes' record lists

    def arm(self, op, failure, nth=ANY, port=ANY):
        """Makes `op` raise `failure`: an exception instance (raised as it is, for identity
        checks) or an exception class (a fresh instance each time)."""
        self.armed[(op, nth, port)] = failure

    def hit(self, op, port=ANY):
        n = self.counts.get(op, 0) + 1
        self.counts[op] = n
        for key in ((op, n, port), (op, n, ANY), (op, ANY, port), (op, ANY, ANY)):
            failure = self.armed.get(key)
            if failure is not None:
                _raise(failure)

    def new_round(self):
        self.counts.clear()
        del self.closes[:]
        del self.printed[:]

    def keep_watch(self, obj):
        self.made.append(weakref.ref(obj))
        return obj

    def owns(self, *records):
        self.records.extend(records)

    def forget_records(self):
        for record in self.records:
            del record[:]

    def print(self, *args, **kwargs):
        """Stands in for the builtins' print: printing is an operation."""
        self.hit("print")
        self.printed.append(args)


def _report(faults, op):
    if faults is not None:
        faults.hit(op)


class Answer:
    """A truth value whose truth test is an operation."""

    def __init__(self, faults, value):
        self.faults, self.value = faults, value

    def __bool__(self):
        self.faults.hit("truth")
        return self.value


# ---------------------------------------------------------------------------------------
# The host: sys, glob, serial


class RecordingPlatform(str):
    """A platform name whose prefix tests are recorded (and, with a hook, reported; the
    answer's truth test is then an operation too)."""

    def __new__(cls, value, calls, faults=None):
        self = super().__new__(cls, value)
        self.calls, self.faults = calls, faults
        return self

    def startswith(self, prefix):
        _report(self.faults, "startswith")
        self.calls.append(prefix)
        answer = str.startswith(self, prefix)
        return answer if self.faults is None else Answer(self.faults, answer)


class FakeSys:
    """The global `sys` as serial_ports sees it: counts the reads of `platform` and
    records each prefix tested on it."""

    def __init__(self, platform, faults=None):
        self.prefixes = []
        self.reads = 0
        self.faults = faults
        self._platform = RecordingPlatform(platform, self.prefixes, faults)
        if faults is not None:
            faults.owns(self.prefixes)

    @property
    def platform(self):
        _report(self.faults, "sys.platform")
        self.reads += 1
        return self._platform


class FakeGlob:
    """The global `glob`: answers every pattern with `paths`, as given (no copy)."""

    def __init__(self, paths, faults=None):
        self.paths = paths
        self.patterns = []
        self.faults = faults
        if faults is not None:
            faults.owns(self.patterns)

    @property
    def glob(self):
        _report(self.faults, "glob.glob")
        return self._glob

    def _glob(self, pattern):
        _report(self.faults, "glob.glob()")
        self.patterns.append(pattern)
        return self.paths


class PortNames:
    """Port names as a glob lists them, whose iteration steps are operations."""

    def __init__(self, names, faults):
        self.names, self.faults = names, faults

    def __iter__(self):
        self.faults.hit("iter(ports)")
        return _PortNameIterator(self)


class _PortNameIterator:
    def __init__(self, port_names):
        self.port_names, self.index = port_names, 0

    def __iter__(self):
        return self

    def __next__(self):
        self.port_names.faults.hit("next(ports)")
        if self.index == len(self.port_names.names):
            raise StopIteration
        self.index += 1
        return self.port_names.names[self.index - 1]


class _CountedModule(types.ModuleType):
    """A module whose reads of Serial and SerialException are operations."""

    def __getattribute__(self, name):
        if name in ("Serial", "SerialException"):
            types.ModuleType.__getattribute__(self, "faults").hit("serial." + name)
        return types.ModuleType.__getattribute__(self, name)


def make_serial(open_errors=None, close_errors=None, serial_exception=PortError, on_open=None,
                on_close=None, faults=None):
    """A fake `serial` module.

    `open_errors` and `close_errors` map a port name to the exception (class or instance)
    that opening or closing it raises. `on_open(port, caller)` and
    `on_close(port_object, caller)` run first, with the frame that made the call, for
    tests that look around from inside the calls. Every open and close is
    logged in `module.log`; `module.ports` keeps the port objects made. With
    `serial_exception=MISSING` the module has no SerialException. With a `faults` hook,
    the port objects that a round opened are watched, and their closes noted.
    """
    open_errors = open_errors or {}
    close_errors = close_errors or {}
    log = []
    made = []

    class Serial:
        def __init__(self, port):
            _report(faults, "serial.Serial()")
            if on_open is not None:
                on_open(port, sys._getframe(1))
            log.append(("open", port))
            if port in open_errors:
                raise open_errors[port]
            self.port = port
            made.append(self)
            if faults is not None:
                faults.keep_watch(self)

        if faults is not None:
            def __getattribute__(self, name):
                if name == "close":
                    faults.hit("close")
                return object.__getattribute__(self, name)

        def close(self):
            if on_close is not None:
                on_close(self, sys._getframe(1))
            log.append(("close", self.port))
            if faults is not None:
                faults.closes.append(self.port)
                faults.hit("close()")
            if self.port in close_errors:
                raise close_errors[self.port]

    if faults is None:
        module = types.ModuleType("serial")
    else:
        module = _CountedModule("serial")
        module.faults = faults
        faults.owns(log, made)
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


# ---------------------------------------------------------------------------------------
# The modem driver
#
# `FakeDriver` hands out a `GsmModem` class and a `serial_ports` callable to bind into
# `celltext.send_sms`. Everything they are asked is recorded as a `Call`, together with
# the line that the caller's frame showed at that moment and the exception that was being
# handled, so that tests can check both what send_sms did and where it stood while doing
# it.
#
# Failures are given as {(port, step): failure}, or armed later with `fail`: each is armed
# on the step's operation (STEP_OPERATIONS) for that port; the port ANY matches every
# port, and driver-level steps ("serial_ports", "__iter__", "__next__", "status") are done
# on the port None. They are armed on the test's hook if it has one, else on the driver's
# own.

# One request that reached the driver: who was asked (port), what (step), with what, and
# what the asking frame looked like then.
Call = collections.namedtuple(
    "Call", "port step args kwargs line caller filename outer handled"
)

# The operation of each step of the driver, which a hook is told and a failure given by
# step is armed on.
STEP_OPERATIONS = {
    "serial_ports": "serial_ports()", "__iter__": "iter(ports)", "__next__": "next(ports)",
    "GsmModem": "GsmModem()", "connect": "connect()",
    "waitForNetworkCoverage": "waitForNetworkCoverage()", "__format__": "format(port)",
    "__bool__": "bool(modem)", "sendSms": "sendSms()", "status": "status", "close": "close()",
}

# The modem's methods whose lookup is an operation of its own ("modem.connect").
_LOOKED_UP = frozenset(("connect", "waitForNetworkCoverage", "sendSms", "close"))


def _raise(failure):
    if isinstance(failure, type):
        raise failure("injected %s" % failure.__name__)
    raise failure


class FakeDriver:
    def __init__(self, failures=None, statuses=(0,), truth=True, keep_kwargs=False,
                 coverage_timer=False, on_wait=None, faults=None):
        # Like the real driver, the coverage wait can start a timer for its whole timeout
        # and leave it running; `on_wait()` runs inside the wait too.
        self.coverage_timer = coverage_timer
        self.on_wait = on_wait
        self.timers = []
        self.statuses = tuple(statuses)
        self.truth = truth
        self.keep_kwargs = keep_kwargs
        self.kept_kwargs = []
        self.calls = []
        self.modems = []
        self.faults = faults
        if faults is not None:
            faults.owns(self.calls, self.modems)
        # Where the failures are armed; a hook of its own only counts, and keeps nothing.
        self.failing = faults if faults is not None else Faults()
        for (port, step), failure in (failures or {}).items():
            self.fail(port, step, failure)
        self.GsmModem = type("GsmModem", (FakeModem,), {"driver": self})

    def fail(self, port, step, failure):
        """Makes `step` (or an operation named as the hook is told it) fail on `port`
        from now on."""
        self.failing.arm(STEP_OPERATIONS.get(step, step), failure, port=port)

    # Recording ---------------------------------------------------------------------

    def record(self, port, step, args=(), kwargs=None, depth=2):
        # By default the frame that called the driver method which is recording.
        frame = sys._getframe(depth)
        self.calls.append(Call(port, step, args, kwargs or {}, frame.f_lineno,
                               frame.f_code.co_name, frame.f_code.co_filename,
                               frame.f_back.f_code.co_name, sys.exc_info()[1]))

    def check(self, port, step):
        self.failing.hit(STEP_OPERATIONS[step], port)

    def steps(self, *wanted):
        """The recorded calls as (port, step) pairs, optionally only of some steps."""
        return [(c.port, c.step) for c in self.calls if not wanted or c.step in wanted]

    def of(self, step):
        return [c for c in self.calls if c.step == step]

    def reset(self):
        del self.calls[:]
        del self.modems[:]
        del self.kept_kwargs[:]

    # The port list -----------------------------------------------------------------

    def serial_ports(self, ports, error_after=None):
        """A serial_ports stand-in listing `ports`; with `error_after`, taking the item
        after the last one raises it instead of ending the iteration."""
        driver = self

        def serial_ports(*args, **kwargs):
            driver.record(None, "serial_ports", args, kwargs)
            driver.check(None, "serial_ports")
            return PortList(driver, ports, error_after)

        return serial_ports


class PortList:
    def __init__(self, driver, ports, error_after):
        self.driver, self.ports, self.error_after = driver, list(ports), error_after

    def __iter__(self):
        self.driver.record(None, "__iter__")
        self.driver.check(None, "__iter__")
        return PortIterator(self)


class PortIterator:
    def __init__(self, ports):
        self.list, self.index = ports, 0

    def __iter__(self):
        return self

    def __next__(self):
        self.list.driver.record(None, "__next__")
        self.list.driver.check(None, "__next__")
        if self.index < len(self.list.ports):
            self.index += 1
            return self.list.ports[self.index - 1]
        if self.list.error_after is not None:
            _raise(self.list.error_after)
        raise StopIteration


class Port:
    """A port that is not a string, to watch how the announcement formats it."""

    def __init__(self, name, driver, failure=None):
        self.name, self.driver, self.failure = name, driver, failure

    def __format__(self, fmt):
        self.driver.record(self, "__format__", (fmt,))
        self.driver.check(self, "__format__")
        if self.failure is not None:
            _raise(self.failure)
        return self.name

    def __repr__(self):
        return "Port(%r)" % self.name


class FakeModem:
    driver = None  # each FakeDriver makes a subclass that sets it

    def __init__(self, *args, **kwargs):
        self.port = args[0] if args else None
        self.closes = 0
        self.sent = []
        self.driver.record(self.port, "GsmModem", args, kwargs)
        self.driver.check(self.port, "GsmModem")
        self.driver.modems.append(self)
        if self.driver.faults is not None:
            self.driver.faults.keep_watch(self)

    def __getattribute__(self, name):
        if name in _LOOKED_UP:
            _report(object.__getattribute__(self, "driver").faults, "modem." + name)
        return object.__getattribute__(self, name)

    def _step(self, step, args, kwargs):
        self.driver.record(self.port, step, args, kwargs, depth=3)
        self.driver.check(self.port, step)

    def connect(self, *args, **kwargs):
        self._step("connect", args, kwargs)

    def waitForNetworkCoverage(self, *args, **kwargs):
        if self.driver.coverage_timer:
            # As the real driver does: the timer runs a closure made by the wait itself.
            block = [True]

            def _cancelBlock():
                block[0] = False

            t = threading.Timer(30, _cancelBlock)
            t.start()
            self.driver.timers.append(t)
        if self.driver.on_wait is not None:
            self.driver.on_wait()
        self._step("waitForNetworkCoverage", args, kwargs)
        return 25  # signal strength; send_sms drops it

    def sendSms(self, *args, **kwargs):
        self._step("sendSms", args, kwargs)
        self.sent.append((args, dict(kwargs)))
        if self.driver.keep_kwargs:
            # A driver that holds on to the mapping and changes it afterwards.
            self.driver.kept_kwargs.append(kwargs)
            kwargs["waitForDeliveryReport"] = True
            kwargs["deliveryTimeout"] = 0
            kwargs["extra"] = "left behind"
        return FakeSent(self.driver)

    def close(self, *args, **kwargs):
        self.closes += 1
        if self.driver.faults is not None:
            self.driver.faults.closes.append(getattr(self.port, "name", self.port))
        self._step("close", args, kwargs)

    def __bool__(self):
        self.driver.record(self.port, "__bool__")
        self.driver.check(self.port, "__bool__")
        return self.driver.truth


def driver_function():
    """A function of the driver's own module that a program may run on a timer of its own."""


class FakeSent:
    """The driver's record of a sent message; each read of `status` takes the next of
    the driver's statuses (the last one repeats). An exception there is raised."""

    def __init__(self, driver):
        self.driver = driver
        self.reads = 0
        if driver.faults is not None:
            driver.faults.keep_watch(self)

    @property
    def status(self):
        self.driver.record(None, "status")
        self.driver.check(None, "status")
        statuses = self.driver.statuses
        value = statuses[min(self.reads, len(statuses) - 1)]
        self.reads += 1
        if isinstance(value, BaseException) or (
            isinstance(value, type) and issubclass(value, BaseException)
        ):
            _raise(value)
        return value
