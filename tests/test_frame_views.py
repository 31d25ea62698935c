"""What code called from celltext's frames sees of them: sys._getframe, traceback and
inspect stacks, faulthandler, warnings, sys._current_frames, frame.clear(), the collector,
threads, generators, saved frames after the call, and debuggers, profilers and (3.12+)
sys.monitoring tools switched on mid-call. The checks run in a fresh interpreter under
-X dev (frame_views_program.py), as the interpreter's own development checks are on there."""
import os
import subprocess
import sys

import pytest

from support import ROOT, facts_of

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "frame_views_program.py")


@pytest.mark.parametrize("mode", ["none", "trace", "profile", "misc"])
def test_frame_views(mode):
    environment = dict(os.environ)
    inherited = environment.get("PYTHONPATH")
    environment["PYTHONPATH"] = os.pathsep.join([ROOT] + ([inherited] if inherited else []))
    result = subprocess.run(
        [sys.executable, "-X", "dev", PROGRAM, mode], stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, universal_newlines=True, env=environment, timeout=300)
    failed = [line for line in result.stdout.splitlines() if line.startswith("FAIL")]
    assert result.returncode == 0 and not failed, result.stdout
    assert " 0 failed" in result.stdout.splitlines()[-1]


# Both profilers, around a Python caller of send_sms (whose callees' f_back is send_sms's
# frame: `profile` checks that it heard that frame's call). Entries by (line, name) with
# their call counts and callers, for the functions of the module and the driver's and
# pyserial's stand-ins (this program's), as they come out for celltext and for the twin.
PROFILED = """
    import contextlib, cProfile, io, os, profile, sys, types
    import celltext.send_sms as native
    from support import load_twin

    twin = load_twin()
    kind, outcome = sys.argv[1], sys.argv[2]
    HERE = sys._getframe().f_code.co_filename
    MODULE = {"send_sms", "serial_ports"}

    class Port:
        def __init__(self, name):
            pass
        def close(self):
            pass

    class Modem:
        def __init__(self, port, baudrate):
            pass
        def connect(self, pin):
            pass
        def waitForNetworkCoverage(self, timeout):
            pass
        def sendSms(self, *args, **kwargs):
            if outcome == "fails":
                raise ValueError("refused")
            return types.SimpleNamespace(status=0)
        def close(self):
            pass

    def caller(module):
        try:
            return module.send_sms("+1", "hi")
        except ValueError:
            return "failed"

    def profiled(module):
        module.sys = types.SimpleNamespace(platform="linux")
        module.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA", "/dev/ttyB"])
        module.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)
        module.GsmModem = Modem
        profiler = {"profile": profile.Profile, "cProfile": cProfile.Profile}[kind]()
        with contextlib.redirect_stdout(io.StringIO()):
            result = profiler.runcall(caller, module)
        profiler.create_stats()
        entries = {}
        for (file, line, name), (_, calls, _, _, callers) in profiler.stats.items():
            if name in MODULE or file == HERE:
                key = "%s:%d" % (name, line)
                entries[key] = [calls, sorted("%s:%d" % (c[2], c[1]) for c in callers
                                              if c[2] in MODULE or c[0] == HERE)]
                if name in MODULE:
                    entries[key].append(file.endswith(os.path.join("celltext", "send_sms.py")))
        return {"result": result, "entries": entries}

    emit(native=profiled(native), twin=profiled(twin))
"""


@pytest.mark.parametrize("outcome", ["returns", "fails"])
@pytest.mark.parametrize("kind", ["profile", "cProfile"])
def test_profilers_show_the_functions_with_their_own_names_and_lines(kind, outcome):
    facts = facts_of(PROFILED, args=[kind, outcome])
    native = facts["native"]
    assert native["result"] == {"returns": 0, "fails": "failed"}[outcome]
    entries = native["entries"]
    called_by = [k for k in entries if k.startswith("caller:")]
    assert entries["send_sms:45"] == [1, called_by, True]
    assert entries["serial_ports:15"] == [1, ["send_sms:45"], True]
    assert [v for k, v in entries.items() if k.startswith("connect:")] == [[1, ["send_sms:45"]]]
    twin = facts["twin"]["entries"]
    for entry in twin.values():
        del entry[2:]  # the twin's file is its own
    for entry in entries.values():
        del entry[2:]
    assert entries == twin


