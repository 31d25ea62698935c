"""The tools that reach into another process and read its frames (3.14+): `python -m pdb -p`
(sys.remote_exec), the sampling profiler (`python -m profiling.sampling`, 3.15), the remote
stack reader `_remote_debugging` and `python -m asyncio ps/pstree`. Each runs against
remote_target.py standing inside celltext's send_sms and inside the twin's, and must show
the module's frames as it shows the twin's, leave the process running and the send done.
Each test skips where its tool is missing, or where this machine forbids attaching."""
import contextlib
import importlib.util
import json
import os
import re
import select
import subprocess
import sys
import tempfile

import pytest

import celltext.send_sms as sms
from lines import SEND_SMS, SERIAL_PORTS
from support import ROOT, TESTS

TARGET = os.path.join(TESTS, "remote_target.py")
TOOL_TIMEOUT = 60


def has_module(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ImportError:
        return False


needs_remote_exec = pytest.mark.skipif(not hasattr(sys, "remote_exec"),
                                       reason="no sys.remote_exec before 3.14")
needs_sampler = pytest.mark.skipif(not has_module("profiling.sampling"),
                                   reason="no profiling.sampling on this interpreter")
needs_stack_reader = pytest.mark.skipif(not has_module("_remote_debugging"),
                                        reason="no _remote_debugging before 3.14")


def environment():
    env = dict(os.environ)
    env.pop("CELLTEXT_SEARCH_PATH", None)
    inherited = env.get("PYTHONPATH")
    env["PYTHONPATH"] = os.pathsep.join([TESTS, ROOT] + ([inherited] if inherited else []))
    return env


def tool(*args, stdin=""):
    """Runs `python ARGS` (a tool run against the target), bounded in time."""
    return subprocess.run([sys.executable, *args], input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=environment(),
                          cwd=TESTS, timeout=TOOL_TIMEOUT)


class Target:
    """remote_target.py, waiting inside send_sms until `finish`."""

    def __init__(self, which, where, *extra):
        self.go = os.path.join(tempfile.mkdtemp(prefix="celltext-remote-"), "go")
        self.process = subprocess.Popen(
            [sys.executable, TARGET, which, where, self.go, *extra], stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, universal_newlines=True, env=environment(), cwd=TESTS)
        self.pid = self.process.pid
        ready, _, _ = select.select([self.process.stdout], [], [], TOOL_TIMEOUT)
        line = self.process.stdout.readline() if ready else ""
        if line.split() != ["ready", str(self.pid)]:
            self.close()
            pytest.fail("the target did not stand in send_sms: %r" % line)

    def finish(self):
        """Lets the send go on; returns the target's exit status and what it printed."""
        open(self.go, "w").close()
        output, _ = self.process.communicate(timeout=TOOL_TIMEOUT)
        return self.process.returncode, output

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()
        with contextlib.suppress(OSError):
            os.unlink(self.go)
        os.rmdir(os.path.dirname(self.go))


@contextlib.contextmanager
def target(which, where, *extra):
    standing = Target(which, where, *extra)
    try:
        yield standing
        status, output = standing.finish()
        assert status == 0 and output.splitlines()[-1] == "sent 1", output
    finally:
        standing.close()


@pytest.fixture(scope="module")
def attachable():
    """Skips when this machine does not let a process read another's memory (ptrace
    rules such as kernel.yama.ptrace_scope, or a container without the capability)."""
    with target("twin", "connect") as standing:
        probe = tool("-c", "import _remote_debugging, sys\n"
                           "try:\n"
                           "    _remote_debugging.RemoteUnwinder(int(sys.argv[1]))\n"
                           "except PermissionError as error:\n"
                           "    print(error)\n"
                           "    sys.exit(77)\n", str(standing.pid))
    if probe.returncode == 77:
        scope = "/proc/sys/kernel/yama/ptrace_scope"
        setting = open(scope).read().strip() if os.path.exists(scope) else "absent"
        pytest.skip("attaching is not permitted here (ptrace_scope %s): %s"
                    % (setting, probe.stdout.strip()))
    assert probe.returncode == 0, probe.stderr


def stack_entry(path, line, name):
    """(file, line, function) of a tool's entry; the line of the target's own wait loop is
    left out, since the process may stand at either of its lines when it is read."""
    return (module_file(path), None if name == "wait" else int(line), name)


def module_file(path):
    """The path as the module's: the twin's file and celltext's say the same."""
    if path in (sms.__file__, os.path.join(ROOT, "bench", "send_sms_baseline.py")):
        return "MODULE"
    if os.path.basename(path) in ("send_sms.py", "send_sms_baseline.py"):
        return "MODULE:" + os.path.basename(path)  # a short name of the collapsed output
    return path


WHERE = ["connect", "open"]  # send_sms -> connect; send_sms -> serial_ports -> Serial

# pdb's `bt`: "  FILE(LINE)FUNCTION()" for each frame, "> " before the current one.
BT_ENTRY = re.compile(r"^(?:> |  )(\S.*)\((\d+)\)(\S+)\(\)$", re.M)


# What pdb prints for `p`: a repr after the prompt.
PRINTED = re.compile(r"^\(Pdb\) ([\[{'].*)$", re.M)


@needs_remote_exec
@pytest.mark.parametrize("where", WHERE)
def test_pdb_attaches_shows_the_frames_and_detaches(attachable, where):
    stacks, printed = {}, {}
    for which in ("native", "twin"):
        with target(which, where) as standing:
            # Up to the module's innermost frame and its variables; `q` from an attached
            # pdb detaches and leaves the process running.
            commands = "bt\nup\nup\np port\np sorted(locals())\nq\n"
            result = tool("-m", "pdb", "-p", str(standing.pid), stdin=commands)
            assert result.returncode == 0, result.stdout + result.stderr
        stacks[which] = [stack_entry(*entry) for entry in BT_ENTRY.findall(result.stdout)]
        printed[which] = PRINTED.findall(result.stdout)
    native = stacks["native"]
    line = SEND_SMS.CONNECT if where == "connect" else SEND_SMS.PORTS
    assert ("MODULE", line, "send_sms") in native, native
    assert native == stacks["twin"]
    assert printed["native"][0] == "'/dev/ttyA'" and printed["native"] == printed["twin"]


# The profiler's `dump`: a traceback, most recent call last.
DUMP_ENTRY = re.compile(r'^  File "(.*)", line (\d+), in (\S+)$', re.M)


@needs_sampler
@pytest.mark.parametrize("where", WHERE)
def test_sampling_profiler_dump_shows_the_frames(attachable, where):
    stacks = {}
    for which in ("native", "twin"):
        with target(which, where) as standing:
            for _ in range(3):  # a read that races the process fails now and then
                result = tool("-m", "profiling.sampling", "dump", str(standing.pid))
                if result.returncode == 0:
                    break
            assert result.returncode == 0, result.stdout + result.stderr
        stacks[which] = [stack_entry(*entry) for entry in DUMP_ENTRY.findall(result.stdout)]
    native = stacks["native"]
    assert [entry for entry in native if entry[0] == "MODULE"] == (
        [("MODULE", SEND_SMS.CONNECT, "send_sms")] if where == "connect"
        else [("MODULE", SEND_SMS.PORTS, "send_sms"),
              ("MODULE", SERIAL_PORTS.OPEN, "serial_ports")])
    assert native == stacks["twin"]


def collapsed(path):
    """Collapsed stacks (`tid:N;file:function:line;...  count`) as {frames: count}, with
    the thread and the files of the module put as the module."""
    stacks = {}
    with open(path) as lines:
        for line in lines:
            frames, count = line.rsplit(" ", 1)
            key = []
            for frame in frames.split(";")[1:]:
                if frame.count(":") < 2:  # a mark such as <native>, <GC>
                    key.append((None, frame, 0))
                    continue
                file, name, number = frame.rsplit(":", 2)
                key.append((module_file(file), name, int(number)))
            stacks[tuple(key)] = stacks.get(tuple(key), 0) + int(count)
    return stacks


# Sampling options that read more of each frame (the instruction, the native frames) or
# stop the process for each sample.
SAMPLING_OPTIONS = [[], ["--native", "-a"], ["--opcodes", "--binary"], ["--blocking"]]


@needs_sampler
@pytest.mark.parametrize("options", SAMPLING_OPTIONS, ids=" ".join)
def test_sampling_profiler_attached_sees_the_frames(attachable, tmp_path, options):
    heaviest = {}
    for which in ("native", "twin"):
        output = tmp_path / which
        with target(which, "open") as standing:
            binary = "--binary" in options
            result = tool("-m", "profiling.sampling", "attach", "-d", "1", *options,
                          *([] if binary else ["--collapsed"]), "-o", str(output),
                          str(standing.pid))
            assert result.returncode == 0, result.stdout + result.stderr
        if binary:  # what it recorded, as collapsed stacks
            recorded = tmp_path / (which + ".bin")
            output.rename(recorded)
            result = tool("-m", "profiling.sampling", "replay", "--collapsed", "-o",
                          str(output), str(recorded))
            assert result.returncode == 0, result.stdout + result.stderr
        stacks = collapsed(output)
        heaviest[which] = [frame for frame in max(stacks, key=stacks.get)
                           if frame[1] != "<native>"]
    assert ("MODULE:send_sms.py", "serial_ports", SERIAL_PORTS.OPEN) in heaviest["native"]
    assert heaviest["native"] == [
        (file.replace("send_sms_baseline.py", "send_sms.py"), name, line)
        for file, name, line in heaviest["twin"]]


@needs_sampler
def test_sampling_profiler_run_sees_calls_come_and_go(tmp_path):
    """Many sends with time spent outside them, from two callers in turn: every sample
    inside send_sms stands on the same frames below it as the twin's, at one of its lines,
    with its own caller's; none outside has a frame of it left over."""
    below, lines = {}, {}
    for which in ("native", "twin"):
        output = tmp_path / which
        # Stopped for each sample: unstopped, a read can find a caller already past the
        # call whose frame it read a moment before, for the twin's frames too.
        result = tool("-m", "profiling.sampling", "run", "--blocking", "--collapsed",
                      "-o", str(output), TARGET, which, "loop", "-")
        assert result.returncode == 0, result.stdout + result.stderr
        assert "sent 1" in result.stdout.splitlines(), result.stdout
        below[which], lines[which] = set(), set()
        for stack in collapsed(output):
            names = [name for _, name, _ in stack]
            if "outside" in names:
                assert "send_sms" not in names, stack
            for caller, other in (("even", "odd"), ("odd", "even")):
                if "spin_" + caller in names:
                    assert "send_" + other not in names, stack
            if "send_sms" in names:
                at = names.index("send_sms")
                below[which].add(stack[:at])
                lines[which].add((stack[at][0], stack[at][2]))
    assert below["native"] == below["twin"] and len(below["native"]) == 2
    # Most of the time goes to connect's spin; which other steps a sample meets is luck.
    assert ("MODULE:send_sms.py", SEND_SMS.CONNECT) in lines["native"]
    assert lines["native"] <= {("MODULE:send_sms.py", line) for line in SEND_SMS.reported()}


@needs_stack_reader
@pytest.mark.parametrize("where", WHERE)
def test_stack_reader_sees_the_frames(attachable, where):
    """_remote_debugging read many times while send_sms waits (the readers' common code).
    3.14's reader stops at the first call made from C, a Python function's as celltext's:
    there, the module's frames below a callee stay unseen, as the twin's do below a class
    instantiated (`open`), and what it sees must agree."""
    # A read races the running process: now and then one fails (for the twin as well)
    # and the next succeeds.
    code = ("import _remote_debugging, json, sys\n"
            "reader = _remote_debugging.RemoteUnwinder(int(sys.argv[1]))\n"
            "read = []\n"
            "for _ in range(100):\n"
            "    try:\n"
            "        read.append(reader.get_stack_trace())\n"
            "    except RuntimeError:\n"
            "        pass\n"
            "assert len(read) > 90, len(read)\n"
            "threads = getattr(read[-1][0], 'threads', read[-1])\n"
            "print(json.dumps([[f.filename, f.funcname] for f in threads[0].frame_info]))\n")
    stacks = {}
    for which in ("native", "twin"):
        with target(which, where) as standing:
            result = tool("-c", code, str(standing.pid))
            assert result.returncode == 0, result.stdout + result.stderr
        stacks[which] = [(module_file(file), name)
                         for file, name in json.loads(result.stdout)]
    native, twin = stacks["native"], stacks["twin"]
    if sys.version_info < (3, 15) and where == "connect":
        assert native == twin[:len(native)] and native[-1][1] == "Modem.connect", native
    else:
        assert native == twin
    if sys.version_info >= (3, 15):
        assert ("MODULE", "send_sms") in native


@needs_stack_reader
@pytest.mark.parametrize("command", ["ps", "pstree"])
def test_asyncio_task_readers_run_against_a_task_in_send_sms(attachable, command):
    outputs = {}
    for which in ("native", "twin"):
        with target(which, "connect", "asyncio") as standing:
            for _ in range(3):  # a read that races the process fails now and then
                result = tool("-m", "asyncio", command, str(standing.pid))
                if result.returncode == 0:
                    break
            assert result.returncode == 0, result.stdout + result.stderr
        # Task addresses differ from run to run.
        outputs[which] = re.sub(r"0x[0-9a-f]+", "ADDRESS",
                                result.stdout.replace(str(standing.pid), "PID"))
    assert outputs["native"] == outputs["twin"]
