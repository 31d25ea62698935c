"""Send one SMS through the first GSM modem found on the host's serial ports.

The settings and the helpers that `send_sms` uses are module globals, read afresh at every
call; assigning to one takes effect at the next call.
"""
import sys as sys
import time as time
from typing import Any, Iterable, List, Optional, Protocol

class _DevicePathSearch(Protocol):
    """What `serial_ports` needs of its `glob` global: the standard module `glob`, or any
    object whose `glob(pattern)` gives the device paths to probe."""

    def glob(self, __pattern: str) -> Iterable[str]: ...

BAUDRATE: int
"""Serial speed given to the modem driver; 115200 unless rebound."""

PIN: Optional[str]
"""The SIM's PIN given to the modem's connect, or None (the default) for a SIM without one."""

glob: _DevicePathSearch
"""Lists the device paths that `serial_ports` probes on Linux, Cygwin and macOS."""

# The serial and modem-driver packages ship no type information of their own.
serial: Any
"""The serial package through which `serial_ports` opens and closes each candidate."""

GsmModem: Any
"""The modem driver's class; `send_sms` makes one per port tried: GsmModem(port, BAUDRATE)."""

SentSms: Any
"""The driver's sent-message class, with the statuses ENROUTE, DELIVERED and FAILED."""

def serial_ports() -> List[str]:
    """Lists serial port names

    :raises EnvironmentError:
        On unsupported or unknown platforms
    :returns:
        A list of the serial ports available on the system

    `send_sms` calls the module global `serial_ports` to choose its ports, so rebinding it
    (``sms.serial_ports = lambda: ["/dev/ttyUSB0"]``) limits a send to those ports.
    """
    ...

def send_sms(phone_number: str, text: str) -> int:
    """Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, SentSms.DELIVERED, SentSms.FAILED )"""
    ...
