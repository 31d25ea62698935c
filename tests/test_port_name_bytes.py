"""Port names that are not ASCII, found by the port search as the file system gives them:
under UTF-8 (the default from 3.15, or a UTF-8 locale) they are plain text, and under the
C locale without UTF-8 mode their bytes come back as lone surrogates (surrogateescape).
Either way the port opens, the message is sent, and the printed line and the note of a
port passed over hold the name's own bytes, as for the twin. The port is a link with such
a name to a simulated modem's pseudo-terminal; the program runs in a fresh interpreter,
whose locale and UTF-8 mode are set at its start."""
import os
import subprocess
import sys

import pytest

from support import ROOT, TESTS

NAME = "ttyΣμ-é".encode("utf-8")

PROGRAM = r"""
import glob, os, sys, types
import gsmmodem.modem, serial
import celltext.send_sms as native
from simulator.gsm_modem_simulator import SimulatedModem
from support import load_twin

folder, scenario = os.fsencode(sys.argv[1]), sys.argv[2]
link = os.path.join(folder, NAME)
twin = load_twin()
twin.serial, twin.GsmModem = serial, gsmmodem.modem.GsmModem

for module in (native, twin):
    sim = SimulatedModem(scenario, pin="1234")
    os.symlink(os.fsencode(sim.port), link)
    # The real search's names, decoded as this interpreter decodes file names.
    module.glob = types.SimpleNamespace(
        glob=lambda pattern: glob.glob(os.path.join(os.fsdecode(folder), "tty*")))
    try:
        print("ports", module.serial_ports())
        try:
            print("status", module.send_sms("+15550100", "hi"))
        except Exception as error:
            print("failed", error, *getattr(error, "__notes__", [])[:1], sep="\n")
        if scenario == "healthy":
            print("received", [m.text for m in sim.wait_for_messages(1, timeout=5)])
    finally:
        sim.close()
        os.unlink(link)
    print("--", flush=True)
"""


@pytest.mark.parametrize("scenario", ["healthy", "pin_required"])
@pytest.mark.parametrize("locale", [{}, {"PYTHONUTF8": "1"},
                                    {"PYTHONUTF8": "0", "LC_ALL": "C"}],
                         ids=["default", "utf8-mode", "c-locale"])
def test_non_ascii_port_names_keep_their_bytes(tmp_path, scenario, locale):
    env = dict(os.environ, **locale)
    env.pop("CELLTEXT_SEARCH_PATH", None)
    inherited = env.get("PYTHONPATH")
    env["PYTHONPATH"] = os.pathsep.join([TESTS, ROOT] + ([inherited] if inherited else []))
    result = subprocess.run(
        [sys.executable, "-c", "NAME = %r\n" % NAME + PROGRAM, str(tmp_path), scenario],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=TESTS, timeout=120)
    assert result.returncode == 0, result.stderr.decode("utf-8", "replace")
    native, twin, _ = result.stdout.split(b"--\n")
    link = os.path.join(os.fsencode(str(tmp_path)), NAME)
    if scenario == "healthy":
        assert b"Gsm Device Found on Port: " + link + b"\n" in native.splitlines(True)
        assert b"received ['hi']\n" in native.splitlines(True)
        assert native == twin
    else:
        # Only celltext notes why a port was passed over.
        failed = native.splitlines()[-2:]
        assert failed == [b"Gsm Device Not Found",
                          link + b": connecting: PinRequiredError: CME 11 (SIM card PIN is "
                          b"required)"]
        assert twin.splitlines()[-1] == b"Gsm Device Not Found"
