"""The installed type information: editors and checkers see the functions' signatures and
the module's settings, and every Python example of the README passes `mypy --strict`."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from support import ROOT

GOOD = """
    import glob
    from typing import List

    import celltext.send_sms
    from celltext.send_sms import send_sms, serial_ports

    ports: List[str] = serial_ports()
    status: int = send_sms("+15551234567", "hello")
    celltext.send_sms.PIN = "1234"
    celltext.send_sms.PIN = None
    celltext.send_sms.BAUDRATE = 9600

    def my_ports() -> List[str]:
        return ["/dev/ttyUSB0"]

    celltext.send_sms.serial_ports = my_ports
    celltext.send_sms.serial_ports = lambda: ["/dev/ttyUSB0", "/dev/ttyUSB1"]

    class OnlyThese:
        def glob(self, pattern: str) -> List[str]:
            return ["/dev/ttyACM0"]

    celltext.send_sms.glob = OnlyThese()
    celltext.send_sms.glob = glob
    platform: str = celltext.send_sms.sys.platform
    started: float = celltext.send_sms.time.monotonic()
    enroute = status == celltext.send_sms.SentSms.ENROUTE
"""

BAD = """
    from typing import List

    import celltext.send_sms
    from celltext.send_sms import send_sms, serial_ports

    send_sms(15551234567, "hello")
    text: str = send_sms("+1", "x")
    serial_ports("COM1")
    celltext.send_sms.serial_ports = lambda: "/dev/ttyUSB0"
    celltext.send_sms.PIN = 1234

    class Finder:
        def find(self, pattern: str) -> List[str]:
            return []

    celltext.send_sms.glob = Finder()
"""

# Each wrong use: the statement, the error code that mypy reports on its line, and what
# the message names. Wording differs between mypy versions and target interpreters
# (List[str] or list[str], Optional[str] or str | None), so messages are compared in
# one spelling (see `normalized`) and only for the names that make the point.
BAD_REPORTS = [
    ('send_sms(15551234567, "hello")', "arg-type", ['"send_sms"', '"int"', 'expected "str"']),
    ('text: str = send_sms("+1", "x")', "assignment", ['"int"', 'variable has type "str"']),
    ('serial_ports("COM1")', "call-arg", ['Too many arguments for "serial_ports"']),
    ('celltext.send_sms.serial_ports = lambda: "/dev/ttyUSB0"', "assignment",
     ['"Callable[[], str]"', 'variable has type "Callable[[], list[str]]"']),
    ("celltext.send_sms.PIN = 1234", "assignment", ['"int"', 'variable has type "str | None"']),
    ("celltext.send_sms.glob = Finder()", "assignment",
     ['"Finder"', 'variable has type "_DevicePathSearch"']),
]


def normalized(message):
    """mypy's message with the types spelled as recent versions spell them."""
    message = re.sub(r"\b(List|Dict|Tuple)\[", lambda m: m.group(1).lower() + "[", message)
    return re.sub(r"\bOptional\[([\w.]+)\]", r"\1 | None", message)


def reported(output, path):
    """{line: [(code, normalized message), ...]} of mypy's errors in `path`."""
    errors = {}
    pattern = r"^%s:(\d+): error: (.*?)  \[([\w-]+)\]$" % re.escape(path)
    for line, message, code in re.findall(pattern, output, re.M):
        errors.setdefault(int(line), []).append((code, normalized(message)))
    return errors


def mypy(tmp_path, *paths, env=None):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / "mypy-cache"), "--python-executable", sys.executable]
        + [str(path) for path in paths],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
        cwd=str(tmp_path), env=env)


def write_sample(tmp_path, source):
    sample = tmp_path / "sample.py"
    sample.write_text(textwrap.dedent(source))
    return sample


def readme_python_blocks():
    """(line of the opening fence, source) of every ```python block of README.md."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    return [(text.count("\n", 0, match.start()) + 1, match.group(1))
            for match in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S)]


@pytest.fixture(scope="module", autouse=True)
def needs_mypy():
    pytest.importorskip("mypy")


def test_correct_use_type_checks(tmp_path):
    result = mypy(tmp_path, write_sample(tmp_path, GOOD))
    assert result.returncode == 0, result.stdout


def test_wrong_use_is_reported(tmp_path):
    sample = write_sample(tmp_path, BAD)
    result = mypy(tmp_path, sample)
    assert result.returncode == 1, result.stdout
    errors = reported(result.stdout, sample.name)
    lines = sample.read_text().splitlines()
    expected_lines = set()
    for statement, code, names in BAD_REPORTS:
        line = lines.index(statement) + 1
        expected_lines.add(line)
        assert any(found == code and all(name in message for name in names)
                   for found, message in errors.get(line, [])), (statement, result.stdout)
    # Nothing else of the sample is an error.
    assert set(errors) == expected_lines, result.stdout


def test_readme_examples_type_check(tmp_path):
    """Each Python example of the README, as a module of its own, passes mypy --strict
    against the installed stubs; the file names give the README line of each example."""
    blocks = readme_python_blocks()
    assert blocks, "README.md has no ```python blocks"
    paths = []
    for line, source in blocks:
        path = tmp_path / "readme_line_{}.py".format(line)
        path.write_text(source)
        paths.append(path)
    result = mypy(tmp_path, *paths)
    assert result.returncode == 0, result.stdout


def test_stubs_are_clean(tmp_path):
    """Errors inside installed stubs are not reported to their users: a broken declaration
    would quietly turn into Any. Check the stubs themselves as a package of their own."""
    package = tmp_path / "celltext"
    shutil.copytree(os.path.join(ROOT, "stubs", "celltext-stubs"), str(package))
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    result = mypy(tmp_path, package / "__init__.pyi", package / "send_sms.pyi", env=env)
    assert result.returncode == 0, result.stdout
