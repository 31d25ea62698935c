"""A recording stand-in for the modem driver, with failures injected per port and step.

`FakeDriver` hands out a `GsmModem` class and a `serial_ports` callable to bind into
`celltext.send_sms`. Everything they are asked is recorded as a `Call`, together with
the line that the caller's frame showed at that moment and the exception that was being
handled, so that tests can check both what send_sms did and where it stood while doing it.

Failures are keyed by (port, step); the port ANY matches every port, and driver-level
steps ("serial_ports", "__next__", "status") use the port None. A failure is an
exception class (a fresh instance is raised each time) or an exception instance (raised
as it is, for identity checks).
"""
import collections
import sys
import threading

ANY = object()

# One request that reached the driver: who was asked (port), what (step), with what, and
# what the asking frame looked like then.
Call = collections.namedtuple(
    "Call", "port step args kwargs line caller filename outer handled"
)


def _raise(failure):
    if isinstance(failure, type):
        raise failure("injected %s" % failure.__name__)
    raise failure


class FakeDriver:
    def __init__(self, failures=None, statuses=(0,), truth=True, keep_kwargs=False,
                 coverage_timer=False, on_wait=None):
        self.failures = dict(failures or {})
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
        self.GsmModem = type("GsmModem", (FakeModem,), {"driver": self})

    # Recording ---------------------------------------------------------------------

    def record(self, port, step, args=(), kwargs=None, depth=2):
        # By default the frame that called the driver method which is recording.
        frame = sys._getframe(depth)
        self.calls.append(Call(port, step, args, kwargs or {}, frame.f_lineno,
                               frame.f_code.co_name, frame.f_code.co_filename,
                               frame.f_back.f_code.co_name, sys.exc_info()[1]))

    def check(self, port, step):
        failure = self.failures.get((port, step), self.failures.get((ANY, step)))
        if failure is not None:
            _raise(failure)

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
        return PortIterator(self)


class PortIterator:
    def __init__(self, ports):
        self.list, self.index = ports, 0

    def __iter__(self):
        return self

    def __next__(self):
        self.list.driver.record(None, "__next__")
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
        if self.failure is not None:
            _raise(self.failure)
        return self.name

    def __repr__(self):
        return "Port(%r)" % self.name


# The modem ---------------------------------------------------------------------------


class FakeModem:
    driver = None  # each FakeDriver makes a subclass that sets it

    def __init__(self, *args, **kwargs):
        self.port = args[0] if args else None
        self.closes = 0
        self.sent = []
        self.driver.record(self.port, "GsmModem", args, kwargs)
        self.driver.check(self.port, "GsmModem")
        self.driver.modems.append(self)

    def _step(self, step, args, kwargs):
        self.driver.record(self.port, step, args, kwargs, depth=3)
        self.driver.check(self.port, step)

    def connect(self, *args, **kwargs):
        self._step("connect", args, kwargs)

    def waitForNetworkCoverage(self, *args, **kwargs):
        if self.driver.coverage_timer:
            timer = threading.Timer(30, _end_coverage_wait)
            timer.start()
            self.driver.timers.append(timer)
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
        self._step("close", args, kwargs)

    def __bool__(self):
        self.driver.record(self.port, "__bool__")
        self.driver.check(self.port, "__bool__")
        return self.driver.truth


def _end_coverage_wait():
    pass


class FakeSent:
    """The driver's record of a sent message; each read of `status` takes the next of
    the driver's statuses (the last one repeats). An exception there is raised."""

    def __init__(self, driver):
        self.driver = driver
        self.reads = 0

    @property
    def status(self):
        self.driver.record(None, "status")
        statuses = self.driver.statuses
        value = statuses[min(self.reads, len(statuses) - 1)]
        self.reads += 1
        if isinstance(value, BaseException) or (
            isinstance(value, type) and issubclass(value, BaseException)
        ):
            _raise(value)
        return value
