"""The loop tick: where serial_ports gives the interpreter lock up to other threads, runs
pending calls (signal handlers) and takes an asynchronous exception posted for its thread.

It ticks in two places, the table TICKS below: the probing loop (on every platform that
globs) and the comprehension that makes the 256 Windows names. The cases put signals,
other threads and posted exceptions into long calls at each tick, and check that the
exception comes out of the tick with that tick's traceback entries, that other threads
ran meanwhile, and that the thread and the interpreter carry on as before.

The port fakes are C-level (io.StringIO, itertools), so that no Python code runs in a
probe and only the tick can notice anything. Cases that need signals or fresh runtime
state run in a fresh interpreter. Nothing here asserts how long anything takes: loops
are bounded by counts, and waits by events.
"""
import collections
import ctypes
import io
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time
import traceback
import types

import pytest

from fakes import PortError
from lines import LISTCOMP, SEND_SMS, SERIAL_PORTS
from support import FUNCTION_FLAGS, code_nlocals, facts_of, run_python, tb_summary as entries

THREADS = 8

# Where serial_ports ticks: the platform that takes a call there, the function whose
# frame stands at the tick, and the traceback entries (function, line) below the
# caller's that an exception taken at that tick shows.
Tick = collections.namedtuple("Tick", "platform frame entries")
TICKS = {
    "probing-loop": Tick("linux", "serial_ports", [["serial_ports", SERIAL_PORTS.LOOP]]),
    "windows-names": Tick("win32", "<listcomp>", [["serial_ports", SERIAL_PORTS.WINDOWS_NAMES],
                                                  ["<listcomp>", SERIAL_PORTS.WINDOWS_NAMES]]),
}
PROBING_LOOP, WINDOWS_NAMES = TICKS["probing-loop"], TICKS["windows-names"]
EVERY_TICK = pytest.mark.parametrize("tick", list(TICKS.values()), ids=list(TICKS))


class Posted(Exception):
    """Posted to a thread with PyThreadState_SetAsyncExc."""


def post(thread_id, exception):
    """Posts `exception` to the thread; returns how many threads it reached."""
    return ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread_id),
                                                     ctypes.py_object(exception))


def in_celltext(tick):
    """The tick's entries as tb_summary gives them."""
    return [(name, line, True) for name, line in tick.entries]


# ---------------------------------------------------------------------------------------
# In a fresh interpreter

PRELUDE = """\
import io, itertools, os, signal, sys, threading, traceback, types
import fakes
fakes.install_fake_dependencies()
import celltext.send_sms as m

def entries(error):
    return [[e.name, e.lineno] for e in traceback.extract_tb(error.__traceback__)]

# C-level fakes: nothing but the loop tick can notice a signal, a thread or a posted
# exception while they run.
m.serial = types.ModuleType("serial")
m.serial.Serial = io.StringIO
m.serial.SerialException = fakes.PortError
def platform(name):
    m.sys = types.SimpleNamespace(platform=name)
def candidates(paths):
    m.glob = types.SimpleNamespace(glob=lambda pattern: paths)
"""


def tick_facts(body, **kwargs):
    return facts_of(body, prelude=PRELUDE, timeout=120, **kwargs)


