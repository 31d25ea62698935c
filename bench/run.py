"""Benchmarks: celltext.send_sms against its interpreted twin and against the floor.

    .nox/demo/bin/python bench/run.py          quick run (well under two minutes)
    .nox/demo/bin/python bench/run.py --full   more repetitions and runs

The interpreted twin is bench/send_sms_baseline.py, run by the same interpreter. The floor
(bench/floor/floormodule.c, compiled here on first use) makes the outside calls of
serial_ports() in a plain C loop and nothing else, so celltext/floor says how much of the
time is still celltext's own. Every case runs both sides on the same fakes, alternating
between them, and reports medians: of the times, and of the ratios taken within each
round. Nothing here fails on a time: the last column only says whether a goal is met.
"""
import argparse
import compileall
import gc
import io
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import types

BENCH = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(BENCH, "build")
FLOOR_SOURCE = os.path.join(BENCH, "floor", "floormodule.c")
EMPTY_SOURCE = os.path.join(BENCH, "floor", "emptymodule.c")
BASELINE_SOURCE = os.path.join(BENCH, "send_sms_baseline.py")

PHONE, TEXT = "+15550100", "Benchmark message"
MEMORY_CALLS = 100000


# --- building and loading -------------------------------------------------------------

def build_extension(name, source):
    """Compiles one of the bench's helper modules unless an up-to-date build exists."""
    target = os.path.join(BUILD, name + sysconfig.get_config_var("EXT_SUFFIX"))
    # Rebuilt when its source or this script (which holds the compiler flags) is newer.
    newest = max(os.path.getmtime(source), os.path.getmtime(os.path.abspath(__file__)))
    if not os.path.exists(target) or os.path.getmtime(target) < newest:
        os.makedirs(BUILD, exist_ok=True)
        compiler = os.environ.get("CC", "gcc")
        subprocess.run(
            # The extension's own optimisation level and call style, so that the floor
            # is no slower than celltext for reasons of code generation alone.
            [compiler, "-O3", "-fno-plt", "-shared", "-fPIC", "-Wall", "-Werror",
             "-I" + sysconfig.get_paths()["include"], source, "-o", target],
            check=True)


def build_floor():
    """Builds the floor module and the empty module; returns their directory."""
    build_extension("floor", FLOOR_SOURCE)
    build_extension("empty", EMPTY_SOURCE)
    return BUILD


def load_modules():
    """The floor, celltext.send_sms and the baseline, in this process."""
    sys.path.insert(0, build_floor())
    sys.path.insert(0, BENCH)
    import floor
    import celltext.send_sms as native
    import send_sms_baseline as baseline
    return floor, native, baseline


# --- fakes ------------------------------------------------------------------------------

def serial_exception():
    import serial
    return serial.SerialException


def refuse_glob(pattern):
    raise AssertionError("the benchmark reached glob.glob(%r)" % pattern)


def probe_fakes():
    """Windows: 256 COM names, every one opens (a StringIO) and closes."""
    return {
        "sys": types.SimpleNamespace(platform="win32"),
        "glob": types.SimpleNamespace(glob=refuse_glob),
        "serial": types.SimpleNamespace(Serial=io.StringIO, SerialException=serial_exception()),
    }


def handler_fakes(count=64):
    """Linux: glob gives `count` names, and opening each raises OSError in C code without
    a system call (they are no IPv4 addresses)."""
    # Names of no device: a real one would be opened for its lock.
    names = ["/dev/ttyFakeS%d" % i for i in range(count)]
    return {
        "sys": types.SimpleNamespace(platform="linux"),
        "glob": types.SimpleNamespace(glob={"/dev/tty[A-Za-z]*": names}.get),
        "serial": types.SimpleNamespace(Serial=socket.inet_aton,
                                        SerialException=serial_exception()),
    }


def sending_fakes(floor, failing):
    """`failing` ports whose modem does not connect, then one that answers."""
    ports = ["COM%d" % (i + 1) for i in range(failing + 1)]
    status = "".join(["EN", "ROUTE"])  # an object of its own, for the reference counts
    modems = [floor.Modem(answers=False) for _ in range(failing)]
    modems.append(floor.Modem(answers=True, status=status))
    return {
        "serial_ports": ports.copy,
        "GsmModem": dict(zip(ports, modems)).get,
    }, modems + [status, ports]


