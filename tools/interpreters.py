"""The CPython interpreters this checkout is built and tested with, found on this machine.

    python tools/interpreters.py versions     the supported versions and what was found
    python tools/interpreters.py resolve SPEC the line and interpreter that SPEC names
    python tools/interpreters.py tools        an interpreter that can run the dev tools
    python tools/interpreters.py forky        the versions that only the Debian testing root has

The supported versions are those that requires-python in pyproject.toml admits, written as
">=3.A,<3.B", so that supporting one more is a change of that line alone. A version means
pyenv's newest build of it, else python3.X on PATH. Besides those, the distribution's own
interpreter of a supported version (/usr/bin/python3.11, another patch release and build)
and its debug build (/usr/bin/python3.11-dbg) are lines of their own, "3.11-system" and
"3.11-dbg", where they exist. A version that this machine lacks but the Debian testing root
of tools/forky_root.sh has (3.14, 3.15) is a line of that root: ./dev runs its sessions
inside the root (resolve answers "forky-root" for it), and noxfile.py, here, leaves it out;
inside the root (CELLTEXT_IN_FORKY_ROOT=1) only the root's own versions are lines.
noxfile.py takes its sessions' interpreters from here and ./dev its answers; this file
needs only the standard library of any Python 3.
"""
import functools
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXTRA_FLAVOURS = ("system", "dbg")
IN_FORKY_ROOT = os.environ.get("CELLTEXT_IN_FORKY_ROOT") == "1"
FORKY_ROOT = os.environ.get("CELLTEXT_FORKY_ROOT", "/var/lib/celltext/forky-root")
# What resolve gives as the interpreter of a version that runs inside that root.
FORKY = "forky-root"


class NotFound(Exception):
    pass


def supported_versions():
    """The supported minor versions, oldest first."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as file:
        match = re.search(r'^requires-python *= *"(.*)" *$', file.read(), re.MULTILINE)
    spec = match.group(1) if match else ""
    bounds = re.fullmatch(r">=3\.(\d+), *<3\.(\d+)", spec)
    if not bounds:
        raise NotFound("pyproject.toml: requires-python is %r; it is read only as "
                       '">=3.A,<3.B"' % spec)
    versions = ["3.%d" % minor for minor in range(int(bounds.group(1)), int(bounds.group(2)))]
    if not versions:
        raise NotFound("pyproject.toml's requires-python admits no version")
    return versions


def describe(python):
    """(version, base_prefix, is_debug) of a working CPython interpreter, else None."""
    program = ("import sys\n"
               "assert sys.implementation.name == 'cpython'\n"
               "print('%d.%d.%d' % sys.version_info[:3])\n"
               "print(sys.base_prefix)\n"
               "print(hasattr(sys, 'gettotalrefcount'))\n")
    try:
        result = subprocess.run([python, "-c", program], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, universal_newlines=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != 3:
        return None
    return lines[0], lines[1], lines[2] == "True"


def minor_of(version):
    return ".".join(version.split(".")[:2])


def _output(*command):
    """A command's standard output, stripped; None if it cannot run or fails."""
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                universal_newlines=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    return result.stdout.strip() if result.returncode == 0 else None


def _pyenv_python(spec):
    pyenv = shutil.which("pyenv")
    latest = pyenv and _output(pyenv, "latest", spec)
    prefix = latest and _output(pyenv, "prefix", latest)
    if not prefix:
        return None
    python = os.path.join(prefix, "bin", "python" + minor_of(spec))
    return python if os.access(python, os.X_OK) else None


@functools.lru_cache(maxsize=None)
def find_python(spec):
    """The interpreter a version names (3.10: pyenv's newest 3.10.x, else python3.10 on PATH;
    3.10.13: exactly that one), or None."""
    python = _pyenv_python(spec) or shutil.which("python" + minor_of(spec))
    if not python:
        return None
    description = describe(python)
    # pyenv's shims on PATH answer for versions pyenv lacks by failing.
    if description is None or minor_of(description[0]) != minor_of(spec):
        return None
    if spec != minor_of(spec) and description[0] != spec:
        return None
    return python


def forky_python(version):
    """The Debian testing root's interpreter of a version that this machine lacks (its path
    inside the root), or None; None inside the root itself."""
    if IN_FORKY_ROOT or find_python(version):
        return None
    python = "/usr/bin/python" + minor_of(version)
    return python if os.path.isfile(FORKY_ROOT + python) else None


def forky_versions():
    return [version for version in supported_versions() if forky_python(version)]


def extra_python(label):
    """The distribution's interpreter that an extra line names, or None."""
    minor, _, flavour = label.partition("-")
    path = {"system": "/usr/bin/python" + minor,
            "dbg": "/usr/bin/python%s-dbg" % minor}.get(flavour)
    return path if path and os.access(path, os.X_OK) else None