@pytest.mark.parametrize("signal_kind", ["alarm-handler", "interrupt"])
def test_signal_during_a_long_probe_arrives_at_the_probing_loop_tick(signal_kind):
    facts = tick_facts(
        """
        KIND, PLATFORM = %r, %r
        class Alarm(Exception):
            pass
        in_handler = []
        def on_alarm(signum, frame):
            in_handler.append([frame.f_code.co_name, frame.f_lineno])
            raise Alarm()
        platform(PLATFORM)
        # Never ends by itself: only the tick can stop it.
        candidates(itertools.repeat("/dev/ttyFakeS0"))
        if KIND == "alarm-handler":
            signal.signal(signal.SIGALRM, on_alarm)
            signal.setitimer(signal.ITIMER_REAL, 0.05)
        else:
            import subprocess
            # A shell that starts us in the background leaves SIGINT ignored.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            subprocess.Popen(["sh", "-c", "sleep 0.2; kill -INT %%d" %% os.getpid()])
        try:
            m.serial_ports()
        except (Alarm, KeyboardInterrupt) as error:
            caught = error
        tb = caught.__traceback__
        while tb.tb_frame.f_code.co_name != "serial_ports":
            tb = tb.tb_next
        locals_ = tb.tb_frame.f_locals
        emit(
            type=type(caught).__name__,
            entries=[e for e in entries(caught) if e[0] != "on_alarm"][1:],
            in_handler=in_handler,
            locals=sorted(locals_),
            some_listed=len(locals_["result"]) > 0,
            port_object=type(locals_["s"]).__name__,
        )
        """ % (signal_kind, PROBING_LOOP.platform),
    )
    assert facts == {
        "type": "Alarm" if signal_kind == "alarm-handler" else "KeyboardInterrupt",
        "entries": PROBING_LOOP.entries,
        "in_handler": PROBING_LOOP.entries if signal_kind == "alarm-handler" else [],
        "locals": ["port", "ports", "result", "s"],
        "some_listed": True,
        "port_object": "StringIO",
    }


def test_signal_inside_the_windows_names_arrives_at_their_tick():
    facts = tick_facts(
        """
        class Alarm(Exception):
            pass
        def on_alarm(signum, frame):
            # Raise only when the tick of the name list runs the handler.
            if frame.f_code.co_name == "<listcomp>":
                raise Alarm(frame)
        platform(%r)
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        try:
            while True:
                m.serial_ports()
        except Alarm as error:
            caught = error
        signal.setitimer(signal.ITIMER_REAL, 0)
        frame = caught.args[0]
        emit(
            entries=[e for e in entries(caught)[1:] if e[0] != "on_alarm"],
            innermost=entries(caught)[-1][0],
            code=[frame.f_code.co_name, frame.f_code.co_firstlineno, frame.f_code.co_argcount,
                  list(frame.f_code.co_varnames), frame.f_code.co_flags,
                  frame.f_code.co_nlocals],
            filename_is_module_file=frame.f_code.co_filename is m.__file__,
            line=frame.f_lineno,
            locals=sorted(frame.f_locals),
            index_in_range=0 <= frame.f_locals["i"] < 256,
            globals_is_module_dict=frame.f_globals is vars(m),
            outer=[frame.f_back.f_code.co_name, frame.f_back.f_lineno,
                   sorted(frame.f_back.f_locals)],
        )
        """ % WINDOWS_NAMES.platform,
    )
    assert facts == {
        "entries": WINDOWS_NAMES.entries,
        "innermost": "on_alarm",
        "code": ["<listcomp>", LISTCOMP.FIRST, 1, ["i"], FUNCTION_FLAGS, code_nlocals(["i"])],
        "filename_is_module_file": True,
        "line": SERIAL_PORTS.WINDOWS_NAMES,
        "locals": ["i"],
        "index_in_range": True,
        "globals_is_module_dict": True,
        "outer": ["serial_ports", SERIAL_PORTS.WINDOWS_NAMES, []],
    }


