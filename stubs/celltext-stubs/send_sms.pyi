from typing import Any, List, Optional

BAUDRATE: int
PIN: Optional[str]

def serial_ports() -> List[str]:
    """Lists serial port names"""
    ...

def send_sms(phone_number: str, text: str) -> int:
    """Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, SentSms.DELIVERED, SentSms.FAILED )"""
    ...

GsmModem: Any
SentSms: Any
