"""The package module `celltext`: the entry point, the package body and the import-system
state it leaves behind.

Each case runs in its own interpreter, because the package body runs once per process.
The subprocess reports what it saw as one JSON line, so that the comparisons (and their
diffs) happen here.
"""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from support import FACTS_PRELUDE, MODULE_FLAGS, facts_of as run_facts

SO_PATH = importlib.util.find_spec("celltext").origin
SO_DIR = os.path.dirname(SO_PATH)
PACKAGE_FILE = SO_DIR + "/celltext/__init__.py"
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# What every subprocess starts with. Finding the module spec does not import the package.
PRELUDE = """\
import importlib.util, json, os, sys, types
SO = importlib.util.find_spec("celltext").origin
"""

# The attributes module creation gives a module and nothing else.
BARE = {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}


def facts_of(body, **kwargs):
    return run_facts(body, prelude=PRELUDE, **kwargs)


def test_package_attributes_after_import():
    facts = facts_of(
        """
        import builtins, pkgutil
        import celltext
        loader = sys.meta_path[2]
        cached = sys.path_importer_cache.get(celltext.__path__[0])
        emit(
            keys=list(vars(celltext)),
            name=celltext.__name__,
            package=celltext.__package__,
            doc=celltext.__doc__,
            cached=celltext.__cached__,
            file=celltext.__file__,
            path=celltext.__path__,
            builtins_is_builtins_dict=celltext.__builtins__ is vars(builtins),
            loader_is_meta_path_entry=celltext.__loader__ is loader,
            loader_repr=repr(loader),
            finders_on_meta_path=sum(f is loader for f in sys.meta_path),
            cache_type_is_loader=type(cached) is loader,
            cache_repr=repr(cached),
            listed=cached.iter_modules(""),
            listed_with_prefix=cached.iter_modules("celltext."),
            pkgutil=[
                [info.name, info.ispkg, info.module_finder is cached]
                for info in pkgutil.iter_modules(celltext.__path__)
            ],
        )
        """
    )
    # Attributes written by the body come after the ones module creation made.
    assert facts.pop("keys") == [
        "__name__", "__doc__", "__package__", "__loader__", "__spec__",
        "__builtins__", "__file__", "__path__", "__cached__",
    ]
    assert facts == {
        "name": "celltext",
        "package": "celltext",
        "doc": None,
        "cached": None,
        # The interpreter's extension loader overwrites __file__ after the entry point.
        "file": SO_PATH,
        "path": [SO_DIR + "/celltext", "/notexist"],
        "builtins_is_builtins_dict": True,
        "loader_is_meta_path_entry": True,
        "loader_repr": "<class 'embedded_module_loader'>",
        "finders_on_meta_path": 1,
        "cache_type_is_loader": True,
        "cache_repr": "<embedded_module_loader for 'celltext'>",
        "listed": [["send_sms", False]],
        "listed_with_prefix": [["celltext.send_sms", False]],
        "pkgutil": [["send_sms", False, True]],
    }


@pytest.mark.parametrize(
    "value, second",
    [
        (None, "/notexist"),
        ("/srv/celltext-extra", "/srv/celltext-extra"),
        ("relative dir/ü", "relative dir/ü"),
        ("", ""),
    ],
    ids=["unset", "absolute", "relative-non-ascii", "empty"],
)
def test_second_search_directory_comes_from_the_environment(value, second):
    facts = facts_of(
        """
        import celltext
        emit(path=celltext.__path__,
             cache_keys=[k for k, v in sys.path_importer_cache.items()
                         if type(v) is sys.meta_path[2]])
        """,
        env={"CELLTEXT_SEARCH_PATH": value, "PYTHONIOENCODING": "utf-8"},
    )
    assert facts == {"path": [SO_DIR + "/celltext", second], "cache_keys": [SO_DIR + "/celltext"]}