def test_sigint_during_the_windows_names_probe_raises_at_a_tick():
    facts = tick_facts(
        r"""
        # Python's own SIGINT handler, also when this process was started with SIGINT
        # ignored (as background jobs are).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        platform(%r)
        here = sys._getframe()
        facts = {"attempts": 0, "landed": None}
        # The signal may land between two probes, in this loop; then it is sent again.
        for attempt in range(50):
            facts["attempts"] += 1
            timer = threading.Timer(0.01, os.kill, (os.getpid(), signal.SIGINT))
            try:
                # Started inside the try: on a busy machine the signal can come before
                # start() returns, and is then caught here and sent again.
                timer.start()
                while True:
                    m.serial_ports()
            except KeyboardInterrupt as error:
                tb = traceback.extract_tb(error.__traceback__)
            timer.join()
            inside = [[e.name, e.lineno] for e in tb[1:]]
            if inside:
                facts["landed"] = inside
                facts["files"] = all(e.filename.endswith("celltext/send_sms.py") for e in tb[1:])
                break

        facts["frame kept"] = sys._getframe() is here
        facts["exc_info"] = repr(sys.exc_info())
        # Usable afterwards: a full probe with a port that opens, and a handler of our own
        # that Python code runs as usual.
        def serial(name):
            if name != "COM7":
                raise OSError(name)
            return io.StringIO(name)
        m.serial = types.SimpleNamespace(Serial=serial, SerialException=OSError)
        facts["probe"] = m.serial_ports()
        caught = []
        signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):
            if caught:
                break
        facts["handled"] = caught == [signal.SIGINT]
        emit(**facts)
        """ % WINDOWS_NAMES.platform,
    )
    # A Windows call passes both ticks: the names, then the probing loop.
    assert facts["landed"] in [tick.entries for tick in TICKS.values()]
    assert facts["files"]
    assert facts["frame kept"] and facts["exc_info"] == "(None, None, None)"
    assert facts["probe"] == ["COM7"]
    assert facts["handled"]


def standing(tick):
    """The frame at the top of the thread's stack while it waits in the tick."""
    return [tick.frame, tick.entries[-1][1]]


@EVERY_TICK
def test_other_threads_run_during_a_probe(tick):
    # A Windows call passes through the probing loop's tick as well.
    expected = sorted({tuple(standing(tick)), tuple(standing(PROBING_LOOP))})
    facts = tick_facts(
        """
        PLATFORM = %r
        EXPECTED = {tuple(e) for e in %r}
        main = threading.get_ident()
        seen = set()
        open_ = {"/dev/ttyFakeS0"}
        done = threading.Event()
        results = []

        def watch():
            # Counts what the main thread is doing whenever this thread gets to run.
            while not EXPECTED <= seen:
                frame = sys._current_frames()[main]
                name = frame.f_code.co_name
                if name in ("serial_ports", "<listcomp>"):
                    seen.add((name, frame.f_lineno))
            # Ends the long probe: its C-level candidates stop at the next one.
            open_.clear()
            done.set()

        sys.setswitchinterval(0.0005)
        platform(PLATFORM)
        # Candidates from C only: they stop when this thread says so.
        candidates(itertools.takewhile(open_.__contains__, itertools.repeat("/dev/ttyFakeS0")))
        watcher = threading.Thread(target=watch)
        watcher.start()
        if PLATFORM == "linux":
            results.append(len(m.serial_ports()))
        else:
            while not done.is_set():
                results.append(len(m.serial_ports()))
        watcher.join()
        emit(seen=sorted(seen), listed=results[0] > 0)
        """ % (tick.platform, [list(e) for e in expected]),
    )
    assert facts == {"seen": [list(e) for e in expected], "listed": True}


@EVERY_TICK
def test_posted_asynchronous_exception_arrives_at_the_tick(tick):
    facts = tick_facts(
        """
        import ctypes, time
        PLATFORM, OBSERVED = %r, %r
        class Posted(Exception):
            pass
        outcome = []

        def probe_forever():
            try:
                while True:
                    m.serial_ports()
            except Posted as error:
                outcome.append(error)

        # A long switch interval: once this thread has seen the worker inside the tick,
        # it posts before the worker can move on.
        sys.setswitchinterval(0.05)
        platform(PLATFORM)
        candidates(itertools.repeat("/dev/ttyFakeS0"))
        worker = threading.Thread(target=probe_forever)
        worker.start()
        while True:
            frame = sys._current_frames().get(worker.ident)
            if frame is not None and frame.f_code.co_name == OBSERVED:
                # The worker gives the lock up only inside the tick, so that is where
                # it waits now.
                break
            time.sleep(0.001)
        posted = ctypes.pythonapi.PyThreadState_SetAsyncExc(
            ctypes.c_ulong(worker.ident), ctypes.py_object(Posted))
        worker.join()
        error = outcome[0]
        emit(posted=posted, type=type(error).__name__, entries=entries(error)[1:])
        """ % (tick.platform, tick.frame),
    )
    assert facts == {"posted": 1, "type": "Posted", "entries": tick.entries}