# A sys.monitoring tool of its own, around send_sms: the frame events that it hears for the
# module's functions, with their arguments, as for the twin; a callback that raises or
# asks to be disabled, as a Python frame meets it.
MONITORED = """
    import sys, types
    import celltext.send_sms as native
    from support import load_twin

    twin = load_twin()
    mode = sys.argv[1]
    M = sys.monitoring
    MODULE = {"send_sms", "serial_ports"}

    class Port:
        def __init__(self, name):
            pass
        def close(self):
            pass

    class Modem:
        def __init__(self, port, baudrate):
            pass
        def connect(self, pin):
            pass
        def waitForNetworkCoverage(self, timeout):
            pass
        def sendSms(self, *args, **kwargs):
            if mode == "unwinds":
                raise ValueError("refused")
            return types.SimpleNamespace(status=0)
        def close(self):
            pass

    def monitored(module):
        module.sys = types.SimpleNamespace(platform="linux")
        module.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA"])
        module.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)
        module.GsmModem = Modem
        heard = []
        def on(kind):
            def callback(code, offset, *arg):
                if code.co_name not in MODULE:
                    return None
                heard.append([kind, code.co_name, code.co_firstlineno,
                              [type(a).__name__ if isinstance(a, BaseException) else a
                               for a in arg]])
                if kind == "start":
                    heard[-1].append(offset)  # a frame's start: its code's first instruction
                if mode == "start raises" and kind == "start" and code.co_name == "serial_ports":
                    raise KeyError("from the tool")
                return M.DISABLE if mode == "disables" and kind != "unwind" else None
            return callback
        M.use_tool_id(4, "check")
        M.register_callback(4, M.events.PY_START, on("start"))
        M.register_callback(4, M.events.PY_RETURN, on("return"))
        M.register_callback(4, M.events.PY_UNWIND, on("unwind"))
        codes = [module.send_sms.__code__, module.serial_ports.__code__]
        if mode == "local":
            # For the functions' own code objects alone, as coverage tools and profilers
            # that follow some functions ask (PY_UNWIND cannot be asked for so).
            for code in codes:
                M.set_local_events(4, code, M.events.PY_START | M.events.PY_RETURN)
        else:
            M.set_events(4, M.events.PY_START | M.events.PY_RETURN | M.events.PY_UNWIND)
        outcomes = []
        for _ in range(2):
            try:
                outcomes.append(module.send_sms("+1", "hi"))
            except Exception as e:
                outcomes.append(type(e).__name__)
        M.set_events(4, 0)
        for code in codes:
            M.set_local_events(4, code, 0)
        M.free_tool_id(4)
        return {"outcomes": outcomes, "heard": heard}

    emit(native=monitored(native), twin=monitored(twin))
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is new in 3.12")
@pytest.mark.parametrize("mode", ["returns", "unwinds", "start raises", "disables", "local"])
def test_monitoring_tools_hear_the_frames_as_python_frames(mode):
    facts = facts_of(MONITORED, args=[mode])
    native, twin = facts["native"], facts["twin"]
    expected_outcome = {"returns": 0, "unwinds": "ValueError", "start raises": "KeyError",
                        "local": 0}
    if mode in expected_outcome:
        assert native["outcomes"] == [expected_outcome[mode]] * 2
    assert any(h[:2] == ["start", "serial_ports"] for h in native["heard"])
    if mode == "disables":
        # No instruction of a native frame can be switched off: every call is heard.
        assert twin["heard"] == native["heard"][:len(native["heard"]) // 2]
        twin["heard"] *= 2
    assert native == twin


# A profile function (sys.setprofile) or, from 3.12, a sys.monitoring tool that raises on
# a frame's 'call' or 'return' event: where the failure is reported, and what the profile
# function and another tool (one that listens for all three frame events) hear of the
# frames afterwards, as for the twin.
REFUSED = """
    import sys, traceback, types
    import celltext.send_sms as native
    from support import load_twin

    twin = load_twin()
    hook, event, name = sys.argv[1], sys.argv[2], sys.argv[3]
    MONITORING = sys.version_info >= (3, 12)
    MODULE = {"send_sms", "serial_ports"}

    class Port:
        def __init__(self, name):
            pass
        def close(self):
            pass

    class Modem:
        def __init__(self, port, baudrate):
            pass
        def connect(self, pin):
            pass
        def waitForNetworkCoverage(self, timeout):
            pass
        def sendSms(self, *args, **kwargs):
            return types.SimpleNamespace(status=0)
        def close(self):
            pass

    def refused(module):
        module.sys = types.SimpleNamespace(platform="linux")
        module.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA"])
        module.serial = types.SimpleNamespace(Serial=Port, SerialException=OSError)
        module.GsmModem = Modem
        module.print = lambda *args: None
        profiled, observed = [], []

        def profiler(frame, what, arg):
            if frame.f_code.co_name in MODULE and what in ("call", "return"):
                profiled.append([what, frame.f_code.co_name])
                if hook == "profile" and [what, frame.f_code.co_name] == [event, name]:
                    raise KeyError("from the profiler")

        if MONITORING:
            M = sys.monitoring
            def observer(kind):
                def callback(code, offset, *arg):
                    if code.co_name in MODULE:
                        observed.append([kind, code.co_name])
                return callback
            def refuser(code, offset, *arg):
                if code.co_name == name:
                    raise KeyError("from the tool")
            # The observer's number is higher: it hears each event before the refuser.
            M.use_tool_id(3, "observer")
            for kind in ("PY_START", "PY_RETURN", "PY_UNWIND"):
                M.register_callback(3, getattr(M.events, kind), observer(kind))
            M.set_events(3, M.events.PY_START | M.events.PY_RETURN | M.events.PY_UNWIND)
            if hook == "tool":
                kind = {"call": M.events.PY_START, "return": M.events.PY_RETURN}[event]
                M.use_tool_id(2, "refuser")
                M.register_callback(2, kind, refuser)
                M.set_events(2, kind)
        sys.setprofile(profiler)
        try:
            outcome = ["returned", module.send_sms("+1", "hi")]
        except KeyError as error:
            outcome = [str(error), [[e.name, e.lineno] for e in
                                    traceback.extract_tb(error.__traceback__)
                                    if e.name in MODULE]]
        sys.setprofile(None)
        if MONITORING:
            M.set_events(3, 0)
            M.free_tool_id(3)
            if hook == "tool":
                M.set_events(2, 0)
                M.free_tool_id(2)
        after = module.send_sms("+1", "hi")
        return {"outcome": outcome, "profiled": profiled, "observed": observed, "after": after}

    emit(native=refused(native), twin=refused(twin))
