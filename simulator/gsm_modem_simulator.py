"""Serve a simulated GSM modem on a pseudo-terminal, from the command line.

    python -m simulator.gsm_modem_simulator [--scenario SCENARIO] [--pin PIN]

Run from the checkout's root, with the project's Python (.nox/demo/bin/python,
made by ./dev demo). The first line printed is the modem's serial port, a
pseudo-terminal such as /dev/pts/3: point a driver or a terminal program at it
(115200 baud is fine, the speed is not checked). Then every complete message
the modem accepts is printed as one line `NUMBER: TEXT`, the parts of a long
message joined. The modem serves until Ctrl-C or SIGTERM, and then exits with status 0.

Options:
  --scenario SCENARIO  how the modem behaves (below); default healthy
  --pin PIN            the SIM PIN that the pin_required scenario wants; default 1234

Scenarios:
  healthy              SIM ready, registered on its home network, signal 20 of 31;
                       takes every well-formed message (PDU or text mode) and
                       answers +CMGS with a fresh reference.
  pin_required         the SIM is locked: AT+CPIN? answers SIM PIN, there is no
                       network and nothing can be sent until AT+CPIN="PIN" gives
                       the right PIN (a wrong one: +CME ERROR: 16). Unlocked, it
                       behaves as healthy.
  registration_denied  SIM ready, but the network refuses registration
                       (+CREG: n,3), so waiting for coverage fails and every send
                       is refused with +CMS ERROR: 331 (no network service).
  searching            SIM ready, but it never finds a network: +CREG: n,2 (searching)
                       for as long as it runs, so a wait for coverage lasts its whole
                       timeout; every send is refused with +CMS ERROR: 331.
  silent               answers nothing at all, not even the echo; like a serial
                       port with no modem behind it. What arrives is still logged
                       (SimulatedModem.commands).
  send_rejected        as healthy until a message is sent: each one is decoded and
                       then refused with +CMS ERROR: 500, and nothing is printed.

+CME errors read plain ERROR until the host asks for numeric codes with AT+CMEE=1
(drivers do). A PDU that does not decode, or whose length disagrees with
AT+CMGS=<length>, is refused with +CMS ERROR: 304 before the scenario is asked.

From Python, use the modem directly (simulator.modem, re-exported here):

    with SimulatedModem("healthy") as sim:
        ...open sim.port with the driver, send an SMS...
        msg = sim.wait_for_messages(1, timeout=5)[0]

The PDU decoder it checks messages with is simulator.pdu_codec.
"""

import argparse
import os
import signal
import sys

if not __package__:
    # Run as a file (python simulator/gsm_modem_simulator.py): make the package importable.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from simulator.modem import SCENARIOS, ReceivedMessage, SimulatedModem  # noqa: E402
from simulator.pdu_codec import PduError, SubmitPdu, decode_gsm7, decode_submit_pdu  # noqa: E402

# Tests, the demo and other callers import these from here, where they always were.
__all__ = ["SCENARIOS", "PduError", "ReceivedMessage", "SimulatedModem", "SubmitPdu",
           "decode_gsm7", "decode_submit_pdu", "main"]


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve a simulated GSM modem on a pseudo-terminal.")
    parser.add_argument("--scenario", choices=SCENARIOS, default="healthy")
    parser.add_argument("--pin", default="1234", help="SIM PIN for the pin_required scenario")
    args = parser.parse_args(argv)
    # Stop cleanly on Ctrl-C or a kill, also when started in the background
    # (where shells leave SIGINT ignored).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with SimulatedModem(args.scenario, pin=args.pin) as sim:
        print(sim.port, flush=True)
        shown = 0
        try:
            while True:
                try:
                    messages = sim.wait_for_messages(shown + 1, timeout=0.5)
                except TimeoutError:
                    continue
                for msg in messages[shown:]:
                    print("{}: {}".format(msg.number, msg.text), flush=True)
                shown = len(messages)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