# Where the eval breaker and the asynchronous-exception request live, as the interpreter's
# own headers lay them out: up to 3.8 in the runtime state, from 3.9 in the interpreter
# state, the request a field of its own that the breaker is computed from; from 3.13 in
# each thread state, the request one bit of the breaker, whose bits above the event bits
# hold the instrumentation version. The program prints the state, the breaker's offset
# and width, the mask of its event bits, and the request as "field OFFSET" or "bit MASK".
OFFSETS_PROGRAM = r"""
#define Py_BUILD_CORE 1
#include <Python.h>
#include <stddef.h>
#include <stdio.h>
#if PY_VERSION_HEX < 0x03090000
#include "internal/pycore_pystate.h"
#define REQUEST_FIELD(state) offsetof(state, ceval.pending.async_exc)
#define SHOW(state, name) printf(name " %zu %zu -1 field %zu\n", \
    offsetof(state, ceval.eval_breaker), sizeof(((state*)0)->ceval.eval_breaker), \
    REQUEST_FIELD(state))
int main(void) { SHOW(_PyRuntimeState, "runtime"); return 0; }
#elif PY_VERSION_HEX < 0x030D0000
#include "internal/pycore_interp.h"
#define SHOW(state, name) printf(name " %zu %zu -1 field %zu\n", \
    offsetof(state, ceval.eval_breaker), sizeof(((state*)0)->ceval.eval_breaker), \
    offsetof(state, ceval.pending.async_exc))
int main(void) { SHOW(PyInterpreterState, "interpreter"); return 0; }
#else
#include "internal/pycore_ceval.h"
int main(void) {
    printf("thread %zu %zu %d bit %u\n", offsetof(PyThreadState, eval_breaker),
           sizeof(((PyThreadState*)0)->eval_breaker), _PY_EVAL_EVENTS_MASK,
           (unsigned)_PY_ASYNC_EXCEPTION_BIT);
    return 0;
}
#endif
"""

Layout = collections.namedtuple("Layout", "state breaker width events request_kind request")


@pytest.fixture(scope="module")
def ceval_layout(tmp_path_factory):
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to read the interpreter's layout")
    folder = tmp_path_factory.mktemp("offsets")
    source, program = folder / "offsets.c", folder / "offsets"
    source.write_text(OFFSETS_PROGRAM)
    subprocess.run([compiler, "-I", sysconfig.get_paths()["include"], str(source), "-o",
                    str(program)], check=True)
    state, breaker, width, events, kind, request = subprocess.run(
        [str(program)], check=True, stdout=subprocess.PIPE, universal_newlines=True
    ).stdout.split()
    return Layout(state, int(breaker), int(width), int(events), kind, int(request))


