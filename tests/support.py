"""Helpers shared by the test modules: fresh interpreters that report facts, traceback
entries of one function, the leak check, and the interpreted twin in bench/.

Importing this module imports neither pytest nor celltext, so that code run in a fresh
interpreter can use it too.
"""
import builtins
import collections
import contextlib
import ctypes
import gc
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
import threading
import traceback
import tracemalloc

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)

# Under valgrind every call is slow, and memory is valgrind's business.
MEMCHECK = os.environ.get("CELLTEXT_MEMCHECK") == "1"


# ---------------------------------------------------------------------------------------
# Fresh interpreters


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
        import pytest

        pytest.fail(
            "subprocess failed with %d\n--- stdout\n%s\n--- stderr\n%s"
            % (result.returncode, result.stdout, result.stderr)
        )
    return result


# What every program run by facts_of starts with: `emit(**facts)` prints them as the one
# JSON line that facts_of reads back.
FACTS_PRELUDE = """\
import json as _json
def emit(**facts):
    print(_json.dumps(facts))
"""


def facts_of(body, prelude="", **kwargs):
    """Runs `prelude` and then `body` (both dedented) in a fresh interpreter and returns
    the facts of the last `emit(...)`, so that comparisons and their diffs happen here."""
    code = FACTS_PRELUDE + textwrap.dedent(prelude) + textwrap.dedent(body)
    result = run_python(code, **kwargs)
    return json.loads(result.stdout.splitlines()[-1])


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


# ---------------------------------------------------------------------------------------
# Code objects

_Addr2Line = ctypes.pythonapi.PyCode_Addr2Line
_Addr2Line.argtypes = (ctypes.py_object, ctypes.c_int)
_Addr2Line.restype = ctypes.c_int


def code_lines(code):
    """The line that the interpreter gives for each instruction offset of `code`
    (PyCode_Addr2Line, as tracebacks do), in offset order."""
    return [_Addr2Line(code, offset) for offset in range(0, len(code.co_code), 2)]


# What the interpreter's own compiler and code constructor make of a plain module or
# function, read from them, so that expectations about celltext's code objects follow the
# interpreter they run on.

def _plain_function():
    pass


# The flags of a module body and of a function at module level without free variables:
# CO_NOFREE among them up to 3.10 (3.11 dropped the flag).
MODULE_FLAGS = compile("pass", "<module>", "exec", dont_inherit=True).co_flags
FUNCTION_FLAGS = _plain_function.__code__.co_flags
# The stack size of a celltext code object: the one slot its raise needs.
CODE_STACK_SIZE = 1


def code_nlocals(varnames):
    """co_nlocals of a celltext code object with these variable names: one for each, as
    the compiler gives a function whose variables they are (each is a fast local)."""
    return len(varnames)


def code_instructions(line_count):
    """The instructions of a celltext code object whose frames report `line_count` lines
    (the first line included): one for each line, a NOP that never runs, since from 3.10
    (PEP 626) only offsets that hold an instruction have a line and up to 3.9 a frame's
    f_lasti counts bytes of them. Where the interpreter has RESUME (3.11) the first is
    one, since a frame that stands before its code's RESUME counts as not yet started and
    is left out of tracebacks and frame walks. And the raise that a program running the
    code object meets: of an empty tuple, which is no exception (TypeError). From 3.11 it
    comes right after the first instruction, so that the line NOPs are unreachable and the
    interpreter refuses a debugger's jump from a frame standing at one; up to 3.10, last."""
    import dis

    nop, raise_ = (dis.opmap["NOP"], 0), [(dis.opmap["BUILD_TUPLE"], 0),
                                         (dis.opmap["RAISE_VARARGS"], 1)]
    if sys.version_info >= (3, 11):
        # From 3.15 RESUME has an inline cache entry, which reads back as CACHE (0).
        caches = getattr(dis, "_inline_cache_entries", {})
        caches = caches.get("RESUME", 0) if hasattr(caches, "get") else 0  # 3.12: a list
        opcodes = ([(dis.opmap["RESUME"], 0)] + [(0, 0)] * caches + raise_
                   + [nop] * (line_count - 1))
    else:
        opcodes = [nop] * line_count + raise_
    return bytes(byte for instruction in opcodes for byte in instruction)


# ---------------------------------------------------------------------------------------
# The module's globals


@contextlib.contextmanager
def restored_globals(module):
    """Puts back afterwards what a test changes around the module's functions: the
    module's globals (in their original order), its functions' own dictionaries, the
    builtins' print and the thread switch interval."""
    namespace = vars(module)
    saved = list(namespace.items())
    functions = [namespace[name] for name in ("serial_ports", "send_sms") if name in namespace]
    saved_dicts = [dict(function.__dict__) for function in functions]
    saved_print = builtins.print
    interval = sys.getswitchinterval()
    try:
        yield module
    finally:
        sys.setswitchinterval(interval)
        builtins.print = saved_print
        namespace.clear()
        namespace.update(saved)
        for function, saved_dict in zip(functions, saved_dicts):
            function.__dict__.clear()
            function.__dict__.update(saved_dict)


