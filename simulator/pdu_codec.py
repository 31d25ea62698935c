"""Decoding of SMS-SUBMIT PDUs and GSM 7-bit text, for the simulated modem.

The simulated modem decodes every PDU the host hands it with this code, so that
what the driver sent is checked independently of the driver's own encoder.
Standard library only, and decoding only: the modem never has to build a PDU.

    pdu = decode_submit_pdu("0011000B916407281553F80000AA0AE8329BFD4697D9EC37")
    (pdu.number, pdu.text) == ("+46708251358", "hellohello")
"""

import datetime
from dataclasses import dataclass
from typing import List, Optional, Tuple

# GSM 03.38 default alphabet, indexed by septet value.
GSM7_BASIC = (
    "@£$¥èéùìòÇ\nØø\rÅå"
    "Δ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ"
    " !\"#¤%&'()*+,-./"
    "0123456789:;<=>?"
    "¡ABCDEFGHIJKLMNO"
    "PQRSTUVWXYZÄÖÑÜ§"
    "¿abcdefghijklmno"
    "pqrstuvwxyzäöñüà"
)
assert len(GSM7_BASIC) == 128

# The septet that switches to the extension table for the next septet.
GSM7_ESCAPE = 0x1B

# Extension table, reached through GSM7_ESCAPE.
GSM7_EXTENSION = {
    0x0A: "\x0c",
    0x14: "^",
    0x28: "{",
    0x29: "}",
    0x2F: "\\",
    0x3C: "[",
    0x3D: "~",
    0x3E: "]",
    0x40: "|",
    0x65: "€",
}

_BCD_DIGITS = "0123456789*#abc"


class PduError(ValueError):
    """The bytes given are not a well-formed SMS-SUBMIT TPDU."""


@dataclass
class SubmitPdu:
    """One decoded SMS-SUBMIT (one part of a possibly concatenated message)."""

    smsc: Optional[str]
    message_reference: int
    number: str
    protocol_id: int
    data_coding: int
    encoding: str  # "gsm7", "8bit" or "ucs2"
    message_class: Optional[int]
    validity: object  # None, timedelta (relative), datetime (absolute) or bytes (enhanced)
    status_report_requested: bool
    reject_duplicates: bool
    reply_path: bool
    udh: List[Tuple[int, bytes]]
    concat: Optional[Tuple[int, int, int]]  # (reference, total parts, this part's number)
    user_data_length: int
    text: str
    tpdu_length: int



class _Cursor:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def byte(self, what: str) -> int:
        return self.take(1, what)[0]

    def take(self, n: int, what: str) -> bytes:
        if n < 0 or self.pos + n > len(self.data):
            raise PduError("PDU too short: {} needs {} octet(s) at offset {}, {} left".format(
                what, n, self.pos, len(self.data) - self.pos))
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def remaining(self) -> int:
        return len(self.data) - self.pos


def _bcd(octets: bytes, digits: Optional[int] = None) -> str:
    out = []
    for o in octets:
        for nibble in (o & 0x0F, o >> 4):
            if nibble == 0x0F:
                return "".join(out)
            out.append(_BCD_DIGITS[nibble])
    return "".join(out[:digits] if digits is not None else out)


def _unpack_septets(data: bytes, count: int, skip: int = 0) -> List[int]:
    # Septets are packed LSB first across octets; treat the whole run as one
    # little-endian integer so that fill bits after a UDH are just an offset.
    value = int.from_bytes(data, "little")
    return [(value >> (7 * i)) & 0x7F for i in range(skip, count)]


def decode_gsm7(septets) -> str:
    """The text of a run of default-alphabet septet values (escapes included)."""
    out = []
    escaped = False
    for s in septets:
        if escaped:
            escaped = False
            if s in GSM7_EXTENSION:
                out.append(GSM7_EXTENSION[s])
            elif s == GSM7_ESCAPE:
                out.append(" ")
            else:
                # Unknown extension: receivers show the default-table character.
                out.append(GSM7_BASIC[s])
        elif s == GSM7_ESCAPE:
            escaped = True
        else:
            out.append(GSM7_BASIC[s])
    return "".join(out)


