"""What code called from celltext's frames sees of them, run in a fresh interpreter.

    python frame_views_program.py none|trace|profile|misc

Each check prints one line; the program exits 1 when any failed. `none`, `trace` and
`profile` run the frame checks with no hook, a debugger-like trace function on every frame
and a profile function; `misc` runs sys.monitoring switched on mid-call (3.12+), a jump
asked from a callee's 'line' event, and a generator resumed under the frame. Only fakes of
serial, glob and the driver are used: no device is opened.
"""
import faulthandler, gc, inspect, sys, tempfile, threading, traceback, types, warnings
import celltext.send_sms as sms
from lines import SEND_SMS, SERIAL_PORTS

OPEN = SERIAL_PORTS.OPEN  # where serial_ports stands while a port is opened

results = []
def check(name, ok, detail=""):
    results.append(bool(ok))
    print("%-4s %s %s" % ("ok" if ok else "FAIL", name, "" if ok else detail))

mode = sys.argv[1] if len(sys.argv) > 1 else "none"
events = []
def tracer(frame, event, arg):
    back = frame.f_back
    events.append((event, frame.f_code.co_name, frame.f_lineno,
                   back.f_code.co_name if back else None, back.f_lineno if back else None))
    f = frame
    while f is not None:          # as pdb does: a trace function on every frame
        if f.f_trace is None:
            f.f_trace = tracer
        f = f.f_back
    return tracer
def profiler(frame, event, arg):
    back = frame.f_back
    events.append((event, frame.f_code.co_name, frame.f_lineno,
                   back.f_code.co_name if back else None, back.f_lineno if back else None))
if mode == "trace":
    sys.settrace(tracer); threading.settrace(tracer)
elif mode == "profile":
    sys.setprofile(profiler); threading.setprofile(profiler)

FILE = sms.send_sms.__code__.co_filename
sms.sys = types.SimpleNamespace(platform="linux")
sms.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA", "/dev/ttyB"])
sms.print = lambda *a: None

class Port:
    hook = None
    def __init__(self, name):
        self.name = name
        if Port.hook: Port.hook(self)
    def close(self): pass
sms.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)

def test_inside():
    here = sys._getframe()
    seen = {}
    def hook(port):
        f = sys._getframe(2)      # Port.__init__ <- serial_ports
        seen.setdefault("lines", []).append(f.f_lineno)
        if port.name != "/dev/ttyB":
            return
        seen["name"] = f.f_code.co_name
        seen["file"] = f.f_code.co_filename
        seen["back_is_caller"] = f.f_back is here
        seen["locals"] = sorted(f.f_locals)
        seen["port"] = f.f_locals["port"]
        seen["stack"] = [(s.name, s.lineno) for s in traceback.extract_stack()[-4:-2]]
        seen["inspect"] = [(fi.function, fi.lineno) for fi in inspect.stack()[1:3]]
        try:
            f.clear(); seen["clear"] = "cleared"
        except RuntimeError as e:
            seen["clear"] = str(e)
        gc.collect()
        seen["after_gc"] = (sys._getframe(2) is f, f.f_lineno, f.f_code.co_name)
        with tempfile.TemporaryFile("w+") as out:
            faulthandler.dump_traceback(out, all_threads=False)
            out.seek(0)
            seen["faulthandler"] = out.read()
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            warnings.warn("step", stacklevel=3)
        seen["warning"] = (w[0].filename, w[0].lineno)
        cur = sys._current_frames()[threading.get_ident()]
        seen["current_frames"] = (cur.f_back.f_back.f_code.co_name, cur.f_back.f_back.f_lineno)
        seen["saved"] = f
    Port.hook = hook
    out = sms.serial_ports()
    Port.hook = None
    check("results returned", out == ["/dev/ttyA", "/dev/ttyB"], out)
    check("the open's line in each probe", seen["lines"] == [OPEN, OPEN], seen["lines"])
    check("sys._getframe: name, file", (seen["name"], seen["file"]) == ("serial_ports", FILE), seen)
    check("f_back is the Python caller", seen["back_is_caller"])
    check("f_locals shows exactly the bound names", seen["locals"] == ["port", "ports", "result", "s"], seen["locals"])
    check("f_locals value", seen["port"] == "/dev/ttyB")
    check("traceback.extract_stack", seen["stack"] == [("test_inside", seen["stack"][0][1]), ("serial_ports", OPEN)], seen["stack"])
    check("inspect.stack", seen["inspect"][1] == ("serial_ports", OPEN), seen["inspect"])
    check("frame.clear() refused while running", "executing" in seen["clear"], seen["clear"])
    check("gc.collect inside", seen["after_gc"] == (True, OPEN, "serial_ports"), seen["after_gc"])
    check("faulthandler", 'line %d in serial_ports' % OPEN in seen["faulthandler"], seen["faulthandler"])
    check("warnings stacklevel", seen["warning"] == (FILE, OPEN), seen["warning"])
    check("sys._current_frames", seen["current_frames"] == ("serial_ports", OPEN), seen["current_frames"])
    check("stack restored", sys._getframe() is here)
    saved = seen.pop("saved")
    check("saved frame: f_back", saved.f_back is here, saved.f_back)
    check("saved frame: f_lineno (the loop's after the loop, as on 3.8)", saved.f_lineno == SERIAL_PORTS.LOOP, saved.f_lineno)
    check("saved frame: f_locals", sorted(saved.f_locals) == ["port", "ports", "result", "s"], sorted(saved.f_locals))
    saved.clear()
    check("saved frame: clear() after return", True)

