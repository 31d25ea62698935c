from __future__ import print_function
import time  # noqa: F401 - imported as the native module imports it
import sys
import glob

import serial
from gsmmodem.modem import GsmModem, SentSms  # noqa: F401

BAUDRATE = 115200
PIN = None
# The interpreted twin of celltext.send_sms: the same behaviour, laid out so that every
# statement sits on the line that the native module reports for the same step.


def serial_ports():
    """Lists serial port names

    :raises EnvironmentError:
        On unsupported or unknown platforms
    :returns:
        A list of the serial ports available on the system
    """
    if sys.platform.startswith('win'):
        ports = ['COM%s' % (i + 1) for i in range(256)]
    elif sys.platform.startswith('linux') or sys.platform.startswith('cygwin'):
        # "/dev/tty" itself is the controlling terminal, hence the letter after it
        ports = glob.glob('/dev/tty[A-Za-z]*')
    elif sys.platform.startswith('darwin'):
        ports = glob.glob('/dev/tty.*')
    else:
        raise EnvironmentError('Unsupported platform')

    result = []
    for port in ports:
        try:
            s = serial.Serial(port)
            s.close()
            result.append(port)
        except (OSError, serial.SerialException):
            pass
    return result

# A port that did not answer has its modem closed at once and is forgotten, so that a search
# without a device ends in "Gsm Device Not Found" rather than sending through a dead modem.
def send_sms(phone_number: str, text: str) -> int:
    """Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, SentSms.DELIVERED, SentSms.FAILED )"""
    modem = None
    for port in serial_ports():
        modem = GsmModem(port, BAUDRATE)
        try:
            modem.connect(PIN)
            with _leftover_timers_cancelled(modem): modem.waitForNetworkCoverage(30)
            print(f"Gsm Device Found on Port: {port}"); break
        except Exception:
            try: modem.close(); modem = None
            except Exception: modem = None
    if not modem:
        raise Exception("Gsm Device Not Found")
    try:
        print("Sending message now.")
        sentSms = modem.sendSms(phone_number, text, waitForDeliveryReport=False, deliveryTimeout=30)
        # The driver answers with its record of the message; its status is one of
        # SentSms.ENROUTE, SentSms.DELIVERED or SentSms.FAILED, and is printed before it
        # is returned. The delivery report is not waited for: the message counts as sent
        # once the modem has taken it, and the driver's own timeouts bound the wait.

        print(sentSms.status)
        return sentSms.status
    finally:
        modem.close()


# The driver's coverage wait leaves a non-daemon threading.Timer running for its whole
# timeout. After each wait the timer that the wait itself left is cancelled, so that a
# program can exit as soon as its work is done, and no other: a started Timer that appeared
# during the wait, whose function is a closure made by a waitForNetworkCoverage defined in
# the modem's class or one of its bases, and that no wait still running holds.
import sys as _sys  # noqa: E402 - the module global `sys` may be rebound by callers
from types import FunctionType as _FunctionType  # noqa: E402


def _timers():
    threading = _sys.modules.get("threading")
    if threading is None:
        return []
    return [t for t in threading.enumerate() if isinstance(t, threading.Timer)]


def _wait_codes(modem):
    """The code of each waitForNetworkCoverage function of the modem's class and bases."""
    codes = []
    for c in type(modem).__mro__:
        wait = vars(c).get("waitForNetworkCoverage")
        if isinstance(wait, _FunctionType):
            codes.append(wait.__code__)
    return codes


def _made_by_a_wait(function, codes):
    return (isinstance(function, _FunctionType) and function.__closure__ is not None
            and any(const is function.__code__ for code in codes for const in code.co_consts))


def _held_by_running_waits(codes):
    """The ids of what the frames running one of those waits refer to, on every thread."""
    held = set()
    for frame in _sys._current_frames().values():
        while frame is not None:
            if any(frame.f_code is code for code in codes):
                held.update(id(value) for value in frame.f_locals.values())
            frame = frame.f_back
    return held


class _leftover_timers_cancelled:
    def __init__(self, modem):
        self.modem = modem
        try:
            self.before = _timers()
        except Exception:
            self.before = None  # unknown: nothing can be told apart as the wait's

    def __enter__(self):
        pass

    def __exit__(self, *exc_info):
        try:
            if self.before is None:
                return
            codes = _wait_codes(self.modem)
            if not codes:
                return
            known = {id(t) for t in self.before}
            candidates = [t for t in _timers()
                          if id(t) not in known and _made_by_a_wait(t.function, codes)]
            if candidates:
                held = _held_by_running_waits(codes)
                for timer in candidates:
                    if id(timer) not in held:
                        timer.cancel()
        except Exception:
            pass
