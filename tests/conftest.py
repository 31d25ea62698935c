"""Shared test helpers.

Module bodies run once per process, so every case that needs fresh interpreter state
runs its code in a new interpreter through `run_python`.
"""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
# The simulated modem lives in the checkout, not in the installed package. The checkout's
# source folder `celltext/` has no __init__.py, so it never shadows the installed extension.
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)


def run_python(code, env=None, timeout=120, check=True, cwd=None, args=()):
    """Run `code` in a fresh interpreter of the test environment.

    Returns the CompletedProcess; with check=True a non-zero exit fails the test and
    shows both output streams.
    """
    environment = dict(os.environ)
    environment.pop("CELLTEXT_SEARCH_PATH", None)
    # Keep what the caller put first (an instrumented build of the extension, say).
    inherited = environment.get("PYTHONPATH")
    environment["PYTHONPATH"] = os.pathsep.join([TESTS, ROOT] + ([inherited] if inherited else []))
    if env:
        for key, value in env.items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=environment,
        timeout=timeout,
        cwd=cwd or TESTS,
    )
    if check and result.returncode != 0:
        pytest.fail(
            "subprocess failed with %d\n--- stdout\n%s\n--- stderr\n%s"
            % (result.returncode, result.stdout, result.stderr)
        )
    return result


@pytest.fixture
def python():
    return run_python


def cancel_driver_timers():
    """Cancel the timers that the driver's network-coverage wait leaves behind.

    They are non-daemon threads that run for the wait's whole timeout; left alone they
    keep the test process alive for up to 30 s at exit.
    """
    for thread in threading.enumerate():
        if isinstance(thread, threading.Timer):
            thread.cancel()
            thread.join(1)


@pytest.fixture
def make_sim():
    """Start simulated modems on demand; all of them are stopped after the test."""
    from simulator.gsm_modem_simulator import SimulatedModem

    sims = []

    def make(scenario="healthy", **kwargs):
        sim = SimulatedModem(scenario, **kwargs)
        sims.append(sim)
        return sim

    yield make
    for sim in sims:
        sim.close()