def lines():
    """[(label, interpreter or None)]: each supported version, then the extra lines found.
    The distribution's interpreter is no extra line where it is already the version's own."""
    found = [(version, find_python(version)) for version in supported_versions()
             if not forky_python(version)]
    if IN_FORKY_ROOT:
        found = [(version, python) for version, python in found if python]
    extras = []
    for version, python in found:
        for flavour in EXTRA_FLAVOURS:
            label = "%s-%s" % (version, flavour)
            path = extra_python(label)
            if not path or (flavour == "system" and python
                            and os.path.realpath(python) == os.path.realpath(path)):
                continue
            if describe(path):
                extras.append((label, path))
    return found + extras


def newest():
    """The newest supported version found: (label, interpreter)."""
    versions = supported_versions()
    for version in reversed(versions):
        python = find_python(version)
        if python:
            return version, python
    raise NotFound("no supported Python (%s) is installed here (pyenv install %s adds one)"
                   % (", ".join(versions), versions[-1]))


def resolve(spec):
    """(label, interpreter) for what --python names: a version (3.10, 3.10.13), an extra line
    (3.11-system, 3.11-dbg) or an interpreter's path (a debug build's line is 3.X-dbg)."""
    versions = supported_versions()
    only = "celltext builds for CPython %s only (requires-python in pyproject.toml)" % (
        ", ".join(versions))
    if not spec:
        return newest()
    if "/" in spec:
        description = describe(spec)
        if description is None:
            raise NotFound("%s does not run as a CPython interpreter" % spec)
        version = minor_of(description[0])
        if version not in versions:
            raise NotFound("%s is Python %s, but %s" % (spec, description[0], only))
        return (version + "-dbg" if description[2] else version), os.path.abspath(spec)
    match = re.fullmatch(r"(3\.\d+)(\.\d+)?|(3\.\d+)-(system|dbg)", spec)
    if not match:
        raise NotFound("--python takes a version (such as %s, 3.10.13 or 3.11-system) or an "
                       "interpreter's path, not %r" % (versions[-1], spec))
    version = match.group(1) or match.group(3)
    if version not in versions:
        raise NotFound("%s, not %s" % (only, spec))
    if not match.group(4) and forky_python(spec):
        return version, FORKY
    if match.group(4):
        python = extra_python(spec)
        if not python:
            package = "python%s%s" % (version, "-dbg" if match.group(4) == "dbg" else "-venv")
            raise NotFound("no %s interpreter here (the distribution's package %s has it)"
                           % (spec, package))
        return spec, python
    python = find_python(spec)
    if not python:
        raise NotFound("no Python %s found (looked for pyenv's %s and python%s on PATH); "
                       "install one (pyenv install %s) or name one with --python PATH"
                       % (spec, spec, version, spec))
    return version, python


def tools_python():
    """An interpreter for nox and the packaging tools, which need 3.10 or newer: the newest
    supported version found, else python3 on PATH."""
    candidates = []
    try:
        candidates.append(newest()[1])
    except NotFound:
        pass
    candidates += [shutil.which("python3"), "/usr/bin/python3"]
    for python in candidates:
        description = python and describe(python)
        if description and tuple(map(int, description[0].split(".")[:2])) >= (3, 10):
            return python
    raise NotFound("the dev tools (nox, auditwheel) need a Python 3.10 or newer; none found")


def show_versions():
    forky = forky_versions()
    for label, python in lines():
        description = python and describe(python)
        if description:
            print("%-11s %-8s %s" % (label, description[0], python))
        elif not IN_FORKY_ROOT and tuple(map(int, label.split(".")[:2])) >= (3, 14):
            print("%-11s not found (tools/forky_root.sh make)" % label)
        else:
            print("%-11s not found (pyenv install %s)" % (label, label))
    for version in forky:
        print("%-11s %-8s %s (in the Debian testing root, tools/forky_root.sh)"
              % (version, FORKY, FORKY_ROOT + forky_python(version)))


def main(argv):
    try:
        if argv == ["versions"]:
            show_versions()
        elif argv[:1] == ["resolve"] and len(argv) <= 2:
            print("%s %s" % resolve(argv[1] if len(argv) == 2 else ""))
        elif argv == ["tools"]:
            print(tools_python())
        elif argv == ["forky"]:
            print(" ".join(forky_versions()))
        else:
            sys.exit("usage:\n" + __doc__.split("\n\n")[1])
    except NotFound as error:
        sys.exit(str(error))


if __name__ == "__main__":
    main(sys.argv[1:])
