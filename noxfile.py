"""Per-version environments for celltext, and what runs in them. ./dev is the front door.

Each session's environment lives in .nox/ and is kept between runs, unless another
interpreter made it: then it is made anew, and its builds too. Every build made here treats
compiler warnings as errors, unlike a user's pip install; CC and CXX (./dev's --cc) choose
the compilers, each pair building in folders of its own. The interpreters come from
tools/interpreters.py: one line per supported version (those that requires-python admits)
and the distribution's own interpreter and debug build of a version, where they exist.
CELLTEXT_PYTHON (what ./dev's --python sets) puts another interpreter on its line.

    tests(LINE)     the suite; the default session, run side by side for every line
    sanitize(LINE)  the suite against a build with AddressSanitizer and UBSan
    memcheck(LINE)  the fault-injection and leak cases under valgrind memcheck
    tidy(LINE)      clang-tidy's bugprone checks over the sources (.clang-tidy)
    demo            one SMS through the simulated modem
    sdist, wheel(VERSION), wheels
                    the sdist, a wheel per version built from it, and the wheels repaired
                    to a manylinux tag, each installed and sent through the simulator
"""
import glob
import json
import logging
import os
import re
import shutil
import subprocess
import sys

import nox
import nox.logger
import nox.virtualenv

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools"))
import interpreters  # noqa: E402

nox.options.default_venv_backend = "venv"
nox.options.download_python = "never"
nox.options.reuse_venv = "yes"
nox.options.sessions = ["tests"]


class _NoUvNotice(logging.Filter):
    """nox looks for uv even for the venv backend and logs that it has not found it, which
    reads like an error of every session; the backend here is venv, which needs no uv."""

    def filter(self, record):
        return record.getMessage() != "uv binary not found."


nox.logger.logger.addFilter(_NoUvNotice())

PYPROJECT = nox.project.load_toml("pyproject.toml")
MATRIX = "build/matrix"
WHEELS = "build/wheels"

try:
    VERSIONS = interpreters.supported_versions()
    LINES = dict(interpreters.lines())
    if os.environ.get("CELLTEXT_PYTHON"):
        NEWEST = interpreters.resolve(os.environ["CELLTEXT_PYTHON"])
        LINES[NEWEST[0]] = NEWEST[1]
    else:
        NEWEST = interpreters.newest()
except interpreters.NotFound as error:
    sys.exit("noxfile.py: %s" % error)


def lines(labels):
    # A line whose interpreter was not found keeps its version as the interpreter, which
    # nox reports as missing: skipped here, an error on CI.
    return [nox.param(LINES[label] or label, id=label) for label in labels]


ALL_LINES = list(LINES)
# A debug interpreter's run takes several times as long as the others: it goes first, so
# that the others fill the remaining cores meanwhile.
DEBUG_FIRST = ([label for label in ALL_LINES if label.endswith("-dbg")]
               + [label for label in ALL_LINES if not label.endswith("-dbg")])
# Wheels are for the supported versions, built by each version's own interpreter.
WHEEL_LINES = [label for label in ALL_LINES if label in VERSIONS]

# No build isolation, so the build system's own tools are installed with the rest.
REQUIREMENTS = (PYPROJECT["build-system"]["requires"] + PYPROJECT["project"]["dependencies"]
                + PYPROJECT["project"]["optional-dependencies"]["test"]
                + list(nox.project.dependency_groups(PYPROJECT, "dev")))
BUILD = ["--no-build-isolation", "--no-deps", "--config-settings=cmake.define.CELLTEXT_WERROR=ON"]


def build_root(env_name):
    """The folder that holds every build made for an environment (.nox/NAME): build/NAME."""
    return os.path.join("build", env_name)


def build_dir(session, kind):
    """A build folder of the session's environment for one kind of build and the compilers
    that CC and CXX name: CMake keeps the compiler it found first in a build folder, so a
    build with other compilers gets a folder of its own (build/tests-3-12/release with the
    default compilers, build/tests-3-12/release-clang-clang++ with Clang)."""
    compilers = [os.path.basename(os.environ[name]) for name in ("CC", "CXX")
                 if os.environ.get(name)]
    return os.path.join(build_root(session.env_dir.name), "-".join([kind] + compilers))


def made_by(env_dir):
    """The real path of the interpreter that made a virtual environment, or None: venv links
    the environment's python to it (from 3.11 on it also names it in pyvenv.cfg)."""
    python = os.path.join(env_dir, "bin", "python")
    if os.path.islink(python):
        return os.path.realpath(python)
    try:
        with open(os.path.join(env_dir, "pyvenv.cfg"), encoding="utf-8") as file:
            for line in file:
                name, _, value = line.partition("=")
                if name.strip() == "executable":
                    return os.path.realpath(value.strip())
    except OSError:
        pass
    return None


