"""What code called from celltext's frames sees of them: sys._getframe, traceback and
inspect stacks, faulthandler, warnings, sys._current_frames, frame.clear(), the collector,
threads, generators, saved frames after the call, and debuggers, profilers and (3.12+)
sys.monitoring tools switched on mid-call. The checks run in a fresh interpreter under
-X dev (frame_views_program.py), as the interpreter's own development checks are on there."""
import os
import subprocess
import sys

import pytest

from support import ROOT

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