def test_taking_a_posted_exception_withdraws_the_request(ceval_layout):
    # When the tick takes an exception that another thread posted, it must also withdraw
    # the interpreter's request to look for one, as the eval loop does when it takes one
    # itself. Left standing, that request sends every later Python loop of the process
    # (of the thread, from 3.13) down the eval loop's slow path. Nothing else shows it, so
    # this reads the interpreter's state directly; that the request is read where the
    # interpreter keeps it shows right after the post, before the tick takes it.
    result = run_python(textwrap.dedent("""
        import ctypes, gc, io, sys, threading, traceback
        import celltext.send_sms as sms

        STATE, BREAKER, WIDTH, EVENTS, KIND, REQUEST = %r
        if STATE == "runtime":
            base = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "_PyRuntime"))
        elif STATE == "interpreter":
            ctypes.pythonapi.PyInterpreterState_Get.restype = ctypes.c_void_p
            base = ctypes.pythonapi.PyInterpreterState_Get()
        else:
            # The thread state of this (the main) thread, which is the one posted to.
            ctypes.pythonapi.PyThreadState_Get.restype = ctypes.c_void_p
            base = ctypes.pythonapi.PyThreadState_Get()
        word = {4: ctypes.c_uint32, 8: ctypes.c_uint64}[WIDTH]
        eval_breaker = word.from_address(base + BREAKER)

        if KIND == "bit":
            request_word, request_mask = eval_breaker, REQUEST
        else:
            request_word, request_mask = ctypes.c_int.from_address(base + REQUEST), -1

        def requested(request_word_value):
            return int(request_word_value & request_mask != 0)

        class Posted(Exception):
            pass

        # A collection that falls due would be one more request.
        gc.disable()
        names = ["port%%d" %% i for i in range(5000000)]
        sms.glob = type("Glob", (), {"glob": staticmethod(lambda pattern: names)})
        sms.serial = type("Serial", (), {"Serial": io.StringIO, "SerialException": OSError})
        target = threading.get_ident()
        started = threading.Event()
        seen_after_posting = []

        def post():
            started.wait()
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target),
                                                       ctypes.py_object(Posted))
            # Within the switch interval: the probing thread cannot run yet.
            seen_after_posting.append(requested(request_word.value))

        # Long enough that the poster, once it has the lock, keeps it until it has read.
        sys.setswitchinterval(0.5)
        poster = threading.Thread(target=post)
        poster.start()
        sms.sys = type("Sys", (), {"platform": %r})
        started.set()
        try:
            sms.serial_ports()
        except Posted:
            # Read before any call: from 3.13 the eval loop's next look at the breaker
            # would clear a request left standing (and find no exception).
            left = [request_word.value, eval_breaker.value]
            entry = traceback.extract_tb(sys.exc_info()[2])[-1]
            print(entry.name, entry.lineno)
        poster.join()
        print(seen_after_posting[0], requested(left[0]), left[1] & EVENTS)
    """ % (tuple(ceval_layout), PROBING_LOOP.platform)))
    (name, line), = PROBING_LOOP.entries
    assert result.stdout.split() == [name, str(line), "1", "0", "0"]


# ---------------------------------------------------------------------------------------
# In this process: posted to other threads


@pytest.mark.parametrize("through_send_sms", [False, True], ids=["serial_ports", "send_sms"])
def test_posted_exception_arrives_at_the_probing_loop_tick_of_this_process(sms, through_send_sms):
    native_serial_ports = sms.serial_ports
    started = threading.Event()
    looping = threading.Event()
    names = ["/dev/ttyFakeS0"] * 2000000

    def glob(pattern):
        started.set()
        return names

    sms.sys = types.SimpleNamespace(platform=PROBING_LOOP.platform)
    sms.glob = types.SimpleNamespace(glob=glob)
    # C-level fakes: no Python code runs in the probe, so only the loop tick can take
    # the posted exception.
    sms.serial = types.SimpleNamespace(Serial=io.StringIO, SerialException=PortError)
    facts = {}

    def target():
        try:
            work()
        finally:  # the main thread must never wait for nothing
            started.set()
            looping.set()

    def work():
        frame = sys._getframe()
        try:
            if through_send_sms:
                facts["result"] = sms.send_sms("+1", "text")
            else:
                facts["result"] = native_serial_ports()
        except Posted as error:
            facts["error"] = error
        facts["frame kept"] = sys._getframe() is frame
        facts["exc_info"] = sys.exc_info()
        # The same thread goes on working: a short probe, then a plain Python loop that
        # takes a second posted exception the ordinary way.
        sms.glob = types.SimpleNamespace(glob=lambda pattern: ["/dev/ttyA", "/dev/ttyB"] * 30)
        facts["again"] = native_serial_ports()
        count = [0]

        def spin():
            while count[0] < 10 ** 8:
                count[0] += 1

        # The loop has a frame of its own: 3.13.0 lets an asynchronous exception taken at
        # a `while` loop's back jump escape the handlers of the loop's own frame, plain
        # Python code or not.
        try:
            looping.set()
            spin()
        except Posted as error:
            facts["second"] = error
        facts["count"] = count[0]

    thread = threading.Thread(target=target)
    thread.start()
    assert started.wait(60)
    assert post(thread.ident, Posted) == 1
    assert looping.wait(60)
    assert post(thread.ident, Posted) == 1
    thread.join()

    assert "result" not in facts
    error = facts["error"]
    assert type(error) is Posted
    expected = [("send_sms", SEND_SMS.PORTS, True)] if through_send_sms else []
    assert entries(error)[1:] == expected + in_celltext(PROBING_LOOP)
    assert facts["frame kept"] and facts["exc_info"] == (None, None, None)
    assert facts["again"] == ["/dev/ttyA", "/dev/ttyB"] * 30
    # The second exception arrived inside the Python loop, not in celltext.
    second = traceback.extract_tb(facts["second"].__traceback__)
    assert [entry.name for entry in second] == ["work", "spin"]
    assert facts["count"] < 10 ** 8
    # This thread and the interpreter carry on as usual.
    assert sum(range(1000)) == 499500
    assert native_serial_ports() == ["/dev/ttyA", "/dev/ttyB"] * 30