# ---------------------------------------------------------------------------------------
# Traceback entries


def tb_entries(error, name):
    """The traceback objects, outermost first, whose frame runs the function `name`, in
    the traceback of `error` (an exception or a traceback object). Each one has the
    entry's line (`tb_lineno`), last instruction (`tb_lasti`) and frame (`tb_frame`)."""
    tb = error.__traceback__ if isinstance(error, BaseException) else error
    found = []
    while tb is not None:
        if tb.tb_frame.f_code.co_name == name:
            found.append(tb)
        tb = tb.tb_next
    return found


def tb_entry(error, name):
    """The first traceback object of the function `name`; fails when there is none."""
    found = tb_entries(error, name)
    assert found, "no %s entry in the traceback" % name
    return found[0]


def tb_lines(error, name):
    """The lines of the traceback entries of the function `name`."""
    return [tb.tb_lineno for tb in tb_entries(error, name)]


def tb_instruction_lines(error, name):
    """The lines that the interpreter gives for the last instruction (tb_lasti) of the
    traceback entries of the function `name`, as the traceback module reads them from
    3.11: each must be the entry's tb_lineno."""
    return [_Addr2Line(tb.tb_frame.f_code, tb.tb_lasti) for tb in tb_entries(error, name)]


# The file that celltext's tracebacks name for its module.
CELLTEXT_FILE = "celltext/send_sms.py"


def tb_summary(error):
    """The whole traceback of `error` as (function, line, in celltext's file), from the
    outermost entry."""
    return [(entry.name, entry.lineno, entry.filename.endswith(CELLTEXT_FILE))
            for entry in traceback.extract_tb(error.__traceback__)]


# ---------------------------------------------------------------------------------------
# The leak check

# A leak check plays a round of calls WARMUP times, then BATCHES batches of `rounds`
# rounds, with a full collection before every measurement. The one rule:
#
# - the reference counts of the watched objects end exactly as they were after the first
#   round (which may bind a fake into the module for good);
# - memory, counted both as the interpreter's allocated blocks and as traced memory in
#   16-byte units (the smallest block), grows by less than NOISE units in at least one
#   batch. The interpreter and pytest now and then allocate something once (caches,
#   free lists, an interned name), which shows in one batch; a leak grows every batch.
#   On a debug interpreter the total of all reference counts is held to the same rule,
#   which catches a reference kept to an object that no one watches.
#
# So a batch must make enough calls for the leak it means to catch to add up to NOISE:
# one block kept per call needs NOISE calls, one block in every k calls NOISE * k.
# Under valgrind the rounds are cut to a few, memory is not measured (valgrind reports
# it), and the reference counts are still compared.
BATCHES = 3
NOISE = 64
WARMUP = 30


def _memory():
    traced = tracemalloc.get_traced_memory()[0] // 16 if tracemalloc.is_tracing() else 0
    references = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return sys.getallocatedblocks(), traced, references


def _reference_counts(objects):
    # One place counts: from 3.14 the interpreter reads a local without taking a reference
    # where its compiler can prove that safe, so the count that sys.getrefcount sees can
    # differ by one between two places in a function that ask it for the same object.
    return [sys.getrefcount(o) for o in objects]


def assert_no_leaks(round_, watched, rounds, warmup=WARMUP):
    """Plays `round_()` as the rule above says. `watched()` lists the long-lived objects
    whose reference counts must not move."""
    if MEMCHECK:
        rounds, warmup = 1, min(warmup, 2)
    round_()
    gc.collect()
    before = _reference_counts(watched())
    tracing = not MEMCHECK and not tracemalloc.is_tracing()
    if tracing:
        tracemalloc.start()
    try:
        for _ in range(warmup):
            round_()
        growth = []
        for _ in range(BATCHES):
            gc.collect()
            start = _memory()
            for _ in range(rounds):
                round_()
            gc.collect()
            growth.append([end - begin for begin, end in zip(start, _memory())])
    finally:
        if tracing:
            tracemalloc.stop()
    objects = watched()
    after = _reference_counts(objects)
    changed = [(repr(o)[:80], b, a) for o, b, a in zip(objects, before, after) if a != b]
    assert not changed, "reference counts changed (object, before, after): %r" % changed
    if not MEMCHECK:
        blocks, traced, references = (min(column) for column in zip(*growth))
        assert blocks < NOISE and traced < NOISE and references < NOISE, (
            "memory or references grew in every batch of %d rounds"
            " (blocks, 16-byte units, total references): %r" % (rounds, growth))


