"""celltext's frames under greenlet and gevent: a greenlet switched away from inside
send_sms (from the driver's connect, or from a rebound serial_ports), looked at while
suspended, resumed, thrown into, killed when its thread ends or left behind by it, and
cut short by gevent.Timeout or by a failing port while other greenlets run. Each case
runs in a fresh interpreter, for celltext and for the interpreted twin, and must end
normally with the twin's answer."""
import json
import os

import pytest

from support import run_python

pytest.importorskip("greenlet")
if "asan" in os.environ.get("LD_PRELOAD", ""):
    # As in test_greenlets.py: the sanitizer's record of stack frames does not follow
    # greenlet's copies of the stack.
    pytest.skip("greenlet's stack switching under AddressSanitizer", allow_module_level=True)

PRELUDE = """
    import gc, json, sys, threading, traceback, types
    import greenlet

    which, case = sys.argv[1], sys.argv[2]
    if which == "twin":
        from support import load_twin
        sms = load_twin()
    else:
        import celltext.send_sms as sms
    MODULE = {"send_sms", "serial_ports"}

    class Port:
        def __init__(self, name):
            pass
        def close(self):
            pass

    class Refused(Exception):
        pass

    def switch_out(*args):
        return greenlet.getcurrent().parent.switch("suspended")

    class Modem:
        connect_does = staticmethod(switch_out)
        def __init__(self, port, baudrate):
            self.port = port
        def connect(self, pin):
            Modem.connect_does(self)
        def waitForNetworkCoverage(self, timeout):
            pass
        def sendSms(self, *args, **kwargs):
            return types.SimpleNamespace(status=0)
        def close(self):
            pass

    sms.sys = types.SimpleNamespace(platform="linux")
    sms.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA"])
    sms.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)
    sms.print = lambda *args: None
    sms.GsmModem = Modem

    def module_entries(error):
        return [[e.name, e.lineno] for e in traceback.extract_tb(error.__traceback__)
                if e.name in MODULE]

    def stack(frame):
        names = []
        while frame is not None:
            names.append([frame.f_code.co_name, frame.f_lineno])
            frame = frame.f_back
        return names

    def outcome(call):
        try:
            return ["returned", call()]
        except BaseException as error:
            return [type(error).__name__, module_entries(error)]

    def send():
        return sms.send_sms("+1", "hi")

    def emit(**facts):
        print(json.dumps(facts), flush=True)
"""

GREENLETS = PRELUDE + """
    facts = {}
    if case in ("thread ends", "thread ends, greenlet kept"):
        kept = []
        def body():
            g = greenlet.greenlet(lambda: facts.setdefault("in greenlet", outcome(send)))
            facts["switch"] = g.switch()
            if case == "thread ends, greenlet kept":
                kept.append(g)
        worker = threading.Thread(target=body)
        worker.start()
        worker.join()
        del kept[:]
        gc.collect()
    elif case == "serial_ports switches":
        listed = sms.serial_ports
        def ports():
            switch_out()
            return listed()
        sms.serial_ports = ports
        g = greenlet.greenlet(lambda: outcome(send))
        facts["switch"] = g.switch()
        facts["suspended stack"] = [f for f in stack(g.gr_frame) if f[0] in MODULE]
        Modem.connect_does = staticmethod(lambda modem: None)
        facts["resumed"] = g.switch()
        sms.serial_ports = listed
    elif case in ("thrown into", "killed"):
        g = greenlet.greenlet(lambda: outcome(send))
        facts["switch"] = g.switch()
        facts["suspended stack"] = [f for f in stack(g.gr_frame) if f[0] in MODULE]
        if case == "killed":
            facts["killed"] = g.throw()
        else:
            facts["thrown"] = g.throw(Refused("thrown"))
    # Another port: what a greenlet left behind by its thread still holds of its own is
    # not the frames' business.
    Modem.connect_does = staticmethod(lambda modem: None)
    sms.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyZ"])
    facts["after"] = outcome(send)
    facts["stack after"] = stack(sys._getframe())
    emit(**facts)
"""


def run_both(program, case):
    """The facts of `program` for celltext and for the twin; each run must end normally."""
    facts = {}
    for which in ("native", "twin"):
        result = run_python(program, args=[which, case], check=False, timeout=120)
        assert result.returncode == 0 and result.stdout, (which, result.returncode,
                                                          result.stdout, result.stderr)
        facts[which] = json.loads(result.stdout.splitlines()[-1])
    return facts


@pytest.mark.parametrize("case", ["thread ends", "thread ends, greenlet kept",
                                  "serial_ports switches", "thrown into", "killed"])
def test_a_greenlet_suspended_inside_send_sms(case):
    facts = run_both(GREENLETS, case)
    assert facts["native"] == facts["twin"]
    assert facts["native"]["after"] == ["returned", 0]


GEVENT = PRELUDE + """
    import gevent

    facts = {}
    if case == "timeout":
        # A modem that never answers: each send is cut short while it waits in connect.
        Modem.connect_does = staticmethod(lambda modem: gevent.sleep(10))
        facts["outcomes"] = []
        for _ in range(20):
            with gevent.Timeout(0.01, False) as timeout:
                facts["outcomes"].append(outcome(send))
    elif case == "failing ports":
        # Ports that fail after their connect has let the other senders run.
        sms.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA", "/dev/ttyB"])
        def fail_later(modem):
            gevent.sleep(0.001)
            raise Refused(modem.port)
        Modem.connect_does = staticmethod(fail_later)
        senders = [gevent.spawn(outcome, send) for _ in range(20)]
        gevent.joinall(senders)
        facts["outcomes"] = [sender.value for sender in senders]
    Modem.connect_does = staticmethod(lambda modem: None)
    facts["after"] = outcome(send)
    emit(**facts)
"""


@pytest.mark.parametrize("case", ["timeout", "failing ports"])
def test_gevent_senders_cut_short_or_failing(case):
    pytest.importorskip("gevent")
    facts = run_both(GEVENT, case)
    assert facts["native"] == facts["twin"]
    assert facts["native"]["after"] == ["returned", 0]