COM_NAMES = ["COM%d" % number for number in range(1, 257)]
POSTS_PER_THREAD = 25


class PlatformByThread:
    """sys for serial_ports: the Windows platform for the even callers, which passes
    both ticks, a globbing one for the odd ones."""

    def __init__(self):
        self.index = {}

    @property
    def platform(self):
        odd = self.index[threading.get_ident()] % 2
        return PROBING_LOOP.platform if odd else WINDOWS_NAMES.platform


def innermost(error):
    return entries(error)[-1]


def test_async_exceptions_posted_to_eight_busy_callers_all_arrive(sms):
    native_serial_ports = sms.serial_ports
    """Each exception is posted while its thread stands in a loop tick (its newest frame
    is the serial_ports or <listcomp> frame, and it is waiting to take the lock back),
    and the next one to that thread only after the last has arrived: none may be lost,
    and each must come out of the tick it was posted in."""
    names = ["/dev/ttyS%d" % k for k in range(300)]
    platform = PlatformByThread()
    sms.sys = platform
    sms.glob = types.SimpleNamespace(glob=lambda pattern: names)
    sms.serial = types.SimpleNamespace(Serial=io.StringIO, SerialException=PortError)
    stop = []
    landed = [[] for _ in range(THREADS)]
    problems = []

    def busy(index):
        frame = sys._getframe()
        expected = COM_NAMES if index % 2 == 0 else names
        while not stop:
            if native_serial_ports() != expected:
                problems.append("thread %d: wrong result" % index)
            if sys._getframe() is not frame:
                problems.append("thread %d: frame left behind" % index)

    def worker(index):
        platform.index[threading.get_ident()] = index
        frame = sys._getframe()
        while not stop:
            try:
                busy(index)
            except Posted as error:
                landed[index].append(innermost(error))
                if sys._getframe() is not frame or sys.exc_info()[0] is not Posted:
                    problems.append("thread %d: frame or handled exception" % index)

    threads = [threading.Thread(target=worker, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    celltext_file = native_serial_ports.__code__.co_filename
    try:
        for _ in range(POSTS_PER_THREAD):
            for index, thread in enumerate(threads):
                before = len(landed[index])
                for attempt in range(10 ** 6):
                    top = sys._current_frames()[thread.ident]
                    if top.f_code.co_filename == celltext_file:
                        assert post(thread.ident, Posted) == 1
                        break
                    time.sleep(0)
                else:
                    pytest.fail("thread %d never seen inside serial_ports" % index)
                for attempt in range(10 ** 6):
                    if len(landed[index]) > before:
                        break
                    time.sleep(0)
                else:
                    pytest.fail("exception posted to thread %d was lost" % index)
    finally:
        stop.append(True)
        for thread in threads:
            thread.join()
    assert problems == []
    for index in range(THREADS):
        ticks = {in_celltext(PROBING_LOOP)[-1]}
        if index % 2 == 0:
            ticks.add(in_celltext(WINDOWS_NAMES)[-1])
        assert len(landed[index]) == POSTS_PER_THREAD
        assert set(landed[index]) <= ticks
    # The Windows callers spend half their ticks in the comprehension.
    assert any(in_celltext(WINDOWS_NAMES)[-1] in landed[index]
               for index in range(0, THREADS, 2))