def test_values_the_body_writes():
    """The interpreter replaces __file__ and __spec__ after the entry point returns, so
    the body's own values are read from a module made by _imp.create_dynamic, and from
    inside the body while it builds __path__."""
    facts = facts_of(
        """
        import _imp, importlib._bootstrap as bootstrap, posixpath
        seen = {}

        real_spec_from_module = bootstrap._spec_from_module
        def spec_from_module(module, *args, **kwargs):
            seen["keys_at_spec"] = sorted(vars(module))
            return real_spec_from_module(module, *args, **kwargs)
        bootstrap._spec_from_module = spec_from_module

        real_dirname = posixpath.dirname
        def dirname(path):
            frame = sys._getframe(1)
            module = sys.modules["celltext"]
            seen.update(
                dirname_argument=path,
                file_while_building=module.__file__,
                frame=[frame.f_code.co_name, frame.f_code.co_filename, frame.f_lineno,
                       frame.f_code.co_firstlineno, frame.f_code.co_argcount,
                       frame.f_code.co_nlocals, frame.f_code.co_flags],
                frame_globals_are_module_dict=frame.f_globals is vars(module),
            )
            return real_dirname(path)
        posixpath.dirname = dirname

        spec = importlib.util.spec_from_file_location("celltext", SO)
        module = _imp.create_dynamic(spec)
        posixpath.dirname = real_dirname
        bootstrap._spec_from_module = real_spec_from_module

        own = module.__spec__
        loader = sys.meta_path[2]
        emit(
            seen=seen,
            in_sys_modules=sys.modules["celltext"] is module,
            keys=list(vars(module)),
            file_after_load=module.__file__,
            package=module.__package__,
            doc=module.__doc__,
            cached=module.__cached__,
            loader_is_type=module.__loader__ is loader and type(loader) is type,
            builtins_present="__builtins__" in vars(module),
            spec_is_not_the_callers=own is not spec,
            spec_name=own.name,
            spec_loader_is_type=own.loader is loader,
            origin=own.origin,
            has_location=own.has_location,
            search_locations_is_path=own.submodule_search_locations is module.__path__,
            initializing=own._initializing,
            parent=own.parent,
            path=module.__path__,
        )
        """
    )
    seen = facts.pop("seen")
    assert seen == {
        "keys_at_spec": ["__builtins__", "__doc__", "__loader__", "__name__", "__package__", "__spec__"],
        "dirname_argument": PACKAGE_FILE,
        "file_while_building": PACKAGE_FILE,
        "frame": ["<module celltext>", PACKAGE_FILE, 1, 1, 0, 0, MODULE_FLAGS],
        "frame_globals_are_module_dict": True,
    }
    assert facts == {
        "in_sys_modules": True,
        "keys": [
            "__name__", "__doc__", "__package__", "__loader__", "__spec__",
            "__builtins__", "__file__", "__path__", "__cached__",
        ],
        # _imp.create_dynamic, too, writes the extension file's path over __file__.
        "file_after_load": SO_PATH,
        "package": "celltext",
        "doc": None,
        "cached": None,
        "loader_is_type": True,
        "builtins_present": True,
        "spec_is_not_the_callers": True,
        "spec_name": "celltext",
        "spec_loader_is_type": True,
        "origin": PACKAGE_FILE,
        "has_location": True,
        "search_locations_is_path": True,
        "initializing": True,
        "parent": "celltext",
        "path": [SO_DIR + "/celltext", "/notexist"],
    }


def test_second_entry_point_call_gives_a_bare_module():
    facts = facts_of(
        """
        import ctypes
        import celltext as first
        loader = sys.meta_path[2]
        cached = sys.path_importer_cache[first.__path__[0]]
        init = ctypes.PyDLL(SO).PyInit_celltext
        init.restype = ctypes.py_object
        init.argtypes = []
        second = init()
        second_in_sys_modules = sys.modules["celltext"] is second
        third = init()
        emit(
            distinct=len({id(first), id(second), id(third)}) == 3,
            second_in_sys_modules=second_in_sys_modules,
            third_in_sys_modules=sys.modules["celltext"] is third,
            second=dict((k, repr(v)) for k, v in vars(second).items()),
            first_untouched=first.__path__ == [os.path.dirname(SO) + "/celltext", "/notexist"],
            finders_on_meta_path=sum(f is loader for f in sys.meta_path),
            cache_untouched=sys.path_importer_cache[first.__path__[0]] is cached,
        )
        """
    )
    assert facts == {
        "distinct": True,
        "second_in_sys_modules": True,
        "third_in_sys_modules": True,
        "second": {
            "__name__": "'celltext'", "__doc__": "None", "__package__": "None",
            "__loader__": "None", "__spec__": "None",
        },
        "first_untouched": True,
        "finders_on_meta_path": 1,
        "cache_untouched": True,
    }


