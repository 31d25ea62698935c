"""The cases that `./dev memcheck` runs under valgrind: a selection of the fault-injection
table (the last case of every failing step of serial_ports and send_sms, which is the one
with the most going on before it, crossed with the exception kinds), the calls that
succeed, and a few module-body failures in interpreters of their own. Outside valgrind
they are ordinary tests with the full number of rounds.
"""
import sys

import pytest

import test_fault_injection as fi

# A module body under valgrind takes far longer than an interpreter normally does.
SUBPROCESS_TIMEOUT = 1800 if fi.MEMCHECK else 120


def _one_case_per_step():
    last = {}
    for case in fi.FAULTS:
        if case.where != "module":
            last[(case.where, case.line)] = case
    # Plus the search that finds no device at all.
    return list(last.values()) + [
        case for case in fi.FAULTS if case.handled and case.handled[0] == "not found"]


SELECTION = _one_case_per_step()


@pytest.mark.parametrize("case, kind", [
    pytest.param(case, kind, id="%s-%s" % (case.id, kind))
    for case in SELECTION for kind in fi.KINDS])
def test_fault(case, kind):
    fi.exercise(case, fi.KINDS[kind])


@pytest.mark.parametrize("kind", sorted(fi.PORT_ERROR_KINDS))
def test_port_error_skips_the_candidate(kind):
    case = next(c for c in fi.FAULTS if c.where == "serial_ports" and c.op == "close()")
    fi.exercise(case, fi.PORT_ERROR_KINDS[kind])


@pytest.mark.parametrize("case", [
    fi.fault("serial_ports", "(none)", 0, platform="win"),
    fi.fault("serial_ports", "(none)", 0, platform="linux"),
    fi.fault("send_sms", "(none)", 0),
], ids=lambda case: "%s@%s" % (case.where, case.platform))
def test_success(case):
    fi.exercise(case, None)


@pytest.fixture
def profiled():
    """A profile hook on the thread, as a profiler or debugger sets one: the frames then put
    every binding of a local into their locals mapping at once."""
    sys.setprofile(lambda *args: None)
    yield
    sys.setprofile(None)


@pytest.mark.parametrize("case, kind", [
    (fi.fault("serial_ports", "(none)", 0, platform="win"), None),
    (next(c for c in fi.FAULTS if c.where == "serial_ports" and c.op == "close()"), "OSError"),
    (next(c for c in fi.FAULTS if c.where == "serial_ports" and c.op == "close()"), "Exception"),
    (fi.fault("send_sms", "(none)", 0), None),
    (next(c for c in fi.FAULTS if c.where == "send_sms" and c.op == "connect()"), "Exception"),
], ids=["serial_ports", "serial_ports-port-error", "serial_ports-fault", "send_sms",
        "send_sms-fault"])
def test_locals_shown_to_a_profiler(profiled, case, kind):
    kinds = dict(fi.KINDS, **fi.PORT_ERROR_KINDS)
    fi.exercise(case, kinds[kind] if kind else None)


@pytest.mark.parametrize("op, kind", [
    ("__future__.print_function", "MemoryError"),
    ("__import__ serial", "KeyboardInterrupt"),
    ("gsmmodem.modem.SentSms", "Exception"),
])
def test_module_body_fault(op, kind):
    case = next(c for c in fi.FAULTS if c.where == "module" and c.op == op)
    fi.check_body_fault(case, kind, timeout=SUBPROCESS_TIMEOUT)


def test_module_body_without_import_function():
    fi.check_body_without_import("sys", 4, timeout=SUBPROCESS_TIMEOUT)
