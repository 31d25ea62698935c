"""The installed type information: editors and checkers see the functions' signatures."""
import subprocess
import sys
import textwrap

import pytest

GOOD = """
    from typing import List

    import celltext.send_sms
    from celltext.send_sms import send_sms, serial_ports

    ports: List[str] = serial_ports()
    status: int = send_sms("+15551234567", "hello")
    celltext.send_sms.PIN = "1234"
    celltext.send_sms.BAUDRATE = 9600
"""

BAD = """
    from celltext.send_sms import send_sms, serial_ports

    send_sms(15551234567, "hello")
    text: str = send_sms("+1", "x")
    serial_ports("COM1")
"""


def check(tmp_path, source):
    sample = tmp_path / "sample.py"
    sample.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--python-executable", sys.executable, str(sample)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, cwd=str(tmp_path))


@pytest.fixture(scope="module", autouse=True)
def needs_mypy():
    pytest.importorskip("mypy")


def test_correct_use_type_checks(tmp_path):
    result = check(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout


def test_wrong_use_is_reported(tmp_path):
    result = check(tmp_path, BAD)
    assert result.returncode == 1, result.stdout
    assert 'Argument 1 to "send_sms" has incompatible type "int"; expected "str"' in result.stdout
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' \
        in result.stdout
    assert 'Too many arguments for "serial_ports"' in result.stdout