def search_fakes(floor, failing):
    """Linux, and the module's own serial_ports(): glob gives `failing` + 1 names that all
    open (a StringIO) in the search, then the modems of the first `failing` do not connect
    and the last one answers."""
    names = ["/dev/ttyFakeS%d" % i for i in range(failing + 1)]
    status = "".join(["EN", "ROUTE"])
    modems = [floor.Modem(answers=False) for _ in range(failing)]
    modems.append(floor.Modem(answers=True, status=status))
    return {
        "sys": types.SimpleNamespace(platform="linux"),
        "glob": types.SimpleNamespace(glob={"/dev/tty[A-Za-z]*": names}.get),
        "serial": types.SimpleNamespace(Serial=io.StringIO, SerialException=serial_exception()),
        "GsmModem": dict(zip(names, modems)).get,
    }


def bind(module, fakes):
    for name, value in fakes.items():
        setattr(module, name, value)


# --- timing -------------------------------------------------------------------------------

def calibrate(floor, function, args, target):
    loops = 1
    while True:
        start = time.perf_counter()
        floor.repeat(loops, function, *args)
        elapsed = time.perf_counter() - start
        if elapsed >= target / 4:
            return max(1, int(loops * target / elapsed))
        loops *= 4


class Timings:
    """Seconds per call of each side, one sample per repetition. The sides of a repetition
    run back to back, so a ratio is taken within each repetition and the median of those
    is reported: that cancels the drift of a shared machine, which medians taken side by
    side do not."""

    def __init__(self, samples):
        self.samples = samples

    def median(self, name):
        return statistics.median(self.samples[name])

    def ratio(self, numerator, denominator):
        return statistics.median(
            a / b for a, b in zip(self.samples[numerator], self.samples[denominator]))


def compare(floor, calls, repetitions, target):
    """Times each (name, function, args) through the same C loop, sampled in turn: each
    repetition runs every side once, starting with a different side each time."""
    loops = {name: calibrate(floor, function, args, target) for name, function, args in calls}
    samples = {name: [] for name, _, _ in calls}
    for repetition in range(repetitions):
        shift = repetition % len(calls)
        for name, function, args in calls[shift:] + calls[:shift]:
            start = time.perf_counter()
            floor.repeat(loops[name], function, *args)
            samples[name].append((time.perf_counter() - start) / loops[name])
    return Timings(samples)


def pin_to_one_cpu():
    try:
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpus[-1]})
    except (AttributeError, OSError):
        pass


# --- import time -----------------------------------------------------------------------

STUB_SERIAL = """\
class SerialException(IOError):
    pass


class Serial(object):
    def __init__(self, port=None, *args, **kwargs):
        self.port = port

    def close(self):
        pass
"""

STUB_MODEM = """\
class SentSms(object):
    ENROUTE, DELIVERED, FAILED = 0, 1, 2


class GsmModem(object):
    def __init__(self, port, baudrate=115200):
        self.port, self.baudrate = port, baudrate
"""

IMPORT_CHILD = """\
import gc, sys, time, glob, __future__, importlib.machinery
sys.path[:0] = [{stubs!r}, {directory!r}]
import serial, gsmmodem.modem
# Fill the path entries' directory caches, which any first import would pay for.
importlib.machinery.PathFinder.find_spec("no_such_module_here")
# The collector is paused, as timeit pauses it: the child's own start-up leaves the
# allocation count at the same point in every run, so otherwise whichever import crosses
# the collection threshold first would pay for a whole collection every time.
gc.disable()
start = time.perf_counter_ns()
import {module}
print(time.perf_counter_ns() - start)
"""


