"""Check a built wheel as a user gets it: installed without a compiler, sending one message.

    python tools/wheel_check.py --python /path/to/python3.10 dist/celltext-...-cp310-...whl

Makes a fresh virtual environment with the given interpreter (which must be the one the
wheel is tagged for), installs the wheel into it with `pip install --only-binary :all:`
(so nothing, celltext or a dependency, can be built from source), starts the checkout's
simulated modem with that environment's interpreter, and sends one message through it
from a directory outside the checkout, with the port list set to the simulator's
pseudo-terminal alone: no real serial device is opened. It checks that the extension came
from the environment, that send_sms returned SentSms.ENROUTE, and that the simulator
printed the message. ./dev wheels runs it for every wheel it makes (and again with the
distribution's interpreter of that version, where there is one); it needs only the
standard library and runs on every supported version.
"""
import argparse
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NUMBER = "+15551234567"
TEXT = "Wheel check from {}"

SEND = """
import os
import sys

import celltext
import celltext.send_sms as sms

environment, port, number, text = sys.argv[1:]
here = os.path.realpath(celltext.__file__)
if not here.startswith(os.path.realpath(environment) + os.sep):
    sys.exit("celltext was loaded from %s, not from the fresh environment" % here)
sms.serial_ports = lambda: [port]  # the simulator's pseudo-terminal and nothing else
status = sms.send_sms(number, text)
print("status", status)
sys.exit(0 if status == sms.SentSms.ENROUTE else "status %r, not SentSms.ENROUTE" % (status,))
"""


class CheckFailed(Exception):
    pass


def run(command, what, timeout, cwd=None):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, timeout=timeout, cwd=cwd)
    if result.returncode != 0:
        raise CheckFailed("%s failed (exit %d):\n%s" % (what, result.returncode, result.stdout))
    return result.stdout


def python_tag(python):
    version = run([python, "-c", "import sys; print('%d%d' % sys.version_info[:2])"],
                  "asking %s for its version" % python, timeout=60).strip()
    return "cp" + version


def check_wheel_name(wheel, tag):
    # name-version-python-abi-platform.whl
    parts = os.path.basename(wheel)[:-len(".whl")].split("-")
    if len(parts) != 5 or parts[0] != "celltext":
        raise CheckFailed("%s is not a celltext wheel's name" % wheel)
    if parts[2] != tag or parts[3] != tag:
        raise CheckFailed("%s is tagged %s-%s, not for this interpreter (%s)"
                          % (wheel, parts[2], parts[3], tag))
    if not all(platform.startswith("manylinux") for platform in parts[4].split(".")):
        raise CheckFailed("%s has platform tag %s, not a manylinux one" % (wheel, parts[4]))


def check_licence(wheel):
    # The licence travels with every wheel, named in its metadata.
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        metadata = [name for name in names if name.endswith(".dist-info/METADATA")]
        text = archive.read(metadata[0]).decode("utf-8") if len(metadata) == 1 else ""
    if not any(name.endswith(".dist-info/licenses/LICENSE") for name in names):
        raise CheckFailed("%s carries no LICENSE" % wheel)
    if "License-Expression: MIT" not in text.splitlines():
        raise CheckFailed("%s's metadata names no MIT licence" % wheel)


def read_line(stream, deadline, what):
    """The next line of a pipe, or a failure once the deadline has passed."""
    line = ""
    while not line.endswith("\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([stream], [], [], remaining)[0]:
            raise CheckFailed("no %s in time" % what)
        chunk = os.read(stream.fileno(), 1).decode("utf-8", "replace")
        if not chunk:
            raise CheckFailed("the simulator ended before printing %s" % what)
        line += chunk
    return line.rstrip("\n")


def send_through_simulator(python, environment, workdir, tag):
    text = TEXT.format(tag)
    # The simulator runs from the checkout (where its package is), with the fresh
    # environment's interpreter: it needs only the standard library.
    simulator = subprocess.Popen([python, "-m", "simulator.gsm_modem_simulator", "--scenario",
                                  "healthy"], cwd=ROOT, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
    try:
        port = read_line(simulator.stdout, time.monotonic() + 30, "port from the simulator")
        if not re.match(r"^/dev/pts/\d+$", port):
            raise CheckFailed("the simulator printed %r, not a pseudo-terminal" % port)
        script = os.path.join(workdir, "send_one.py")
        with open(script, "w") as file:
            file.write(SEND)
        # From outside the checkout, so that only the installed package can be imported.
        output = run([python, script, environment, port, NUMBER, text],
                     "sending through the simulator on %s" % port, timeout=120, cwd=workdir)
        expected = "%s: %s" % (NUMBER, text)
        deadline = time.monotonic() + 30
        received = []
        while expected not in received:
            received.append(read_line(simulator.stdout, deadline, "line %r" % expected))
        return port, output.splitlines()[-1]
    finally:
        simulator.terminate()
        try:
            simulator.wait(10)
        except subprocess.TimeoutExpired:
            simulator.kill()
            simulator.wait()


def check(python, wheel):
    tag = python_tag(python)
    check_wheel_name(wheel, tag)
    check_licence(wheel)
    workdir = tempfile.mkdtemp(prefix="celltext-wheel-check-")
    try:
        environment = os.path.join(workdir, "env")
        run([python, "-m", "venv", environment], "making a fresh environment", timeout=300)
        fresh = os.path.join(environment, "bin", "python")
        run([fresh, "-m", "pip", "install", "--disable-pip-version-check", "--only-binary",
             ":all:", os.path.abspath(wheel)], "pip install --only-binary :all:", timeout=600)
        port, status = send_through_simulator(fresh, environment, workdir, tag)
        return "installed without building into a fresh environment; sent through the " \
               "simulator on %s (%s)" % (port, status)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", required=True, help="the interpreter the wheel is for")
    parser.add_argument("wheel")
    args = parser.parse_args()
    try:
        outcome = check(args.python, args.wheel)
    except (CheckFailed, subprocess.TimeoutExpired) as error:
        print("wheel check FAILED: %s: %s" % (os.path.basename(args.wheel), error),
              file=sys.stderr)
        return 1
    print("wheel check passed: %s: %s" % (os.path.basename(args.wheel), outcome))
    return 0


if __name__ == "__main__":
    sys.exit(main())
