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
@pytest.mark.parametrize("kind", [
    "profile",
    pytest.param("cProfile", marks=pytest.mark.xfail(
        sys.version_info[:2] == (3, 12), strict=True,
        reason="3.12's cProfile hears only sys.monitoring events, which 3.12 fires for "
               "nothing but the eval loop's own frames")),
])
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
