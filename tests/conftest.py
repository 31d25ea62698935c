"""Fixtures only: the helpers that test modules import are in support.py and fakes.py.

Module bodies run once per process, so every case that needs fresh interpreter state
runs its code in a new interpreter through `run_python` (see support.py, which also has
the other shared helpers; the fakes are in fakes.py).
"""
import importlib
import sys

import pytest

from support import ROOT, Both, load_twin, prepared, run_python

# The simulated modem lives in the checkout, not in the installed package. The checkout's
# source folder `celltext/` has no __init__.py, so it never shadows the installed extension.
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "memcheck: among the cases that `./dev memcheck` runs under valgrind")


@pytest.fixture
def python():
    return run_python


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


@pytest.fixture
def sms():
    """The module celltext.send_sms of this process, with safe stand-ins bound and
    everything restored after the test."""
    with prepared(importlib.import_module("celltext.send_sms")) as module:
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
    with prepared(module):
        yield module


@pytest.fixture
def sms_and_twin(sms, twin):
    """celltext.send_sms and its interpreted twin together, both set up as the `sms`
    fixture sets up celltext's: for runs whose observations are compared (`compare`)."""
    with prepared(twin):
        yield Both(sms, twin)