def _made_by_the_interpreter_asked_for(venv):
    """nox reuses an environment whatever interpreter made it (it compares base prefixes
    only when NOX_ENABLE_STALENESS_CHECK is set, which cannot tell 3.11 from its debug build
    at /usr): here it is reused only if the interpreter asked for made it, the same file
    however it is named, and made anew, with its builds, otherwise."""
    wanted = os.path.realpath(venv._resolved_interpreter)
    found = made_by(venv.location)
    if found == wanted:
        return True
    name = os.path.basename(venv.location)
    nox.logger.logger.info("%s was made by %s, not %s: making it anew"
                           % (venv.location_name, found or "an unknown interpreter", wanted))
    shutil.rmtree(build_root(name), ignore_errors=True)
    return False


# The check that nox leaves to NOX_ENABLE_STALENESS_CHECK; nox is pinned (the nox group of
# pyproject.toml), and tests/test_dev.py checks this against it.
nox.virtualenv.VirtualEnv._check_reused_environment_interpreter = \
    _made_by_the_interpreter_asked_for


def label_of(session):
    """The line of a parametrized session: "3.11-dbg" for "tests(3.11-dbg)"."""
    return session.name.partition("(")[2].rstrip(")") or NEWEST[0]


def install(session):
    """The dependencies, then celltext built from this checkout, into the session's
    environment. Each environment builds in folders of its own under build/, so that
    stale artefacts never reach another interpreter's build."""
    session.install(*REQUIREMENTS)
    session.log("building celltext (warnings are errors)")
    session.install(*BUILD, "--config-settings=build-dir=" + build_dir(session, "release"), ".")


def is_debug_build(session):
    answer = session.run("python", "-c", "import sys; print(hasattr(sys, 'gettotalrefcount'))",
                         silent=True, log=False)
    return bool(answer) and answer.strip() == "True"


def pytest_arguments(session, *extra):
    """pytest's options for a line, then the files or test ids given (else the whole tests
    folder; naming both made some pytest releases collect the whole folder anyway). The
    cache (--lf, --ff) is kept per line, so that lines run at once neither race on it nor
    mix up their failures. On a debug build a file or socket left unclosed fails the test
    that left it (the warning comes from a finaliser, which pytest reports as an
    unraisable exception)."""
    arguments = ["-o", "cache_dir=.pytest_cache/" + label_of(session), *extra]
    if is_debug_build(session):
        arguments += ["-W", "error::ResourceWarning",
                      "-W", "error::pytest.PytestUnraisableExceptionWarning"]
    if not any(os.path.exists(arg.split("::")[0]) for arg in session.posargs):
        arguments.append("tests")
    return arguments + session.posargs


@nox.session(allow_parallel=True)
@nox.parametrize("python", lines(DEBUG_FIRST))
def tests(session):
    """The test suite (its result also in build/matrix/LINE.xml, for ./dev's summary)."""
    install(session)
    report = os.path.join(MATRIX, label_of(session) + ".xml")
    session.run("python", "-m", "pytest", *pytest_arguments(session, "--junitxml=" + report))


def sanitizer_runtime(session, folder):
    """The AddressSanitizer runtime of the compiler that built the instrumented extension,
    as that compiler names it (GCC's libasan, Clang's own), asked of the compiler that
    CMake found and identified for the build (CMakeFiles/VERSION/CMakeCXXCompiler.cmake:
    the cache names the compiler but not its kind, and Clang finds GCC's libasan too)."""
    found = {}
    # One folder per CMake release that configured the build: the latest one's.
    files = glob.glob(os.path.join(folder, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))
    if files:
        with open(max(files, key=os.path.getmtime), encoding="utf-8") as file:
            found = dict(re.findall(r'^set\((CMAKE_CXX_COMPILER(?:_ID)?) "(.*)"\)$',
                                    file.read(), re.M))
    compiler, kind = found.get("CMAKE_CXX_COMPILER"), found.get("CMAKE_CXX_COMPILER_ID")
    names = {"Clang": "libclang_rt.asan-%s.so" % os.uname().machine, "GNU": "libasan.so"}
    if not compiler or kind not in names:
        session.error("no GCC or Clang named as the C++ compiler in %s/CMakeFiles (%s: %s)"
                      % (folder, compiler, kind))
    runtime = subprocess.run([compiler, "-print-file-name=" + names[kind]],
                             stdout=subprocess.PIPE, universal_newlines=True,
                             check=False).stdout.strip()
    if not os.path.isfile(runtime):
        session.error("%s (%s) has no AddressSanitizer runtime to preload (%s)"
                      % (compiler, kind, runtime))
    # greenlet throws C++ exceptions inside its switches: the sanitizer's __cxa_throw
    # interceptor needs the C++ runtime loaded, which the interpreter itself does not link.
    cxx_runtime = subprocess.run([compiler, "-print-file-name=libstdc++.so.6"],
                                 stdout=subprocess.PIPE, universal_newlines=True,
                                 check=False).stdout.strip()
    if os.path.isfile(cxx_runtime):
        runtime += os.pathsep + os.path.realpath(cxx_runtime)
    session.log("the sanitizer runtime of %s (%s): %s" % (compiler, kind, runtime))
    return runtime