def _decode_address(cur: _Cursor) -> str:
    digits = cur.byte("destination address length")
    toa = cur.byte("destination type of address")
    octets = cur.take((digits + 1) // 2, "destination address")
    ton = (toa >> 4) & 0x07
    if ton == 0x05:  # alphanumeric, GSM 7-bit packed
        return decode_gsm7(_unpack_septets(octets, digits * 4 // 7))
    number = _bcd(octets, digits)
    if len(number) != digits:
        raise PduError("destination address has {} digit(s), length field says {}".format(len(number), digits))
    return ("+" + number) if ton == 0x01 else number


def _decode_smsc(cur: _Cursor) -> Optional[str]:
    length = cur.byte("SMSC length")
    if length == 0:
        return None
    toa = cur.byte("SMSC type of address")
    number = _bcd(cur.take(length - 1, "SMSC address"))
    return ("+" + number) if (toa >> 4) & 0x07 == 0x01 else number


def _decode_dcs(dcs: int) -> Tuple[str, Optional[int]]:
    """Returns (encoding, message class)."""
    group = dcs >> 4
    if group <= 0x07:  # general data coding (0x4x-0x7x: marked for automatic deletion)
        if dcs & 0x20:
            raise PduError("compressed user data (DCS 0x{:02X}) is not supported".format(dcs))
        alphabet = (dcs >> 2) & 0x03
        msg_class = (dcs & 0x03) if dcs & 0x10 else None
        return ({0: "gsm7", 1: "8bit", 2: "ucs2"}.get(alphabet, "gsm7"), msg_class)
    if group in (0x0C, 0x0D):  # message waiting indication, default alphabet
        return ("gsm7", None)
    if group == 0x0E:  # message waiting indication, UCS2
        return ("ucs2", None)
    if group == 0x0F:
        return ("8bit" if dcs & 0x04 else "gsm7", dcs & 0x03)
    raise PduError("reserved data coding scheme 0x{:02X}".format(dcs))


def _decode_relative_validity(vp: int) -> datetime.timedelta:
    if vp <= 143:
        return datetime.timedelta(minutes=(vp + 1) * 5)
    if vp <= 167:
        return datetime.timedelta(hours=12, minutes=(vp - 143) * 30)
    if vp <= 196:
        return datetime.timedelta(days=vp - 166)
    return datetime.timedelta(weeks=vp - 192)


def _decode_timestamp(octets: bytes) -> datetime.datetime:
    def swapped(o):
        return (o & 0x0F) * 10 + (o >> 4)

    year, month, day, hour, minute, second = (swapped(o) for o in octets[:6])
    tz = octets[6]
    quarters = (tz & 0x07) * 10 + (tz >> 4)
    if tz & 0x08:
        quarters = -quarters
    try:
        return datetime.datetime(2000 + year, month, day, hour, minute, second,
                                 tzinfo=datetime.timezone(datetime.timedelta(minutes=15 * quarters)))
    except ValueError as exc:
        raise PduError("bad absolute validity period: {}".format(exc))


def _parse_udh(udh: bytes) -> Tuple[List[Tuple[int, bytes]], Optional[Tuple[int, int, int]]]:
    ies = []
    concat = None
    cur = _Cursor(udh)
    while cur.remaining():
        iei = cur.byte("UDH IE identifier")
        data = cur.take(cur.byte("UDH IE length"), "UDH IE data")
        ies.append((iei, data))
        if iei == 0x00 and len(data) == 3:
            concat = (data[0], data[1], data[2])
        elif iei == 0x08 and len(data) == 4:
            concat = ((data[0] << 8) | data[1], data[2], data[3])
        elif iei in (0x00, 0x08):
            raise PduError("concatenation IE 0x{:02X} with {} data octet(s)".format(iei, len(data)))
    return ies, concat


def decode_submit_pdu(pdu) -> SubmitPdu:
    """Decodes an SMS-SUBMIT PDU (SMSC part included) from hex text or bytes.

    Strict about lengths: a PDU whose user data does not end exactly where
    its length fields say is rejected, as a network would.
    """
    if isinstance(pdu, str):
        try:
            pdu = bytes.fromhex(pdu.strip())
        except ValueError as exc:
            raise PduError("not hex: {}".format(exc))
    cur = _Cursor(bytes(pdu))
    smsc = _decode_smsc(cur)
    tpdu_start = cur.pos
    first = cur.byte("first octet")
    if first & 0x03 != 0x01:
        raise PduError("message type indicator {} is not SMS-SUBMIT".format(first & 0x03))
    udhi = bool(first & 0x40)
    vpf = (first >> 3) & 0x03
    mr = cur.byte("message reference")
    number = _decode_address(cur)
    pid = cur.byte("protocol identifier")
    dcs = cur.byte("data coding scheme")
    encoding, msg_class = _decode_dcs(dcs)
    validity = None
    if vpf == 0x02:
        validity = _decode_relative_validity(cur.byte("validity period"))
    elif vpf == 0x03:
        validity = _decode_timestamp(cur.take(7, "validity period"))
    elif vpf == 0x01:
        validity = cur.take(7, "enhanced validity period")
    udl = cur.byte("user data length")

    udh: List[Tuple[int, bytes]] = []
    concat = None
    if encoding == "gsm7":
        ud = cur.take((udl * 7 + 7) // 8, "user data ({} septets)".format(udl))
        skip = 0
        if udhi:
            if not ud:
                raise PduError("UDHI set but user data is empty")
            udhl = ud[0]
            if udhl + 1 > len(ud):
                raise PduError("UDH length {} exceeds user data".format(udhl))
            udh, concat = _parse_udh(ud[1:1 + udhl])
            # The text starts on the next septet boundary after the header
            # (the gap is the fill bits).
            skip = ((udhl + 1) * 8 + 6) // 7
            if skip > udl:
                raise PduError("UDH longer than the user data length")
        text = decode_gsm7(_unpack_septets(ud, udl, skip))
    else:
        ud = cur.take(udl, "user data ({} octets)".format(udl))
        payload = ud
        if udhi:
            if not ud or ud[0] + 1 > len(ud):
                raise PduError("UDH length exceeds user data")
            udh, concat = _parse_udh(ud[1:1 + ud[0]])
            payload = ud[1 + ud[0]:]
        if encoding == "ucs2":
            if len(payload) % 2:
                raise PduError("UCS2 user data has an odd number of octets")
            text = payload.decode("utf-16-be", "surrogatepass")
        else:
            text = payload.decode("latin-1")
    if cur.remaining():
        raise PduError("{} octet(s) left after the user data".format(cur.remaining()))
    return SubmitPdu(
        smsc=smsc, message_reference=mr, number=number, protocol_id=pid, data_coding=dcs,
        encoding=encoding, message_class=msg_class, validity=validity,
        status_report_requested=bool(first & 0x20), reject_duplicates=bool(first & 0x04),
        reply_path=bool(first & 0x80), udh=udh, concat=concat, user_data_length=udl,
        text=text, tpdu_length=len(cur.data) - tpdu_start)


def join_part_texts(parts: List[str]) -> str:
    """The text of a message from its parts' decoded texts, in part order."""
    # A surrogate pair may be split across UCS2 parts; rejoin before decoding.
    return "".join(parts).encode("utf-16-be", "surrogatepass").decode("utf-16-be", "replace")