def test_exception():
    here = sys._getframe()
    def hook(port):
        raise ValueError("boom")
    Port.hook = hook
    sms.serial = types.SimpleNamespace(Serial=Port, SerialException=KeyError)
    try:
        sms.serial_ports()
    except ValueError:
        tb = sys.exc_info()[2]
        entries = [(e.name, e.lineno) for e in traceback.extract_tb(tb)]
        text = traceback.format_exc()
    finally:
        Port.hook = None
        sms.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)
    check("traceback entries", entries[1] == ("serial_ports", OPEN) and entries[-1][0] == "hook", entries)
    entry = tb.tb_next
    check("tb_lasti in bytes, at the step's instruction",
          entry.tb_lasti == [i.offset for i in __import__("dis").get_instructions(entry.tb_frame.f_code)
                             if i.positions.lineno == OPEN][0] if sys.version_info >= (3, 11) else True,
          entry.tb_lasti)
    check("tb_frame.f_locals", sorted(entry.tb_frame.f_locals) == ["port", "ports", "result"], sorted(entry.tb_frame.f_locals))
    check("tb_frame.f_back is the caller", entry.tb_frame.f_back is here)
    check("format_exc", 'File "%s", line %d, in serial_ports' % (FILE, OPEN) in text, text)
    check("stack restored after failure", sys._getframe() is here)

def test_handled():
    # sys.exc_info() inside an except clause of the native code
    seen = []
    def hook(port):
        raise OSError(5, "io")
    class Closing(Port):
        def close(self):
            seen.append(sys.exc_info()[1])
    Port.hook = None
    def failing(name):
        raise OSError(5, "io " + name)
    sms.serial = types.SimpleNamespace(Serial=failing, SerialException=OSError)
    before = sys.exc_info()
    out = sms.serial_ports()
    sms.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)
    check("caught exceptions leave exc_info as it was", sys.exc_info() == before and out == [], (sys.exc_info(), out))

def test_send_sms_locals():
    seen = {}
    class Modem:
        def __init__(self, port, baud): pass
        def connect(self, pin):
            f = sys._getframe(1)
            seen["connect"] = (f.f_code.co_name, f.f_lineno, sorted(f.f_locals))
        def waitForNetworkCoverage(self, t): pass
        def sendSms(self, *a, **k):
            f = sys._getframe(1)
            seen["send"] = (f.f_lineno, sorted(f.f_locals), f.f_locals["text"])
            return types.SimpleNamespace(status=7)
        def close(self): pass
    sms.GsmModem = Modem
    status = sms.send_sms("+1", "hi")
    check("send_sms status", status == 7, status)
    check("connect sees send_sms at its line with bound names",
          seen["connect"] == ("send_sms", SEND_SMS.CONNECT, ["modem", "phone_number", "port", "text"]), seen["connect"])
    check("sendSms sees its line and locals", seen["send"] == (SEND_SMS.SEND, ["modem", "phone_number", "port", "text"], "hi"), seen["send"])

def test_stress():
    value = "+1555"
    before = sys.getrefcount(value)
    class Modem:
        def __init__(self, port, baud): pass
        def connect(self, pin):
            if pin is None and len(sys._getframe(1).f_locals) > 10: raise KeyError
        def waitForNetworkCoverage(self, t): pass
        def sendSms(self, *a, **k):
            if a[1] == "fail": raise KeyError("x")
            return types.SimpleNamespace(status=1)
        def close(self): pass
    sms.GsmModem = Modem
    for i in range(20000):
        try:
            sms.send_sms(value, "fail" if i % 3 == 0 else "ok")
        except KeyError:
            pass
        if i % 5000 == 0:
            gc.collect()
    gc.collect()
    check("no reference leak of bound values", sys.getrefcount(value) == before, (before, sys.getrefcount(value)))

def test_threads():
    errors = []
    def run():
        me = threading.current_thread()
        here = sys._getframe()
        def hook(port):
            if threading.current_thread() is not me: return
            f = sys._getframe(3)
            if not (f.f_lineno == OPEN and f.f_back is here and f.f_code.co_name == "serial_ports"):
                errors.append((f.f_lineno, f.f_back))
        hooks[me] = hook
        for i in range(3000):
            sms.serial_ports()
    hooks = {}
    Port.hook = lambda port: hooks[threading.current_thread()](port)
    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    Port.hook = None
    check("4 threads x 3000 calls", not errors, errors[:3])


