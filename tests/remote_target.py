"""A process that stands inside send_sms until told to go on, for the tools that read or stop
another process (pdb -p, sys.remote_exec, the sampling profiler, asyncio's ps/pstree).

    python remote_target.py native|twin connect|open|loop GO_FILE [asyncio]

`native` runs celltext.send_sms, `twin` the interpreted twin in bench/. With `connect` the
driver's connect waits (send_sms -> connect), with `open` the opening of a port does
(send_sms -> serial_ports -> Serial). The wait is Python code polling for GO_FILE, so that
the interpreter keeps reaching the points where another process's request is run. Prints
"ready PID" once waiting, then the send's result. With `loop` there is no wait: many sends
whose connect spins a millisecond, each followed by a millisecond spent outside send_sms,
for a sampler to see both; they come in turn from two callers, and connect spins in a
function of the caller's own (spin_even under send_even), so that a sample that puts one
caller's frames below the other's send shows. `asyncio` sends from inside a task. Only
fakes are used: no device is opened.
"""
import os
import sys
import time
import types

from support import load_twin

which, where, go = sys.argv[1:4]
in_task = sys.argv[4:] == ["asyncio"]


def wait():
    # Bounded, so that a tool that never lets go cannot leave this process behind.
    # Builtins alone, so that wherever the process is stopped its innermost Python frame
    # is this one.
    deadline = time.monotonic() + 60
    if not os.access(go, os.F_OK):
        print("ready", os.getpid(), flush=True)
    while not os.access(go, os.F_OK) and time.monotonic() < deadline:
        time.sleep(0.005)


def spin():
    deadline = time.perf_counter() + 0.001
    while time.perf_counter() < deadline:
        pass


def outside():
    spin()


def spin_even():
    spin()


def spin_odd():
    spin()


even = False


class Port:
    def __init__(self, name):
        if where == "open":
            wait()

    def close(self):
        pass


class Modem:
    def __init__(self, port, baudrate):
        pass

    def connect(self, pin):
        if where == "connect":
            wait()
        elif where == "loop":
            (spin_even if even else spin_odd)()

    def waitForNetworkCoverage(self, timeout):
        pass

    def sendSms(self, *args, **kwargs):
        return types.SimpleNamespace(status=1)

    def close(self):
        pass


if which == "native":
    import celltext.send_sms as module
else:
    module = load_twin()
module.sys = types.SimpleNamespace(platform="linux")
module.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA"])
module.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)
module.GsmModem = Modem


def send_even():
    global even
    even = True
    return module.send_sms("+15550100", "hello")


def send_odd():
    global even
    even = False
    return module.send_sms("+15550100", "hello")


def send():
    if where != "loop":
        return module.send_sms("+15550100", "hello")
    for _ in range(150):
        send_even()
        outside()
        status = send_odd()
        outside()
    return status


async def task():
    return send()


if in_task:
    import asyncio

    print("sent", asyncio.run(task()), flush=True)
else:
    print("sent", send(), flush=True)
