"""Fixtures, and the names that test modules import from here.

Module bodies run once per process, so every case that needs fresh interpreter state
runs its code in a new interpreter through `run_python` (see support.py, which also has
the other shared helpers; the fakes are in fakes.py).
"""
import importlib
import sys
import threading

import pytest

from support import ROOT, TESTS, load_twin, restored_globals, run_python  # noqa: F401

# The simulated modem lives in the checkout, not in the installed package. The checkout's
# source folder `celltext/` has no __init__.py, so it never shadows the installed extension.
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import fakes  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "memcheck: among the cases that `./dev memcheck` runs under valgrind")


@pytest.fixture
def python():
    return run_python


def cancel_driver_timers():
    """Cancel the timers that the driver's network-coverage wait leaves behind, for tests
    that drive the driver themselves (celltext cancels the ones its own calls leave).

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


def bind_safe_defaults(module):
    """Until a test says otherwise, serial_ports() sees a Linux host whose glob finds
    nothing and a `serial` that opens nothing, and the driver cannot be reached: no call
    can get to a real device."""
    module.sys = fakes.FakeSys("linux")
    module.glob = fakes.FakeGlob([])
    module.serial = fakes.make_serial()
    module.GsmModem = fakes.Unreachable("GsmModem")


@pytest.fixture
def sms():
    """The module celltext.send_sms of this process, with safe stand-ins bound and
    everything restored after the test."""
    with restored_globals(importlib.import_module("celltext.send_sms")) as module:
        bind_safe_defaults(module)
        yield module


@pytest.fixture(scope="session")
def twin():
    """The interpreted twin of celltext.send_sms (bench/send_sms_baseline.py)."""
    return load_twin()


@pytest.fixture(params=["celltext", "twin"])
def sms_or_twin(request, twin):
    """celltext.send_sms, then its interpreted twin, each set up as the `sms` fixture
    sets up celltext's: for tables of behaviour that the two must share."""
    module = importlib.import_module("celltext.send_sms") if request.param == "celltext" else twin
    with restored_globals(module):
        bind_safe_defaults(module)
        yield module
