"""The simulated GSM modem: an AT-command state machine served on a pseudo-terminal.

`SimulatedModem` opens a pty pair and answers, from a thread of its own, the AT
commands a host writes to the slave end (`sim.port`), as a modem on a serial
port would. What it accepts is recorded for the caller: `received` holds the
complete messages (concatenated parts joined), `submitted` every PDU that
decoded, `commands` the raw command log and `errors` what the host got wrong.
Each SMS-SUBMIT PDU is decoded by `pdu_codec`, never by the driver under test.

    with SimulatedModem("healthy") as sim:
        ...open sim.port with the driver, send an SMS...
        msg = sim.wait_for_messages(1, timeout=5)[0]
        assert (msg.number, msg.text) == ("+441234567890", "hello")

The scenarios (SCENARIOS) are described with the command line, in
`simulator.gsm_modem_simulator`.
"""

import errno
import fcntl
import os
import select
import threading
import time
import tty
from dataclasses import dataclass, field
from typing import List, Optional

from simulator.pdu_codec import PduError, SubmitPdu, decode_submit_pdu, join_part_texts

SCENARIOS = ("healthy", "pin_required", "registration_denied", "searching", "silent",
             "send_rejected")

# After the "> " prompt of AT+CMGS these end the message text: Ctrl-Z sends it, ESC cancels it.
CTRL_Z = 0x1A
ESC = 0x1B

# Error codes (+CME / +CMS) used below.
CME_NOT_ALLOWED = 3
CME_SIM_PIN_REQUIRED = 11
CME_INCORRECT_PASSWORD = 16
CME_INVALID_PARAMETERS = 50
CMS_INVALID_PDU_PARAMETER = 304
CMS_SIM_PIN_REQUIRED = 311
CMS_NO_NETWORK_SERVICE = 331
CMS_UNKNOWN_ERROR = 500


@dataclass
class ReceivedMessage:
    """A complete message as the network would deliver it (parts joined)."""

    number: str
    text: str
    encoding: str
    parts: int = 1
    concat_reference: Optional[int] = None
    message_class: Optional[int] = None
    references: List[int] = field(default_factory=list)  # +CMGS references given out
    pdus: List[str] = field(default_factory=list)  # hex as received, in part order

    def __getitem__(self, key):
        # Callers may treat a record as a mapping.
        return getattr(self, key)


def _unquote(arg: str) -> str:
    arg = arg.strip()
    if len(arg) >= 2 and arg[0] == arg[-1] == '"':
        return arg[1:-1]
    return arg