"""


@pytest.mark.parametrize("event, name", [("call", "send_sms"), ("call", "serial_ports"),
                                         ("return", "send_sms")])
@pytest.mark.parametrize("hook", ["profile", "tool"])
def test_a_refused_call_or_return_fails_the_frame_as_for_the_twin(hook, event, name):
    if hook == "tool" and sys.version_info < (3, 12):
        pytest.skip("sys.monitoring is new in 3.12")
    facts = facts_of(REFUSED, args=[hook, event, name])
    native, twin = facts["native"], facts["twin"]
    assert native["outcome"][0] == "'from the %s'" % {"profile": "profiler", "tool": "tool"}[hook]
    assert native["after"] == 0
    for facts in (native, twin):
        # Some 3.11 releases give the twin's frame a second, equal entry (sys.setprofile's
        # trampoline's, then the eval loop's).
        entries = facts["outcome"][1]
        facts["outcome"][1] = [e for i, e in enumerate(entries) if i == 0 or e != entries[i - 1]]
    if event == "return" and sys.version_info < (3, 11):
        # Up to 3.10 the entry is the one that sys.setprofile's trampoline adds for the
        # frame it reported, at the line the frame stands at as it returns: the twin's at
        # its return statement, send_sms's at the close after it.
        for facts in (native, twin):
            facts["outcome"][1] = [name for name, line in facts["outcome"][1]]
    assert native == twin