@pytest.mark.parametrize("method", ["exec_module", "load_module"])
def test_package_row_after_the_body_has_run(method):
    facts = facts_of(
        """
        import celltext as first
        loader = sys.meta_path[2]
        if METHOD == "exec_module":
            given = types.ModuleType("celltext")
            result = loader.exec_module(given)
            same_as_given = result is given
        else:
            result = loader.load_module("celltext")
            same_as_given = None
        emit(
            same_as_given=same_as_given,
            new_object=result is not first,
            in_sys_modules=sys.modules["celltext"] is result,
            keys=sorted(vars(result)),
            first_path=first.__path__[0],
        )
        """.replace("METHOD", repr(method))
    )
    assert facts == {
        "same_as_given": True if method == "exec_module" else None,
        "new_object": True,
        "in_sys_modules": True,
        "keys": sorted(BARE),
        "first_path": SO_DIR + "/celltext",
    }


@pytest.fixture(params=["plain", "wört dir", "raw-\udcff"])
def outer_package(tmp_path, request):
    """A copy of the extension file inside a package folder `outer`, in a folder whose
    name may need decoding (the last one is not valid UTF-8 on disk)."""
    root = tmp_path / request.param
    root.mkdir()
    outer = root / "outer"
    outer.mkdir()
    (outer / "__init__.py").write_text("")
    shutil.copy(SO_PATH, str(outer / os.path.basename(SO_PATH)))
    if not interpreter_loads_extensions_from(outer):
        pytest.skip("this interpreter cannot load any extension file from a folder whose "
                    "name has no UTF-8 form (checked with one of its own)")
    return root