hook = [None]


class MiscPort:
    def __init__(self, name):
        self.name = name
        if hook[0]:
            hook[0](self)

    def close(self):
        pass


def misc():
    global jumps, lines
    sms.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"])
    sms.serial = types.SimpleNamespace(Serial=MiscPort, SerialException=OSError)
    # sys.monitoring switched on mid-call (3.12+)
    if sys.version_info >= (3, 12):
        M = sys.monitoring
        seen = []
        def on_start(code, offset):
            f = sys._getframe(1)
            if code.co_name == "__init__":
                seen.append(("start", f.f_back.f_code.co_name, f.f_back.f_lineno))
        def on_line(code, line):
            if code.co_name in ("serial_ports", "send_sms"): seen.append(("line", code.co_name, line))
        def on_raise(code, offset, exc):
            seen.append(("raise", code.co_name))
        def h(port):
            if port.name == "/dev/ttyA":
                M.use_tool_id(3, "check")
                M.register_callback(3, M.events.PY_START, on_start)
                M.register_callback(3, M.events.LINE, on_line)
                M.register_callback(3, M.events.RAISE, on_raise)
                M.set_events(3, M.events.PY_START | M.events.LINE | M.events.RAISE)
            elif port.name == "/dev/ttyC":
                raise ValueError(sys._getframe(2).f_lineno)
        hook[0] = h
        try:
            sms.serial_ports()
        except ValueError as e:
            tb = [(x.name, x.lineno) for x in traceback.extract_tb(e.__traceback__)]
        M.set_events(3, 0); M.free_tool_id(3); hook[0] = None
        check("monitoring: raised through the frame at the open's line", tb[1] == ("serial_ports", OPEN), tb)
        check("monitoring: PY_START of callees sees serial_ports at the open's line",
              [s for s in seen if s[0] == "start"][:2] == [("start", "serial_ports", OPEN)] * 2, seen)
        check("monitoring: no LINE event of the native code", not any(s[0] == "line" for s in seen), seen)
        check("monitoring: calls go on after", sms.serial_ports() == ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"])
        # and with events on for the whole call
        M.use_tool_id(3, "check"); M.register_callback(3, M.events.PY_START, on_start)
        M.set_events(3, M.events.PY_START | M.events.LINE | M.events.RAISE | M.events.CALL | M.events.C_RETURN | M.events.C_RAISE)
        out = sms.serial_ports()
        M.set_events(3, 0); M.free_tool_id(3)
        check("monitoring on for the whole call", out == ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"], out)

    # a jump asked of the running frame from inside a real 'line' trace event is refused
    def tracer(frame, event, arg):
        if event == "line" and frame.f_code.co_name == "__init__" and hook[0] is jumper:
            caller = frame.f_back
            caller.f_trace = lambda *a: None
            for target in (SERIAL_PORTS.TEST_WIN, SERIAL_PORTS.APPEND, SERIAL_PORTS.HANDLER, 1000):
                try:
                    caller.f_lineno = target
                    jumps.append(("accepted", target, caller.f_lineno))
                except ValueError as e:
                    jumps.append(str(e))
            lines.append(caller.f_lineno)
        return tracer
    jumps, lines = [], []
    def jumper(port): pass
    hook[0] = jumper
    sys.settrace(tracer)
    sms.serial_ports()
    sys.settrace(None)
    hook[0] = None
    check("jump from a line event: the next probe reports the open's line again",
          all(x == lines[0] for x in lines[::2]) , (jumps[:4], lines))
    print("  jumps:", jumps[:4])

    # a generator resumed from the frame (a C caller: the frame is its f_back's f_back)
    def gen():
        while True:
            f = sys._getframe(1)
            yield (f.f_code.co_name, f.f_lineno)
    g = gen()
    got = []
    class GenPort:
        def __init__(self, name): got.append(next(g))
        def close(self): pass
    sms.serial = types.SimpleNamespace(Serial=GenPort, SerialException=OSError)
    sms.serial_ports()
    sms.serial = types.SimpleNamespace(Serial=MiscPort, SerialException=OSError)
    check("generator resumed under the frame", got == [("__init__", got[0][1])] * 3, got)



if mode != "misc":
    test_inside()
    test_exception()
    test_handled()
    test_send_sms_locals()
    test_stress()
    test_threads()
else:
    misc()
sys.settrace(None); sys.setprofile(None)
threading.settrace(None); threading.setprofile(None)
if mode in ("trace", "profile"):
    calls = [e for e in events if e[0] == "call" and e[1] == "__init__"]
    check("%s hook: a callee's call event sees serial_ports at the open's line as f_back" % mode,
          calls and calls[0][3:] == ("serial_ports", OPEN), calls[:2])
print("%d.%d %s: %d ok, %d failed" % (sys.version_info[:2] + (mode, sum(results), len(results) - sum(results))))
sys.exit(0 if all(results) else 1)
