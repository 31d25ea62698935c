"""The tooling's environments: noxfile.py has nox reuse an environment under .nox/ only when
the interpreter asked for made it, and otherwise makes it anew, without its old builds.

nox here is the one that ./dev runs (from .venv-tools, which ./dev makes), driven through
the noxfile as a session would be; the environments are made without pip, in a temporary
folder, so that nothing is fetched.
"""
import json
import os
import subprocess
import sys

import pytest

from support import ROOT

sys.path.insert(0, os.path.join(ROOT, "tools"))
import interpreters  # noqa: E402

TOOLS_PYTHON = os.path.join(ROOT, ".venv-tools", "bin", "python")

# argv: the environment's folder, then the interpreters that ask for it in turn; prints
# whether each request made the environment (true) or reused it (false).
DRIVER = """
import json, os, sys
sys.path.insert(0, os.getcwd())
import noxfile
import nox.virtualenv

made = []
for python in sys.argv[2:]:
    env = nox.virtualenv.VirtualEnv(sys.argv[1], interpreter=python, reuse_existing=True,
                                    venv_backend="venv", venv_params=["--without-pip"],
                                    download_python="never")
    made.append(env.create())
print(json.dumps(made))
"""


def another_interpreter(python):
    """A supported interpreter other than the file `python`, one of the same version first
    (the distribution's 3.11 beside pyenv's, its debug build beside both): a check by
    version alone would take one for the other."""
    version = interpreters.describe(python)[0]
    others = [other for _, other in interpreters.lines()
              if other and os.path.realpath(other) != os.path.realpath(python)]
    same_version = [other for other in others
                    if interpreters.minor_of(interpreters.describe(other)[0])
                    == interpreters.minor_of(version)]
    return (same_version or others or [None])[0]


@pytest.fixture
def requests(tmp_path):
    """Runs the driver on one environment: requests(python, ...) -> [made?, ...]."""
    if not os.access(TOOLS_PYTHON, os.X_OK):
        pytest.skip("no .venv-tools here (./dev makes it)")
    location = str(tmp_path / ("env-%d" % os.getpid()))

    def run(*pythons):
        env = {name: value for name, value in os.environ.items() if name != "CELLTEXT_PYTHON"}
        result = subprocess.run([TOOLS_PYTHON, "-c", DRIVER, location, *pythons], cwd=ROOT,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True, timeout=300)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout.splitlines()[-1])

    run.location = location
    return run


def test_environment_is_remade_for_another_interpreter(requests, tmp_path):
    python = os.path.realpath(sys.executable)
    other = another_interpreter(python)
    if other is None:
        pytest.skip("only one interpreter here")
    # The same file under another name is the same interpreter.
    alias = tmp_path / "alias" / "python"
    alias.parent.mkdir()
    alias.symlink_to(python)
    # The environment's builds live in build/NAME: gone with an environment made anew.
    builds = os.path.join(ROOT, "build", os.path.basename(requests.location))
    assert requests(python, python, str(alias)) == [True, False, False]
    os.makedirs(builds)
    try:
        assert requests(other) == [True], other
        assert not os.path.exists(builds)
        assert requests(other, python, str(alias), other) == [False, True, False, True]
    finally:
        if os.path.isdir(builds):
            os.rmdir(builds)