def interpreter_loads_extensions_from(folder):
    """Whether the interpreter itself imports an extension module of its standard library
    copied into `folder` (from 3.12 it fails to encode such a path)."""
    # The first that is a file of its own: a distribution's build may have others built in.
    name, own = next((name, spec.origin) for name, spec in (
        (name, importlib.util.find_spec(name)) for name in ("_json", "_struct", "_ctypes"))
        if spec.origin and os.path.isfile(spec.origin))
    copy = str(folder / os.path.basename(own))
    shutil.copy(own, copy)
    try:
        check = subprocess.run(
            [sys.executable, "-c",
             "import importlib.util, sys\n"
             "spec = importlib.util.spec_from_file_location(sys.argv[2], sys.argv[1])\n"
             "importlib.util.module_from_spec(spec)\n", copy, name],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        return check.returncode == 0
    finally:
        os.remove(copy)


def test_import_under_an_outer_package(outer_package):
    copy_dir = str(outer_package / "outer")
    facts = facts_of(
        """
        import ctypes, posixpath
        sys.path.insert(0, sys.argv[1])
        seen = {}
        real_dirname = posixpath.dirname
        def dirname(path):
            frame = sys._getframe(1)
            seen.update(argument=path, frame=[frame.f_code.co_name, frame.f_code.co_filename])
            return real_dirname(path)
        posixpath.dirname = dirname
        import outer.celltext as package
        posixpath.dirname = real_dirname

        loader = sys.meta_path[2]
        cached = sys.path_importer_cache[package.__path__[0]]
        spec = loader.find_spec("outer.celltext.send_sms")
        package_spec = loader.find_spec("outer.celltext")
        facts = dict(
            seen=seen,
            name=package.__name__,
            package=package.__package__,
            path=package.__path__,
            plain_name_imported="celltext" in sys.modules,
            loader_is_type=package.__loader__ is loader,
            submodule_spec=[spec.name, spec.loader is loader, spec.submodule_search_locations],
            package_spec=[package_spec.name, package_spec.submodule_search_locations],
            old_names=[loader.find_spec("celltext.send_sms"), loader.find_spec("celltext"),
                       loader.find_module("celltext.send_sms"), loader.is_package("celltext")],
            is_package=[loader.is_package("outer.celltext"),
                        loader.is_package("outer.celltext.send_sms")],
            cache_repr=repr(cached),
            listed=cached.iter_modules(""),
            listed_with_prefix=cached.iter_modules("outer.celltext."),
        )
        import outer.celltext.send_sms
        facts["submodule"] = [outer.celltext.send_sms.__name__,
                              sys.modules["outer.celltext.send_sms"] is outer.celltext.send_sms,
                              outer.celltext.send_sms.__loader__ is loader]
        # A later call of the entry point keeps the full name it was last loaded under.
        init = ctypes.PyDLL(package.__spec__.origin).PyInit_celltext
        init.restype = ctypes.py_object
        init.argtypes = []
        again = init()
        facts["again"] = [again.__name__, sys.modules["outer.celltext"] is again,
                          "celltext" in sys.modules]
        emit(**facts)
        """,
        args=(str(outer_package),),
    )
    assert facts == {
        "seen": {"argument": copy_dir + "/celltext/__init__.py",
                 "frame": ["<module celltext>", copy_dir + "/celltext/__init__.py"]},
        "name": "outer.celltext",
        "package": "outer.celltext",
        "path": [copy_dir + "/celltext", "/notexist"],
        "plain_name_imported": False,
        "loader_is_type": True,
        "submodule_spec": ["outer.celltext.send_sms", True, None],
        "package_spec": ["outer.celltext", []],
        "old_names": [None, None, None, None],
        "is_package": [True, False],
        "cache_repr": "<embedded_module_loader for 'outer.celltext'>",
        "listed": [["send_sms", False]],
        "listed_with_prefix": [["outer.celltext.send_sms", False]],
        "submodule": ["outer.celltext.send_sms", True, True],
        "again": ["outer.celltext", True, False],
    }


def nested_package(root, components):
    """Package folders root/c1/c2/... each with an __init__.py, the extension file in
    the last one; returns the dotted name of that last package."""
    folder = root
    for component in components:
        folder = folder / component
        folder.mkdir()
        (folder / "__init__.py").write_text("")
    shutil.copy(SO_PATH, str(folder / os.path.basename(SO_PATH)))
    return ".".join(components)


@pytest.mark.parametrize("longest", [2047, 2048])
def test_length_of_re_rooted_names(tmp_path, longest):
    # The longest re-rooted name is the outer prefix plus "celltext.send_sms". Folder
    # names stay under the file system's 255-byte limit.
    prefix_length = longest - len("celltext.send_sms")  # with the trailing dot
    components = ["p%d" % k + "x" * (200 - len("p%d" % k)) for k in range(10)]
    components[-1] += "y" * (prefix_length - len(".".join(components)) - 1)
    outer = nested_package(tmp_path, components)
    full_name = outer + ".celltext.send_sms"
    assert len(full_name.encode()) == longest
    facts = facts_of(
        """
        import importlib
        sys.path.insert(0, sys.argv[1])
        try:
            package = importlib.import_module(sys.argv[2] + ".celltext")
        except ImportError as error:
            emit(error=str(error), registered=any(
                getattr(f, "__name__", "") == "embedded_module_loader" for f in sys.meta_path))
        else:
            loader = sys.meta_path[2]
            name = sys.argv[2] + ".celltext.send_sms"
            emit(found=loader.find_spec(name).name == name,
                 imported=importlib.import_module(name).__name__ == name)
        """,
        args=(str(tmp_path), outer),
    )
    if longest <= 2047:
        assert facts == {"found": True, "imported": True}
    else:
        assert not facts["registered"]
        assert "longer than 2047 bytes" in facts["error"]
        assert "celltext.send_sms" in facts["error"]


# How the import of the package is made to fail while __path__ is built, which
# exception that gives, and the name of the Python function that raised it (None when
# the interpreter raised it in C).
BUILD_FAILURES = [
    pytest.param(
        """
        class Environment:
            def get(self, *args):
                raise Boom("environ")
        real_environ = os.environ
        os.environ = Environment()
        def restore():
            os.environ = real_environ
        """,
        "Boom", "get", id="environ-get-raises",
    ),
    pytest.param(
        """
        import posixpath
        real_dirname = posixpath.dirname
        def dirname(path):
            raise Boom("dirname")
        posixpath.dirname = dirname
        def restore():
            posixpath.dirname = real_dirname
        """,
        "Boom", "dirname", id="dirname-raises",
    ),
    pytest.param(
        """
        real_os = sys.modules["os"]
        sys.modules["os"] = None
        def restore():
            sys.modules["os"] = real_os
        """,
        "ModuleNotFoundError", None, id="os-not-importable",
    ),
]


@pytest.mark.parametrize("setup, error, raiser", BUILD_FAILURES)
def test_failure_while_the_search_path_is_built(setup, error, raiser):
    facts = facts_of(
        textwrap.dedent(
            """
            import traceback
            class Boom(Exception):
                pass
            """
        )
        + textwrap.dedent(setup)
        + textwrap.dedent(
            """
            try:
                import celltext
            except Exception as exception:
                caught = exception
            restore()
            entries = traceback.extract_tb(caught.__traceback__)
            frames = []
            tb = caught.__traceback__
            while tb is not None:
                frames.append(tb.tb_frame)
                tb = tb.tb_next
            package_frames = [f for f in frames if f.f_code.co_name == "<module celltext>"]
            module = sys.modules.get("celltext")
            from_sys_modules = module is not None
            if module is None and package_frames:
                module = types.SimpleNamespace(**package_frames[0].f_globals)
            loader = sys.meta_path[2]
            spec = getattr(module, "__spec__", None)
            emit(
                error=type(caught).__name__,
                entries=[[e.name, e.filename, e.lineno] for e in entries],
                from_sys_modules=from_sys_modules,
                file=getattr(module, "__file__", None),
                loader_is_type=getattr(module, "__loader__", None) is loader,
                spec=[spec.name, spec.loader is loader, spec._initializing, spec.origin],
                has_path=hasattr(module, "__path__"),
                has_cached=hasattr(module, "__cached__"),
                cache_has_entry=any(type(v) is loader
                                    for v in sys.path_importer_cache.values()),
            )
            """
        )
    )
    entries = facts.pop("entries")
    package_entries = [e for e in entries if e[0] == "<module celltext>"]
    assert package_entries == [["<module celltext>", PACKAGE_FILE, 1]]
    # The package entry comes right after the importer's and before the raiser's.
    position = entries.index(package_entries[0])
    assert entries[position - 1][0] == "<module>"
    assert [e[0] for e in entries[position + 1:]] == ([raiser] if raiser else [])
    assert facts == {
        "error": error,
        "from_sys_modules": True,
        "file": PACKAGE_FILE,
        "loader_is_type": True,
        "spec": ["celltext", True, True, None],
        "has_path": False,
        "has_cached": False,
        "cache_has_entry": False,
    }


def test_failure_while_the_spec_is_made():
    # The package frame is not entered yet, so the traceback carries no entry for it.
    facts = facts_of(
        """
        import importlib._bootstrap as bootstrap, traceback
        class Boom(Exception):
            pass
        def spec_from_module(module, *args, **kwargs):
            raise Boom("spec")
        real = bootstrap._spec_from_module
        bootstrap._spec_from_module = spec_from_module
        try:
            import celltext
        except Boom as exception:
            caught = exception
        bootstrap._spec_from_module = real
        module = sys.modules["celltext"]
        emit(
            names=[e.name for e in traceback.extract_tb(caught.__traceback__)],
            keys=sorted(vars(module)),
            spec=module.__spec__,
            loader_is_type=module.__loader__ is sys.meta_path[2],
        )
        """
    )
    assert facts == {
        "names": ["<module>", "spec_from_module"],
        "keys": sorted(BARE | {"__builtins__"}),
        "spec": None,
        "loader_is_type": True,
    }


def test_missing_path_importer_cache():
    # The path finder needs the cache as well, so the module is made from a spec found
    # beforehand.
    facts = facts_of(
        """
        import traceback
        spec = importlib.util.find_spec("celltext")
        del sys.path_importer_cache
        try:
            importlib.util.module_from_spec(spec)
        except Exception as exception:
            caught = exception
        module = sys.modules["celltext"]
        emit(
            error=type(caught).__name__,
            message=str(caught),
            # Read from the traceback itself: extract_tb loads source lines, which from
            # 3.13 imports tokenize, and no import works without the cache.
            entries=[[frame.f_code.co_name, frame.f_code.co_filename, line]
                     for frame, line in traceback.walk_tb(caught.__traceback__)
                     if frame.f_code.co_name == "<module celltext>"],
            has_path=hasattr(module, "__path__"),
            has_cached=hasattr(module, "__cached__"),
        )
        """
    )
    assert facts.pop("error") == "ImportError"
    assert "path_importer_cache" in facts.pop("message")
    assert facts == {
        "entries": [["<module celltext>", PACKAGE_FILE, 1]],
        "has_path": True,
        "has_cached": False,
    }


def test_finder_goes_to_the_end_of_a_short_meta_path():
    facts = facts_of(
        """
        spec = importlib.util.find_spec("celltext")
        # Whatever comes first (a finder that site put there, or the interpreter's own)
        # stays first.
        del sys.meta_path[1:]
        first = sys.meta_path[0]
        module = importlib.util.module_from_spec(spec)
        emit(
            length=len(sys.meta_path),
            first_kept=sys.meta_path[0] is first,
            last=[sys.meta_path[-1] is module.__loader__, sys.meta_path[-1].__name__],
        )
        """
    )
    assert facts == {
        "length": 2, "first_kept": True, "last": [True, "embedded_module_loader"],
    }


def test_extension_file_exports_only_the_entry_point():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", SO_PATH],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, check=True,
    ).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_celltext"]