class SimulatedModem:
    """A GSM modem on a pseudo-terminal, answering AT commands from a thread.

    scenario: one of SCENARIOS.
    pin: the SIM PIN for the "pin_required" scenario.
    echo: whether commands are echoed until ATE0, as real modems do after reset.
    """

    MANUFACTURER = "SIMULATED"
    MODEL = "GSM-SIM-1"
    REVISION = "1.0.0"
    IMEI = "490154203237518"
    IMSI = "001010123456789"
    OPERATOR = "Simulated Network"
    SIGNAL = 20
    SUPPORTED_COMMANDS = (
        "+CFUN", "+CMEE", "+CPIN", "+CLAC", "+CGMI", "+CGMM", "+CGMR", "+CGSN", "+CIMI",
        "+CMGF", "+CSCA", "+CSMP", "+CPMS", "+CNMI", "+CLIP", "+CRC", "+CVHU", "+CSCS",
        "+COPS", "+CREG", "+CSQ", "+CMGS",
    )
    CHARSETS = ("GSM", "UCS2", "IRA")

    def __init__(self, scenario: str = "healthy", pin: str = "1234", echo: bool = True,
                 smsc: str = "+15550000000"):
        if scenario not in SCENARIOS:
            raise ValueError("unknown scenario {!r}; choose one of {}".format(scenario, ", ".join(SCENARIOS)))
        self.scenario = scenario
        self.pin = pin
        self._echo_after_reset = echo
        self._smsc = smsc

        self._lock = threading.Condition()
        self._received: List[ReceivedMessage] = []
        self._submitted: List[SubmitPdu] = []
        self._commands: List[str] = []
        self._errors: List[str] = []
        self._pins_received = 0
        self._partials = {}  # (number, concat ref, total) -> {part number: (SubmitPdu, hex, ref)}
        self._next_ref = 1
        self._sim_locked = scenario == "pin_required"
        self._cfun = 1
        self._creg_mode = 0
        self._reset()

        self._line = bytearray()
        self._payload: Optional[bytearray] = None  # set while collecting text after the "> " prompt
        self._pending_send = None  # ("pdu", length) or ("text", number)

        self._closed = False
        self._close_lock = threading.Lock()
        self._master, self._slave = os.openpty()
        try:
            # Raw line discipline: no echo by the pty itself, no CR/LF translation.
            tty.setraw(self._slave)
            # Kept open for our whole life so that other openers closing the
            # port never leave the master without a slave (EIO / hangup).
            self.port = os.ttyname(self._slave)
            flags = fcntl.fcntl(self._master, fcntl.F_GETFL)
            fcntl.fcntl(self._master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
            self._wake_r, self._wake_w = os.pipe()
        except Exception:
            os.close(self._master)
            os.close(self._slave)
            raise
        self._thread = threading.Thread(target=self._serve, name="sim-modem " + self.port, daemon=True)
        self._thread.start()

    # ------------------------------------------------------------------ public

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "SimulatedModem(port={!r}, scenario={!r})".format(getattr(self, "port", None), self.scenario)

    @property
    def received(self) -> List[ReceivedMessage]:
        """Complete messages accepted so far (a copy)."""
        with self._lock:
            return list(self._received)

    @property
    def submitted(self) -> List[SubmitPdu]:
        """Every PDU that decoded, accepted or not, in arrival order (a copy)."""
        with self._lock:
            return list(self._submitted)

    @property
    def commands(self) -> List[str]:
        """Raw log of command lines received, including PDU/text payloads (a copy)."""
        with self._lock:
            return list(self._commands)

    @property
    def errors(self) -> List[str]:
        """Problems found in what the host sent, e.g. undecodable PDUs (a copy)."""
        with self._lock:
            return list(self._errors)

    @property
    def pins_received(self) -> int:
        """How many PINs the host has given (AT+CPIN="..."), right or wrong."""
        with self._lock:
            return self._pins_received

    @property
    def running(self) -> bool:
        return self._thread.is_alive()

    def wait_for_messages(self, count: int = 1, timeout: float = 5.0) -> List[ReceivedMessage]:
        """Blocks until at least `count` messages were received; returns them all.

        Raises TimeoutError if they do not arrive in time.
        """
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self._received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("{} of {} message(s) after {}s on {}; errors: {}; last commands: {}".format(
                        len(self._received), count, timeout, self.port, self._errors, self._commands[-8:]))
                self._lock.wait(left)
            return list(self._received)

    def close(self):
        """Stops the thread and closes every descriptor. Safe to call twice."""
        with self._close_lock:
            if self._closed:
                return
            self._closed = True
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass
        if self._thread is not threading.current_thread():
            self._thread.join(5)
        for fd in (self._master, self._slave, self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass

    stop = close

    # ------------------------------------------------------------------ serving

    def _serve(self):
        while not self._closed:
            try:
                ready, _, _ = select.select([self._master, self._wake_r], [], [], 0.5)
            except (OSError, ValueError):
                return
            if self._wake_r in ready:
                return
            if self._master not in ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError as exc:
                if exc.errno in (errno.EAGAIN, errno.EINTR):
                    continue
                if exc.errno == errno.EIO:  # no slave open; cannot happen while we hold ours
                    time.sleep(0.05)
                    continue
                return
            if not data:
                time.sleep(0.05)
                continue
            try:
                self._feed(data)
            except Exception as exc:  # keep serving; a test will see the error
                self._note_error("internal error: {!r}".format(exc))

    def _feed(self, data: bytes):
        for b in data:
            if self._payload is not None:
                if b == CTRL_Z:
                    payload, self._payload = bytes(self._payload), None
                    self._finish_send(payload)
                elif b == ESC:  # host cancelled the message
                    self._payload = None
                    self._log("<ESC>")
                    self._respond(["OK"])
                else:
                    self._payload.append(b)
            elif b == 0x0D:
                line, self._line = bytes(self._line), bytearray()
                self._handle_line(line.decode("latin-1"))
            elif b == 0x0A:
                continue
            elif b in (0x08, 0x7F):
                del self._line[-1:]
            elif len(self._line) < 4096:
                self._line.append(b)

    def _write(self, data: bytes):
        # Non-blocking with a bounded wait: if nobody reads the port, output is
        # dropped like a modem talking to an unplugged cable.
        deadline = time.monotonic() + 2.0
        while data and not self._closed:
            try:
                n = os.write(self._master, data)
                data = data[n:]
            except OSError as exc:
                if exc.errno not in (errno.EAGAIN, errno.EINTR):
                    return
                if time.monotonic() > deadline:
                    self._note_error("output dropped: nobody reading the port")
                    return
                select.select([], [self._master], [], 0.05)

    def _respond(self, lines: List[str]):
        self._write(b"".join(b"\r\n" + line.encode("ascii") + b"\r\n" for line in lines))

    def _log(self, entry: str):
        with self._lock:
            self._commands.append(entry)

    def _note_error(self, message: str):
        with self._lock:
            self._errors.append(message)

    # ------------------------------------------------------------------ commands

    def _reset(self):
        # What ATZ restores; SIM and network state survive it.
        self._echo = self._echo_after_reset
        self._cmee = 0
        self._cmgf = 0
        self._cscs = "GSM"
        self._csmp = "17,167,0,0"
        self._cnmi = "0,0,0,0,0"
        self._clip = 0
        self._crc = 0
        self._cvhu = 1

    def _cme(self, code: int) -> List[str]:
        return ["+CME ERROR: {}".format(code)] if self._cmee else ["ERROR"]

    def _registration(self) -> int:
        if self._sim_locked or self._cfun != 1:
            return 0
        if self.scenario == "registration_denied":
            return 3
        return 2 if self.scenario == "searching" else 1

    def _handle_line(self, line: str):
        command = line.strip()
        if not command:
            return
        self._log(command)
        if self.scenario == "silent":
            return
        if self._echo:
            self._write(line.encode("latin-1") + b"\r")
        if command[:2].upper() != "AT":
            self._respond(["ERROR"])
            return
        body = command[2:]
        if body[:1] in ("+", "&", "^"):
            reply = self._extended(body)
        else:
            reply = self._basic(body.upper())
        if reply is not None:
            self._respond(reply)

    def _basic(self, body: str) -> List[str]:
        if body == "":
            return ["OK"]
        if body in ("Z", "Z0"):
            self._reset()
            return ["OK"]
        if body in ("E", "E0", "E1"):
            self._echo = body == "E1"
            return ["OK"]
        if body in ("I", "I0"):
            return [self.MANUFACTURER, self.MODEL, "Revision: " + self.REVISION, "OK"]
        return ["ERROR"]

    def _extended(self, body: str) -> Optional[List[str]]:
        upper = body.upper()
        cut = len(upper)
        for i, ch in enumerate(upper):
            if ch in "=?":
                cut = i
                break
        name, rest = upper[:cut], body[cut:]
        if rest == "=?":
            form, args = "test", ""
        elif rest == "?":
            form, args = "read", ""
        elif rest.startswith("="):
            form, args = "set", rest[1:]
        elif rest == "":
            form, args = "exec", ""
        else:
            return ["ERROR"]
        handler = getattr(self, "_at_" + name[1:].lower(), None) if name[1:].isalnum() and name[0] == "+" else None
        if handler is None:
            return ["ERROR"]
        return handler(form, args)

    def _at_cfun(self, form, args):
        if form == "read":
            return ["+CFUN: {}".format(self._cfun), "OK"]
        if form == "test":
            return ["+CFUN: (0,1,4),(0,1)", "OK"]
        if form == "set":
            value = args.split(",")[0].strip()
            if value in ("0", "1", "4"):
                self._cfun = int(value)
                return ["OK"]
            return self._cme(CME_INVALID_PARAMETERS)
        return ["ERROR"]

    def _at_cmee(self, form, args):
        if form == "read":
            return ["+CMEE: {}".format(self._cmee), "OK"]
        if form == "test":
            return ["+CMEE: (0-2)", "OK"]
        if form == "set" and args.strip() in ("0", "1", "2"):
            # Verbose (2) is answered numerically, which every host can parse.
            self._cmee = int(args.strip())
            return ["OK"]
        return ["ERROR"]

    def _at_cpin(self, form, args):
        if form == "read":
            return ["+CPIN: SIM PIN" if self._sim_locked else "+CPIN: READY", "OK"]
        if form == "test":
            return ["OK"]
        if form == "set":
            with self._lock:
                self._pins_received += 1
            if not self._sim_locked:
                return self._cme(CME_NOT_ALLOWED)
            if _unquote(args.split(",")[0]) == self.pin:
                self._sim_locked = False
                return ["OK"]
            return self._cme(CME_INCORRECT_PASSWORD)
        return ["ERROR"]

    def _at_clac(self, form, args):
        if form != "exec":
            return ["ERROR"]
        return list(self.SUPPORTED_COMMANDS) + ["OK"]

    def _info(self, form, value):
        if form == "exec":
            return [value, "OK"]
        if form == "test":
            return ["OK"]
        return ["ERROR"]

    def _at_cgmi(self, form, args):
        return self._info(form, self.MANUFACTURER)

    def _at_cgmm(self, form, args):
        return self._info(form, self.MODEL)

    def _at_cgmr(self, form, args):
        return self._info(form, self.REVISION)

    def _at_cgsn(self, form, args):
        return self._info(form, self.IMEI)

    def _at_cimi(self, form, args):
        if self._sim_locked and form == "exec":
            return self._cme(CME_SIM_PIN_REQUIRED)
        return self._info(form, self.IMSI)

    def _at_cmgf(self, form, args):
        if form == "read":
            return ["+CMGF: {}".format(self._cmgf), "OK"]
        if form == "test":
            return ["+CMGF: (0,1)", "OK"]
        if form == "set" and args.strip() in ("0", "1"):
            self._cmgf = int(args.strip())
            return ["OK"]
        return ["ERROR"]

    def _at_csca(self, form, args):
        if self._sim_locked and form in ("read", "set"):
            return self._cme(CME_SIM_PIN_REQUIRED)
        if form == "read":
            kind = 145 if self._smsc.startswith("+") else 129
            return ['+CSCA: "{}",{}'.format(self._smsc, kind), "OK"]
        if form == "set":
            number = _unquote(args.split(",")[0])
            if not number:
                return ["ERROR"]
            self._smsc = number
            return ["OK"]
        return ["OK"] if form == "test" else ["ERROR"]

    def _at_csmp(self, form, args):
        if form == "read":
            return ["+CSMP: " + self._csmp, "OK"]
        if form == "set":
            self._csmp = args.strip()
            return ["OK"]
        return ["OK"] if form == "test" else ["ERROR"]

    def _at_cpms(self, form, args):
        if self._sim_locked:
            return self._cme(CME_SIM_PIN_REQUIRED)
        if form == "test":
            return ['+CPMS: ("ME","SM","SR"),("ME","SM"),("ME","SM")', "OK"]
        if form == "read":
            return ['+CPMS: "ME",0,50,"ME",0,50,"ME",0,50', "OK"]
        if form == "set":
            for mem in (_unquote(a) for a in args.split(",")):
                if mem not in ("ME", "SM", "SR"):
                    return ["+CMS ERROR: 302"]
            return ["+CPMS: 0,50,0,50,0,50", "OK"]
        return ["ERROR"]

    def _at_cnmi(self, form, args):
        if form == "read":
            return ["+CNMI: " + self._cnmi, "OK"]
        if form == "test":
            return ["+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)", "OK"]
        if form == "set":
            self._cnmi = args.strip()
            return ["OK"]
        return ["ERROR"]

    def _flag(self, attr, form, args, name):
        if form == "read":
            return ["{}: {}".format(name, getattr(self, attr)), "OK"]
        if form == "test":
            return ["{}: (0,1)".format(name), "OK"]
        if form == "set" and args.strip() in ("0", "1"):
            setattr(self, attr, int(args.strip()))
            return ["OK"]
        return ["ERROR"]

    def _at_clip(self, form, args):
        return self._flag("_clip", form, args, "+CLIP")

    def _at_crc(self, form, args):
        return self._flag("_crc", form, args, "+CRC")

    def _at_cvhu(self, form, args):
        return self._flag("_cvhu", form, args, "+CVHU")

    def _at_cscs(self, form, args):
        if form == "test":
            return ["+CSCS: ({})".format(",".join('"{}"'.format(c) for c in self.CHARSETS)), "OK"]
        if form == "read":
            return ['+CSCS: "{}"'.format(self._cscs), "OK"]
        if form == "set":
            charset = _unquote(args).upper()
            if charset in self.CHARSETS:
                self._cscs = charset
                return ["OK"]
            return self._cme(CME_INVALID_PARAMETERS)
        return ["ERROR"]

    def _at_cops(self, form, args):
        if form == "read":
            if self._registration() in (1, 5):
                return ['+COPS: 0,0,"{}",0'.format(self.OPERATOR), "OK"]
            return ["+COPS: 0", "OK"]
        if form == "test":
            return ['+COPS: (2,"{0}","SIMNET","00101",0),,(0-4),(0-2)'.format(self.OPERATOR), "OK"]
        if form == "set":
            return ["OK"]
        return ["ERROR"]

    def _at_creg(self, form, args):
        if form == "read":
            return ["+CREG: {},{}".format(self._creg_mode, self._registration()), "OK"]
        if form == "test":
            return ["+CREG: (0-2)", "OK"]
        if form == "set" and args.strip() in ("0", "1", "2"):
            self._creg_mode = int(args.strip())
            return ["OK"]
        return ["ERROR"]

    def _at_csq(self, form, args):
        if form == "exec":
            rssi = self.SIGNAL if self._cfun == 1 and not self._sim_locked else 99
            return ["+CSQ: {},99".format(rssi), "OK"]
        if form == "test":
            return ["+CSQ: (0-31,99),(0-7,99)", "OK"]
        return ["ERROR"]

    def _at_cmgs(self, form, args):
        if form == "test":
            return ["OK"]
        if form != "set":
            return ["ERROR"]
        if self._sim_locked:
            return ["+CMS ERROR: {}".format(CMS_SIM_PIN_REQUIRED)]
        if self._cmgf == 0:
            try:
                length = int(args.strip())
            except ValueError:
                return ["+CMS ERROR: {}".format(CMS_INVALID_PDU_PARAMETER)]
            if not 1 <= length <= 175:
                return ["+CMS ERROR: {}".format(CMS_INVALID_PDU_PARAMETER)]
            self._pending_send = ("pdu", length)
        else:
            number = _unquote(args.split(",")[0])
            if not number:
                return ["ERROR"]
            self._pending_send = ("text", number)
        self._payload = bytearray()
        self._write(b"\r\n> ")
        return None

    def _finish_send(self, payload: bytes):
        kind, arg = self._pending_send
        self._pending_send = None
        text = payload.decode("latin-1")
        self._log(text + "<CTRL-Z>")
        if kind == "pdu":
            self._finish_pdu(text, arg)
        else:
            self._finish_text(text, arg)

    def _reject_reason(self) -> Optional[int]:
        if self.scenario == "send_rejected":
            return CMS_UNKNOWN_ERROR
        if self._registration() not in (1, 5):
            return CMS_NO_NETWORK_SERVICE
        return None

    def _take_reference(self) -> int:
        ref = self._next_ref
        self._next_ref = (ref + 1) % 256
        return ref

    def _finish_pdu(self, text: str, declared_length: int):
        hex_text = "".join(text.split())
        try:
            raw = bytes.fromhex(hex_text)
            pdu = decode_submit_pdu(raw)
            if pdu.tpdu_length != declared_length:
                raise PduError("AT+CMGS={} but the TPDU is {} octet(s)".format(declared_length, pdu.tpdu_length))
        except (ValueError, PduError) as exc:
            self._note_error("bad PDU {!r}: {}".format(hex_text, exc))
            self._respond(["+CMS ERROR: {}".format(CMS_INVALID_PDU_PARAMETER)])
            return
        with self._lock:
            self._submitted.append(pdu)
        reason = self._reject_reason()
        if reason is not None:
            self._respond(["+CMS ERROR: {}".format(reason)])
            return
        ref = self._take_reference()
        self._accept_part(pdu, hex_text.upper(), ref)
        self._respond(["+CMGS: {}".format(ref), "OK"])

    def _accept_part(self, pdu: SubmitPdu, hex_text: str, ref: int):
        with self._lock:
            if pdu.concat is None or pdu.concat[1] in (0, 1):
                self._add_message(ReceivedMessage(
                    number=pdu.number, text=join_part_texts([pdu.text]), encoding=pdu.encoding,
                    message_class=pdu.message_class, references=[ref], pdus=[hex_text]))
                return
            concat_ref, total, seq = pdu.concat
            if not 1 <= seq <= total:
                self._errors.append("part {} of {} is out of range".format(seq, total))
                return
            key = (pdu.number, concat_ref, total)
            parts = self._partials.setdefault(key, {})
            parts[seq] = (pdu, hex_text, ref)
            if len(parts) < total:
                return
            del self._partials[key]
            ordered = [parts[i] for i in range(1, total + 1)]
            self._add_message(ReceivedMessage(
                number=pdu.number, text=join_part_texts([p.text for p, _, _ in ordered]),
                encoding=ordered[0][0].encoding, parts=total, concat_reference=concat_ref,
                message_class=ordered[0][0].message_class,
                references=[r for _, _, r in ordered], pdus=[h for _, h, _ in ordered]))

    def _add_message(self, message: ReceivedMessage):
        # Caller holds self._lock.
        self._received.append(message)
        self._lock.notify_all()

    def _finish_text(self, text: str, number: str):
        if self._cscs == "UCS2":
            try:
                text = bytes.fromhex("".join(text.split())).decode("utf-16-be")
            except ValueError as exc:
                self._note_error("bad UCS2 text {!r}: {}".format(text, exc))
                self._respond(["+CMS ERROR: {}".format(CMS_INVALID_PDU_PARAMETER)])
                return
        else:
            text = text.encode("latin-1").decode("utf-8", "replace")
        reason = self._reject_reason()
        if reason is not None:
            self._respond(["+CMS ERROR: {}".format(reason)])
            return
        ref = self._take_reference()
        with self._lock:
            self._add_message(ReceivedMessage(number=number, text=text, encoding="text", references=[ref]))
        self._respond(["+CMGS: {}".format(ref), "OK"])
