"""Watch celltext send one SMS, end to end, without a real modem.

A simulated GSM modem answers on a pseudo-terminal; the real serial and modem-driver
packages talk to it. celltext's port search would normally open the machine's own
/dev/tty* devices, so the demo restricts it to the simulated port instead, by rebinding the
module's `serial_ports` global, which send_sms reads afresh at every call.
"""
import argparse

import celltext.send_sms

from simulator.gsm_modem_simulator import SimulatedModem


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", default="+15551234567", help="destination phone number")
    parser.add_argument("--text", default="Hello from celltext! Sent through a simulated modem.",
                        help="message text")
    args = parser.parse_args(argv)

    with SimulatedModem("healthy") as modem:
        print("Simulated GSM modem listening on %s" % modem.port)
        print("Pointing celltext's port search at the simulated modem only "
              "(the machine's real serial ports are not touched).")
        celltext.send_sms.serial_ports = lambda: [modem.port]
        print()
        print(">>> celltext.send_sms.send_sms(%r, %r)" % (args.number, args.text))
        status = celltext.send_sms.send_sms(args.number, args.text)
        names = {celltext.send_sms.SentSms.ENROUTE: "ENROUTE",
                 celltext.send_sms.SentSms.DELIVERED: "DELIVERED",
                 celltext.send_sms.SentSms.FAILED: "FAILED"}
        print("returned status: %r (SentSms.%s)" % (status, names.get(status, "?")))
        print()
        received = modem.wait_for_messages(1, timeout=10)
        print("The simulated modem received %d message(s):" % len(received))
        for message in received:
            print("  to %s: %r" % (message.number, message.text))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