# ---------------------------------------------------------------------------------------
# The interpreted twin


def load_twin():
    """Imports bench/send_sms_baseline.py, the interpreted twin of celltext.send_sms,
    while fakes stand in for serial and gsmmodem.modem, then puts the modules of this
    process back."""
    import fakes

    names = ("serial", "gsmmodem", "gsmmodem.modem")
    saved = {name: sys.modules.get(name) for name in names}
    _, _, modem = fakes.install_fake_dependencies()
    try:
        spec = importlib.util.spec_from_file_location(
            "send_sms_baseline", os.path.join(ROOT, "bench", "send_sms_baseline.py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        for name, value in saved.items():
            if value is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = value
    assert module.GsmModem is modem.GsmModem and module.SentSms is modem.SentSms
    return module


@contextlib.contextmanager
def prepared(module):
    """celltext.send_sms or its twin with the fakes' safe defaults bound
    (fakes.bind_safe_defaults), and its namespace put back afterwards."""
    import fakes

    with restored_globals(module):
        fakes.bind_safe_defaults(module)
        yield module


class Both(collections.namedtuple("Both", "native twin")):
    """celltext.send_sms and its twin, each prepared, for runs that must agree."""

    def compare(self, run):
        """Runs `run(module)` on both modules; returns celltext's observations after
        checking that the twin's are equal."""
        native, twin = (run(module) for module in self)
        assert twin == native
        return native


@contextlib.contextmanager
def jump_asked_from_a_line_event(callee, target, asked):
    """As a debugger stepping into the function named `callee` asks its caller's frame to
    jump: from the first 'line' trace event of its first call, with ask_jump."""
    def trace(frame, event, arg):
        if event == "call":
            return trace if frame.f_code.co_name == callee and not asked else None
        if event == "line" and not asked:
            ask_jump(frame.f_back, target, asked)
        return trace

    previous = sys.gettrace()
    sys.settrace(trace)
    try:
        yield
    finally:
        sys.settrace(previous)


# How the interpreter refuses a jump of a frame that stands where no instruction leads.
UNREACHABLE_JUMP_REFUSAL = "can't jump from unreachable code"


def twin_survives_a_jump(asked_from, target, code):
    """False where asking the twin's frame for the jump would end the process or corrupt
    the thread: from a callee's 'line' event, 3.11 and 3.13 move a Python frame that is in
    the middle of a call to any line of its code, and crash once the call returns; 3.14
    and 3.15 move it too, and the call's return then leaves the exception it was handling
    as the thread's (3.12 refuses it with UNREACHABLE_JUMP_REFUSAL)."""
    lines = [line for line in code_lines(code) if line is not None and line > 0]
    moves = sys.version_info[:2] >= (3, 11) and sys.version_info[:2] != (3, 12)
    return not (asked_from == "line event" and moves and min(lines) <= target <= max(lines))


def ask_jump(frame, target, asked):
    """As a debugger asks a frame to jump: a trace function on the frame, then f_lineno set
    to `target`. Appends to `asked` the refusal (None when accepted), then the line the
    frame shows right after."""
    frame.f_trace = lambda *args: None
    try:
        frame.f_lineno = target
        asked.append(None)
    except ValueError as refused:
        asked.append(str(refused))
    asked.append(frame.f_lineno)


def answered_jump(run, native, twin, function, target, asked_from):
    """Asks celltext's running frame of `function` for a jump to `target` through
    `run(module, target, asked_from)`, and checks its answer against the answer that the
    same interpreter gives the twin's frame at the same step. Returns what `run` gave for
    celltext: (refusal, line after, ...)."""
    import fakes

    twin_asked = twin_survives_a_jump(asked_from, target, getattr(twin, function).__code__)
    if twin_asked:
        with restored_globals(twin):
            fakes.bind_safe_defaults(twin)
            twin_refusal = run(twin, target, asked_from)[0]
    outcome = run(native, target, asked_from)
    refusal = outcome[0]
    if not twin_asked:
        # 3.11 and from 3.13 the twin's frame moves, which breaks the process once the call
        # returns; celltext's frame, which cannot move, is refused as 3.12 refuses the
        # twin's (every line instruction of its code is unreachable).
        assert refusal == UNREACHABLE_JUMP_REFUSAL
    elif refusal is None and twin_refusal is not None:
        # 3.10 accepts a jump of a running Python frame unless its check of the bytecode's
        # blocks forbids the target (into an except clause, say); celltext's code objects
        # have no blocks, so every target within the function is accepted. The frame does
        # not move (the callers check that).
        reported = code_lines(getattr(native, function).__code__)
        assert sys.version_info[:2] == (3, 10)
        assert min(reported) <= target <= max(reported)
    else:
        assert refusal == twin_refusal
    return outcome