# --- the import bootstrap, and other threads' first imports ------------------------------

def run_without_site(code, **kwargs):
    """Runs `code` in a fresh interpreter started with -S (no site module, whose .pth
    files may import anything), with the extension and its dependencies on the path.
    Returns the JSON value of its last output line."""
    import sysconfig

    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [SO_DIR, sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]]))
    environment.pop("CELLTEXT_SEARCH_PATH", None)
    result = subprocess.run(
        [sys.executable, "-S", "-c", FACTS_PRELUDE + textwrap.dedent(code)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
        env=environment, timeout=120, **kwargs)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def test_import_imports_no_importlib():
    # A plain start-up leaves the package `importlib` unimported on every supported
    # version; importing celltext must leave it so too.
    facts = run_without_site(
        """
        import sys
        plain = sorted(name for name in sys.modules if "importlib" in name)
        import celltext
        after = sorted(name for name in sys.modules if "importlib" in name)
        emit(plain=plain, after=after, plain_has_package="importlib" in plain)
        """
    )
    assert facts["plain_has_package"] is False
    assert facts["after"] == facts["plain"]


# The first `import importlib` of the process, in a thread, racing the package's import in
# the main thread with the switch interval at its smallest.
RACING_FIRST_IMPORTLIB = """
import sys, threading
emit_later = {"importlib_at_start": "importlib" in sys.modules}
sys.setswitchinterval(1e-6)
together = threading.Barrier(2)
def first_importlib():
    try:
        together.wait()
        import importlib
        importlib.import_module("json")
        emit_later["thread"] = "ok"
    except BaseException as error:
        emit_later["thread"] = repr(error)
thread = threading.Thread(target=first_importlib)
thread.start()
together.wait()
import celltext.send_sms
thread.join()
import importlib
try:
    importlib.import_module("csv")  # not imported by anything so far
    emit_later["import_module"] = "ok"
except BaseException as error:
    emit_later["import_module"] = repr(error)
emit_later["one_bootstrap"] = importlib._bootstrap is sys.modules["_frozen_importlib"]
emit(**emit_later)
"""


def test_first_import_of_importlib_in_another_thread():
    # A second copy of the bootstrap, loaded from source by a half-made `importlib`,
    # broke every later importlib.import_module of the process (NameError). It showed
    # within a dozen fresh starts; each start is one chance.
    expected = {"importlib_at_start": False, "thread": "ok", "import_module": "ok",
                "one_bootstrap": True}
    for start in range(30):
        facts = run_without_site(RACING_FIRST_IMPORTLIB)
        assert facts == expected, "fresh start %d" % start


# --- other interpreters ----------------------------------------------------------------

OURS = "celltext supports only the main interpreter, not a sub-interpreter"
# What 3.12 and later say themselves when an isolated interpreter (own GIL) asks for a
# single-phase extension that the main interpreter has loaded.
ISOLATED = "module celltext does not support loading in subinterpreters"
COPIED = "copied"  # the interpreter handed over a copy of the package's attributes

# Run in the other interpreter: each way in, twice, so that every request is seen to get
# the same answer. It writes its outcomes into the file named by OUTCOMES.
IN_OTHER_INTERPRETER = """
import json, sys, types
outcomes = []
def attempt(what, action):
    try:
        action()
        outcomes.append([what, COPIED if what == "import celltext" else "ok"])
    except BaseException as error:
        outcomes.append([what, type(error).__name__, str(error)])
for _ in range(2):
    attempt("import celltext", lambda: __import__("celltext"))
    attempt("import celltext.send_sms", lambda: __import__("celltext.send_sms"))
    package = sys.modules.get("celltext")
    if package is not None:
        # The copied loader is this extension's type: its methods refuse.
        loader = package.__loader__
        for name, argument in [
                ("find_spec", "celltext.send_sms"), ("find_module", "celltext.send_sms"),
                ("load_module", "celltext.send_sms"), ("is_package", "celltext"),
                ("create_module", types.SimpleNamespace(name="celltext.send_sms")),
                ("exec_module", types.ModuleType("celltext.send_sms")),
                ("module_repr", package), ("get_data", "/dev/null")]:
            attempt(name, lambda: getattr(loader, name)(argument))
with open(OUTCOMES, "a") as file:
    file.write(json.dumps(outcomes) + "\\n")
"""

# Runs IN_OTHER_INTERPRETER in a new interpreter of the given kind and destroys it.
RUN_IN_OTHER_INTERPRETER = """
def in_other_interpreter(kind, outcomes):
    code = "OUTCOMES = %r\\nCOPIED = %r\\n" % (outcomes, COPIED) + IN_OTHER_INTERPRETER
    if sys.version_info < (3, 12):
        import _testcapi
        assert kind == "legacy"
        assert _testcapi.run_in_subinterp(code) == 0
    elif sys.version_info < (3, 13):
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create(isolated=kind == "isolated")
        try:
            interpreters.run_string(interpreter, code)
        finally:
            interpreters.destroy(interpreter)
    else:
        import _interpreters as interpreters
        interpreter = interpreters.create(kind)
        try:
            assert interpreters.exec(interpreter, code) is None
        finally:
            interpreters.destroy(interpreter)

def send_in_main():
    import celltext.send_sms as sms, fakes
    driver = fakes.FakeDriver()
    sms.GsmModem = driver.GsmModem
    sms.serial_ports = driver.serial_ports(["/dev/fake0"])
    return [sms.send_sms("+15550100", "hi"), driver.steps("sendSms", "close")]
"""


def refused_everywhere(import_celltext):
    """What the other interpreter sees in each round, given the outcome of its
    `import celltext`: a package copy whose submodule cannot be found and whose loader
    refuses, or the import's ImportError."""
    if import_celltext != COPIED:
        return [["import celltext", "ImportError", import_celltext],
                ["import celltext.send_sms", "ImportError", import_celltext]]
    methods = ["find_spec", "find_module", "load_module", "is_package", "create_module",
               "exec_module", "module_repr", "get_data"]
    return ([["import celltext", COPIED],
             ["import celltext.send_sms", "ModuleNotFoundError",
              "No module named 'celltext.send_sms'"]]
            + [[name, "ImportError", OURS] for name in methods])


LEGACY_ONLY = sys.version_info < (3, 12)


@pytest.mark.parametrize("first, kind, import_celltext", [
    # A legacy interpreter that asks first is refused by the entry point; 3.13 runs a
    # single-phase module's initialisation in the main interpreter and hands the asking
    # one a copy, as it does when the main interpreter came first.
    pytest.param("other", "legacy", COPIED if sys.version_info >= (3, 13) else OURS,
                 id="legacy first"),
    pytest.param("main", "legacy", COPIED, id="main before legacy"),
    pytest.param("other", "isolated", OURS if sys.version_info < (3, 13) else ISOLATED,
                 id="isolated first",
                 marks=pytest.mark.skipif(LEGACY_ONLY, reason="no isolated interpreters")),
    pytest.param("main", "isolated", ISOLATED, id="main before isolated",
                 marks=pytest.mark.skipif(LEGACY_ONLY, reason="no isolated interpreters")),
])
def test_other_interpreters(tmp_path, first, kind, import_celltext):
    # The interpreter's own test and internal modules make the other interpreters.
    pytest.importorskip("_testcapi" if LEGACY_ONLY else "_xxsubinterpreters"
                        if sys.version_info < (3, 13) else "_interpreters")
    outcomes = str(tmp_path / "outcomes")
    facts = facts_of(
        "IN_OTHER_INTERPRETER = %r\nCOPIED = %r\n" % (IN_OTHER_INTERPRETER, COPIED)
        + RUN_IN_OTHER_INTERPRETER
        + textwrap.dedent("""
        sent = []
        if FIRST == "main":
            sent.append(send_in_main())
        in_other_interpreter(KIND, OUTCOMES)
        sent.append(send_in_main())
        in_other_interpreter(KIND, OUTCOMES)
        sent.append(send_in_main())
        with open(OUTCOMES) as file:
            seen = [json.loads(line) for line in file]
        emit(seen=seen, sent=sent)
        """).replace("FIRST", repr(first)).replace("KIND", repr(kind))
        .replace("OUTCOMES", repr(outcomes)),
    )
    rounds = refused_everywhere(import_celltext)
    # The second interpreter asks after the main one has imported, whichever came first.
    later = refused_everywhere(COPIED if kind == "legacy" else ISOLATED)
    assert facts["seen"] == [rounds * 2, later * 2]
    sent_once = [0, [["/dev/fake0", "sendSms"], ["/dev/fake0", "close"]]]
    assert facts["sent"] == [sent_once] * (3 if first == "main" else 2)


def test_explicit_lazy_imports():
    # From 3.15 `lazy import` (PEP 810) binds a proxy and imports on first use: the
    # package and its submodule load then, through the extension's own finder, and send.
    try:
        compile("lazy import celltext.send_sms", "<lazy>", "exec")
    except SyntaxError:
        pytest.skip("this interpreter has no explicit lazy imports")
    facts = facts_of("""
        import sys
        lazy import celltext.send_sms
        lazy from celltext.send_sms import send_sms
        loaded_before_use = "celltext" in sys.modules or "celltext.send_sms" in sys.modules
        import fakes
        driver = fakes.FakeDriver()
        celltext.send_sms.GsmModem = driver.GsmModem
        celltext.send_sms.serial_ports = driver.serial_ports(["/dev/fake0"])
        sent = send_sms("+15550100", "hi")
        emit(loaded_before_use=loaded_before_use, sent=sent,
             same=send_sms is sys.modules["celltext.send_sms"].send_sms,
             steps=driver.steps("sendSms", "close"))
        """)
    assert facts == {"loaded_before_use": False, "sent": 0, "same": True,
                     "steps": [["/dev/fake0", "sendSms"], ["/dev/fake0", "close"]]}


def test_interpreter_pool_workers_are_refused():
    # From 3.14 concurrent.interpreters and InterpreterPoolExecutor make isolated
    # interpreters from Python: each worker that imports celltext gets the interpreter's
    # refusal, before or after the main interpreter imports it, and the main interpreter
    # still sends afterwards.
    pytest.importorskip("concurrent.interpreters")
    facts = facts_of(RUN_IN_OTHER_INTERPRETER + textwrap.dedent("""
        from concurrent import interpreters
        from concurrent.futures import InterpreterPoolExecutor

        def import_in_worker():
            try:
                import celltext.send_sms
            except ImportError as error:
                return [type(error).__name__, str(error)]
            return "imported"

        seen = []
        interpreter = interpreters.create()
        try:
            interpreter.exec("import celltext")
        except interpreters.ExecutionFailed as failed:
            seen.append([failed.excinfo.type.__name__, failed.excinfo.msg])
        interpreter.close()
        with InterpreterPoolExecutor(max_workers=2) as pool:
            seen += [pool.submit(import_in_worker).result() for _ in range(2)]
            sent = [send_in_main()]
            seen += [pool.submit(import_in_worker).result() for _ in range(2)]
        sent.append(send_in_main())
        emit(seen=seen, sent=sent)
        """))
    assert facts["seen"] == [["ImportError", ISOLATED]] * 5
    sent_once = [0, [["/dev/fake0", "sendSms"], ["/dev/fake0", "close"]]]
    assert facts["sent"] == [sent_once] * 2


@pytest.mark.parametrize("use, compiles", [
    pytest.param("owned_ref held = owned_ref::steal(PyList_New(0)); take(held); "
                 "take(held.borrowed());", True, id="of an owner"),
    pytest.param("take(owned_ref::steal(PyList_New(0)));", False, id="of a temporary"),
    pytest.param("borrowed_ref dangling = owned_ref::steal(PyList_New(0)).borrowed(); "
                 "take(dangling);", False, id="kept from a temporary"),
])
def test_borrowed_views_only_of_owners_that_outlive_them(tmp_path, use, compiles):
    # A borrowed view of a temporary would dangle once the temporary drops its reference;
    # the ownership rules make that a compile error.
    import sysconfig

    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "use.cpp"
    source.write_text(
        '#include "celltext/core/owned_ref.hpp"\n'
        "using namespace celltext;\n"
        "void take(borrowed_ref) noexcept;\n"
        "void use() noexcept { %s }\n" % use)
    result = subprocess.run(
        [compiler, "-std=c++17", "-fsyntax-only", "-I" + os.path.dirname(TESTS_DIR),
         "-I" + sysconfig.get_paths()["include"], str(source)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert (result.returncode == 0) == compiles, result.stdout
    if not compiles:
        assert "deleted" in result.stdout


def test_extension_file_needs_no_glibc_newer_than_the_wheel_baseline():
    # The wheels are tagged manylinux_2_17: a symbol that only a newer glibc has (dladdr is
    # versioned GLIBC_2.34 by a current glibc) would keep the file from loading on older
    # systems, and auditwheel from granting that tag.
    if os.environ.get("CELLTEXT_SANITIZED"):
        pytest.skip("the sanitizer build is no wheel and links its runtime")
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump is not installed")
    listing = subprocess.run(
        [objdump, "-T", SO_PATH],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, check=True,
    ).stdout
    needed = {}
    for line in listing.splitlines():
        match = re.search(r"\bGLIBC_(\d+)\.(\d+)(?:\.\d+)?\b", line)
        if match:
            needed[line.split()[-1]] = (int(match.group(1)), int(match.group(2)))
    assert needed, "no glibc symbol versions found in " + SO_PATH
    assert {name: version for name, version in needed.items() if version > (2, 17)} == {}