def import_times(runs):
    """Median seconds to import each module in a fresh interpreter whose dependencies
    (stubs of serial and gsmmodem.modem, and the standard modules) are already imported.
    The floor is the import of the empty module: an extension file whose initialisation
    only makes an empty module, which says what loading any extension file costs here."""
    import celltext
    native_directory = os.path.dirname(celltext.__file__)
    with tempfile.TemporaryDirectory() as temporary:
        stubs = os.path.join(temporary, "stubs")
        os.makedirs(os.path.join(stubs, "gsmmodem"))
        for path, text in (("serial.py", STUB_SERIAL), ("gsmmodem/__init__.py", ""),
                           ("gsmmodem/modem.py", STUB_MODEM)):
            with open(os.path.join(stubs, path), "w") as handle:
                handle.write(text)
        baseline_directory = os.path.join(temporary, "baseline")
        os.makedirs(baseline_directory)
        shutil.copy(BASELINE_SOURCE, baseline_directory)
        compileall.compile_dir(stubs, quiet=1)
        compileall.compile_dir(baseline_directory, quiet=1)
        children = {
            "celltext": IMPORT_CHILD.format(stubs=stubs, directory=native_directory,
                                            module="celltext.send_sms"),
            "baseline": IMPORT_CHILD.format(stubs=stubs, directory=baseline_directory,
                                            module="send_sms_baseline"),
            "floor": IMPORT_CHILD.format(stubs=stubs, directory=build_floor(), module="empty"),
        }
        names = list(children)
        samples = {name: [] for name in names}
        for run in range(runs):
            shift = run % len(names)
            for name in names[shift:] + names[:shift]:
                output = subprocess.run([sys.executable, "-I", "-S", "-c", children[name]],
                                        stdout=subprocess.PIPE, check=True,
                                        universal_newlines=True).stdout
                samples[name].append(int(output.split()[-1]))
    return {name: statistics.median(values) * 1e-9 for name, values in samples.items()}


# --- memory ----------------------------------------------------------------------------

def memory_child(case, calls):
    """Runs in a fresh interpreter: `calls` calls of one celltext function after a warm-up,
    and what they left behind."""
    floor, native, _ = load_modules()
    if case == "send_sms":
        fakes, inputs = sending_fakes(floor, failing=10)
        bind(native, fakes)
        inputs += [fakes["serial_ports"], fakes["GsmModem"]] + fakes["serial_ports"]()
        function, args = native.send_sms, (PHONE, TEXT)
        sys.stdout = floor.Sink()
    else:
        fakes = probe_fakes() if case == "serial_ports probe" else handler_fakes()
        bind(native, fakes)
        # The fakes, everything they hold, and the candidate names that glob gives.
        inputs = []
        for fake in fakes.values():
            inputs += [fake, vars(fake)] + list(vars(fake).values())
        if case != "serial_ports probe":
            names = fakes["glob"].glob("/dev/tty[A-Za-z]*")
            inputs += [names] + names
        function, args = native.serial_ports, ()
    inputs += list(args) + [native.__dict__]
    floor.repeat(max(1000, calls // 20), function, *args)
    gc.collect()
    before = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, sys.getallocatedblocks(),
              [sys.getrefcount(value) for value in inputs])
    floor.repeat(calls, function, *args)
    gc.collect()
    after = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, sys.getallocatedblocks(),
             [sys.getrefcount(value) for value in inputs])
    sys.stdout = sys.__stdout__
    print(json.dumps({
        "rss_kib": after[0] - before[0],
        "blocks": after[1] - before[1],
        "references": sum(abs(a - b) for a, b in zip(after[2], before[2])),
    }))


def memory(calls):
    results = {}
    for case in ("serial_ports probe", "serial_ports handler", "send_sms"):
        output = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--memory-child", case,
             "--calls", str(calls)],
            stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
        results[case] = json.loads(output.splitlines()[-1])
    return results


# --- report ------------------------------------------------------------------------------

def microseconds(seconds):
    return "%.2f us" % (seconds * 1e6)


def row(cells, widths):
    return "  ".join(str(cell).ljust(width) for cell, width in zip(cells, widths)).rstrip()


def table(header, rows):
    widths = [max(len(str(line[i])) for line in [header] + rows) for i in range(len(header))]
    lines = [row(header, widths), row(["-" * w for w in widths], widths)]
    lines += [row(line, widths) for line in rows]
    return "\n".join(lines)