@nox.session(default=False)
@nox.parametrize("python", lines(ALL_LINES))
def sanitize(session):
    """The suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.

    That second build is installed beside the environment and put ahead of the normal one
    on the module search path."""
    install(session)
    folder = build_dir(session, "sanitized")
    target = folder + "-site"
    shutil.rmtree(target, ignore_errors=True)
    session.log("building celltext with AddressSanitizer and UndefinedBehaviorSanitizer")
    session.install(*BUILD, "--target", target, "--config-settings=build-dir=" + folder,
                    "--config-settings=cmake.define.CELLTEXT_SANITIZE=ON", ".")
    # The interpreter is not instrumented, so the runtime of the compiler that built the
    # extension must come first; Python's own allocator is bypassed so that the sanitizer
    # sees every object's memory. Leaks at interpreter exit are the interpreter's and are
    # not reported.
    path = os.path.abspath(target) + os.pathsep + os.environ.get("PYTHONPATH", "")
    session.run("python", "-m", "pytest", *pytest_arguments(session), env={
        "PYTHONPATH": path.rstrip(os.pathsep),
        "LD_PRELOAD": sanitizer_runtime(session, folder),
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:strict_string_checks=1"
                        ":detect_stack_use_after_return=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        "PYTHONMALLOC": "malloc", "CELLTEXT_SANITIZED": "1"})


@nox.session(default=False)
@nox.parametrize("python", lines(ALL_LINES))
def memcheck(session):
    """The fault-injection and leak cases and the code-object runs, under valgrind."""
    valgrind = shutil.which("valgrind")
    if not valgrind:
        session.error("valgrind is not installed (apt-get install valgrind)")
    install(session)
    session.run(valgrind, "--quiet", "--error-exitcode=99", "--trace-children=yes",
                "--suppressions=" + os.path.abspath("tests/valgrind-python.supp"),
                os.path.join(session.bin, "python"), "-m", "pytest", "-p", "no:cacheprovider",
                "tests/test_fault_injection.py", "tests/test_sms_module.py", "-m", "memcheck",
                *session.posargs, external=True,
                env={"PYTHONMALLOC": "malloc", "CELLTEXT_MEMCHECK": "1"})


@nox.session(default=False)
@nox.parametrize("python", lines(ALL_LINES))
def tidy(session):
    """clang-tidy's checks of .clang-tidy over every C and C++ source under celltext/, as
    compiled for this line's interpreter (the seam compiles other code for each release);
    any finding fails.

    CMake only configures, with Clang, to write the compile commands (a GCC build's options
    can be unknown to clang-tidy); headers are checked where the sources include them."""
    clang_tidy = shutil.which(os.environ.get("CLANG_TIDY", "clang-tidy"))
    if not clang_tidy:
        session.error("clang-tidy is not installed (apt-get install clang-tidy)")
    session.install(*nox.project.dependency_groups(PYPROJECT, "dev"))
    folder = os.path.join(build_root(session.env_dir.name), "compile-commands")
    session.run("cmake", "-S", ".", "-B", folder, "-G", "Ninja", "--log-level=WARNING",
                "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++",
                "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                "-DPython_EXECUTABLE=" + os.path.join(session.bin, "python"), silent=True)
    with open(os.path.join(folder, "compile_commands.json"), encoding="utf-8") as file:
        compiled = {os.path.realpath(entry["file"]) for entry in json.load(file)}
    sources = sorted(os.path.join(top, name) for top, _, names in os.walk("celltext")
                     for name in names if name.endswith((".c", ".cpp")))
    # A source that the build does not list would go unchecked.
    unlisted = [source for source in sources if os.path.realpath(source) not in compiled]
    if unlisted:
        session.error("not compiled by CMakeLists.txt, so not checked: %s" % ", ".join(unlisted))
    command = [clang_tidy, "-p", folder, "--quiet", "--warnings-as-errors=*", *sources,
               *session.posargs]
    session.log(" ".join(command))
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, check=False)
    # clang-tidy counts the warnings it suppressed in the interpreter's headers, file by file.
    print("".join(line for line in result.stdout.splitlines(True)
                  if not re.fullmatch(r"\d+ warnings? generated\.\n?", line)), end="")
    if result.returncode != 0:
        session.error("clang-tidy found the above in %d source files" % len(sources))
    session.log("clang-tidy found nothing in %d source files" % len(sources))


@nox.session(python=NEWEST[1], default=False)
def demo(session):
    """One SMS through the simulated modem (arguments: simulator.demo's --number, --text)."""
    install(session)
    session.run("python", "-m", "simulator.demo", *session.posargs)


@nox.session(python=NEWEST[1], default=False)
def sdist(session):
    """The sdist, into an emptied dist/.

    The wheels are built from it, so that a file missing from it fails here, not on a
    user's machine."""
    for folder in ("dist", WHEELS):
        shutil.rmtree(folder, ignore_errors=True)
    session.install("build")
    session.run("python", "-m", "build", "--sdist", "--outdir", "dist", silent=True)
    session.log("built %s" % sdist_path(session))


def sdist_path(session):
    names = [name for name in os.listdir("dist") if name.endswith(".tar.gz")]
    if len(names) != 1:
        session.error("dist/ holds no single sdist: %s" % names)
    return os.path.join("dist", names[0])


@nox.session(requires=["sdist"], allow_parallel=True, default=False)
@nox.parametrize("python", lines(WHEEL_LINES))
def wheel(session):
    """A wheel for one version, built from the sdist.

    pip builds it as a user's pip would (in isolation, the build tools from PyPI), with
    warnings as errors; the wheels session repairs it."""
    session.run("python", "-m", "pip", "wheel", "--no-deps", "--quiet",
                "--config-settings=cmake.define.CELLTEXT_WERROR=ON",
                "-w", os.path.join(WHEELS, label_of(session)), sdist_path(session))


# The platform tags of a wheel (argv[1]), read from its name as installers read them,
# which must include the one asked for (argv[2]).
PLATFORMS = """
import os, sys
from packaging.utils import parse_wheel_filename
tags = parse_wheel_filename(os.path.basename(sys.argv[1]))[3]
platforms = sorted({tag.platform for tag in tags})
if sys.argv[2] not in platforms:
    sys.exit("%s is not tagged %s" % (sys.argv[1], sys.argv[2]))
print(" ".join(platforms))
"""


@nox.session(python=NEWEST[1], requires=["wheel({})".format(label) for label in WHEEL_LINES],
             default=False)
def wheels(session):
    """The wheels repaired to a manylinux tag into dist/, each installed and sent through.

    Each wheel under build/wheels gets the most widely installable manylinux tag that its
    symbol versions allow, then is installed without building into a fresh environment of
    its interpreter, and of the distribution's interpreter of that version where there is
    one, and sends one message through the simulator from each."""
    session.install(*nox.project.dependency_groups(PYPROJECT, "packaging"))
    built = [label for label in WHEEL_LINES if os.path.isdir(os.path.join(WHEELS, label))]
    if not built:
        session.error("no wheels under %s to repair (run the wheel sessions first)" % WHEELS)
    for label in built:
        raw = os.path.join(WHEELS, label)
        (built_wheel,) = [os.path.join(raw, name) for name in os.listdir(raw)
                          if name.endswith(".whl")]
        # The most widely installable tag that the wheel's symbol versions allow, from
        # auditwheel's JSON report; it is asked for by name, so none is claimed past it.
        report = session.run("auditwheel", "show", "--json", built_wheel, silent=True,
                             log=False, stderr=subprocess.DEVNULL)
        tag = json.loads(report)["overall_tag"]
        if not tag.startswith("manylinux"):
            session.error("the wheel for Python %s can have no manylinux tag (%s)" % (label, tag))
        repaired = os.path.join(raw, "repaired")
        # auditwheel runs patchelf from the environment's PATH.
        session.run("auditwheel", "repair", "--plat", tag, "--wheel-dir", repaired, built_wheel,
                    silent=True)
        (name,) = os.listdir(repaired)
        # The installers read the tags from the name: it must carry the one asked for.
        platforms = session.run("python", "-c", PLATFORMS, os.path.join(repaired, name), tag,
                                silent=True, log=False).strip()
        session.log("repaired the wheel for Python %s to %s" % (label, platforms))
        shutil.move(os.path.join(repaired, name), os.path.join("dist", name))
        checks = [LINES[label]]
        system = LINES.get(label + "-system")
        if system:
            checks.append(system)
        for python in checks:
            session.run("python", "tools/wheel_check.py", "--python", python,
                        os.path.join("dist", name))
    session.log("dist/ holds: " + ", ".join(sorted(os.listdir("dist"))))