def check_same(case, outcomes):
    values = list(outcomes.values())
    if any(value != values[0] for value in values[1:]):
        raise SystemExit("%s: the sides disagree: %r" % (case, outcomes))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true", help="more repetitions and runs")
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    parser.add_argument("--calls", type=int, default=MEMORY_CALLS, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.memory_child:
        memory_child(options.memory_child, options.calls)
        return

    repetitions, target, import_runs = (81, 0.05, 301) if options.full else (31, 0.02, 61)
    pin_to_one_cpu()
    floor, native, baseline = load_modules()
    own_searches = {native: native.serial_ports, baseline: baseline.serial_ports}
    started = time.perf_counter()
    print("celltext benchmarks (%s run): Python %s, %s, medians of %d alternating rounds;"
          " each ratio is the median of its per-round ratios"
          % ("full" if options.full else "quick", sys.version.split()[0], sys.platform,
             repetitions))

    timing_rows = []

    def serial_ports_case(label, fakes, floor_goal):
        for module in (native, baseline):
            bind(module, fakes)
        # The floor reads its globals from the very dictionary that celltext reads.
        calls = [("celltext", native.serial_ports, ()), ("baseline", baseline.serial_ports, ()),
                 ("floor", floor.port_search, (native.__dict__,))]
        check_same(label, {name: function(*args) for name, function, args in calls})
        timings = compare(floor, calls, repetitions, target)
        ratio = timings.ratio("celltext", "floor")
        timing_rows.append([
            label, microseconds(timings.median("celltext")),
            microseconds(timings.median("baseline")), microseconds(timings.median("floor")),
            "%.2fx" % timings.ratio("baseline", "celltext"),
            "%.2fx" % timings.ratio("baseline", "floor"),
            "%.3fx" % ratio, "celltext/floor <= %.2fx" % floor_goal,
            "yes" if ratio <= floor_goal else "NO"])

    serial_ports_case("serial_ports, 256 COM ports open", probe_fakes(), 1.10)
    serial_ports_case("serial_ports, 64 ports raise OSError", handler_fakes(), 1.25)

    saved_stdout = sys.stdout
    cases = [("send_sms, first port answers", 0, False),
             ("send_sms, 10 ports fail, 11th answers", 10, False)]
    # The same through each module's own serial_ports(), whose candidates are paths (each
    # asked of the file system by celltext, which leaves ports in use alone).
    cases += [("send_sms, own search, %d fail then one answers" % n, n, True)
              for n in (1, 10, 100, 1000)]
    for label, failing, own_search in cases:
        for module in (native, baseline):
            if own_search:
                bind(module, search_fakes(floor, failing))
                module.serial_ports = own_searches[module]
            else:
                bind(module, sending_fakes(floor, failing)[0])
        sys.stdout = floor.Sink()
        try:
            check_same(label, {"celltext": native.send_sms(PHONE, TEXT),
                               "baseline": baseline.send_sms(PHONE, TEXT)})
            timings = compare(floor, [("celltext", native.send_sms, (PHONE, TEXT)),
                                      ("baseline", baseline.send_sms, (PHONE, TEXT))],
                              repetitions, target)
        finally:
            sys.stdout = saved_stdout
        speedup = timings.ratio("baseline", "celltext")
        timing_rows.append([
            label, microseconds(timings.median("celltext")),
            microseconds(timings.median("baseline")), "-", "%.2fx" % speedup, "-", "-",
            "faster than interpreted", "yes" if speedup > 1.0 else "NO"])

    imports = import_times(import_runs)
    import_ratio = imports["baseline"] / imports["celltext"]
    timing_rows.append([
        "import celltext.send_sms (%d fresh runs each)" % import_runs,
        microseconds(imports["celltext"]), microseconds(imports["baseline"]),
        microseconds(imports["floor"]), "%.2fx" % import_ratio,
        "%.2fx" % (imports["baseline"] / imports["floor"]),
        "%.3fx" % (imports["celltext"] / imports["floor"]), "celltext/floor <= 1.50x",
        "yes" if imports["celltext"] / imports["floor"] <= 1.5 else "NO"])

    print()
    print(table(["case (median time per call)", "celltext", "baseline", "floor",
                 "speed-up baseline/celltext", "ceiling baseline/floor", "celltext/floor",
                 "goal", "met"], timing_rows))

    memory_rows = []
    for case, result in memory(MEMORY_CALLS).items():
        flat = result["references"] == 0 and abs(result["blocks"]) < 100 and \
            result["rss_kib"] < 1024
        memory_rows.append([
            "celltext " + case, MEMORY_CALLS, "%+d KiB" % result["rss_kib"],
            "%+d" % result["blocks"], result["references"], "flat", "yes" if flat else "NO"])
    print()
    print(table(["memory after warm-up", "calls", "peak RSS", "allocated blocks",
                 "refcount changes of inputs", "goal", "met"], memory_rows))
    print()
    print("The ceiling is the most that any speed-up over the interpreted module can be. The")
    print("send_sms cases use C fakes of serial_ports, GsmModem and stdout; the import floor")
    print("is an extension file whose initialisation only makes an empty module. Took %.0f s."
          % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
