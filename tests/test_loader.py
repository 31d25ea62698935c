"""The finder and loader type `embedded_module_loader` and its module registry.

Methods that change no state are called in this process; cases that load modules run
in an interpreter of their own, because module bodies run once per process.
"""
import builtins
import ctypes
import errno
import importlib
import importlib.machinery
import sys
import types
from unittest import mock

import pytest

from support import facts_of as run_facts


@pytest.fixture(scope="module")
def package():
    return importlib.import_module("celltext")


@pytest.fixture(scope="module")
def loader(package):
    return package.__loader__


@pytest.fixture(scope="module")
def instance(package):
    return sys.path_importer_cache[package.__path__[0]]


def facts_of(body, **kwargs):
    return run_facts(body, prelude="import json, sys, types\n", **kwargs)


# A name as the import system makes it from a file name with the byte 0xFF: it has no
# UTF-8 form, so it can never be one of ours.
NO_UTF8 = "\udcffafter"

BARE = {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}


def is_bare(module, name):
    return vars(module) == {
        "__name__": name, "__doc__": None, "__package__": None, "__loader__": None, "__spec__": None,
    }


# ---------------------------------------------------------------------------------------
# The type


def test_the_type(package, loader, instance):
    assert loader is sys.meta_path[2]
    assert type(loader) is type
    assert loader.__name__ == "embedded_module_loader"
    assert loader.__module__ == "builtins"  # the name has no module prefix
    assert repr(loader) == "<class 'embedded_module_loader'>"
    assert type(instance) is loader
    assert repr(instance) == "<embedded_module_loader for 'celltext'>"
    assert loader.__flags__ & (1 << 14)  # garbage-collector support
    with pytest.raises(TypeError, match="cannot create 'embedded_module_loader' instances"):
        loader()
    with pytest.raises(TypeError):
        object.__new__(loader)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("derived", (loader,), {})


# ---------------------------------------------------------------------------------------
# Finding


@pytest.mark.parametrize(
    "name, package_flag",
    [
        ("celltext", True),
        ("celltext.send_sms", False),
        ("os", None),
        ("send_sms", None),
        ("celltext.send_sms.deeper", None),
        ("celltext.", None),
        ("celltext.send_sm", None),
        ("", None),
        ("celltext\0.send_sms", None),
        (NO_UTF8, None),
        ("celltext.send_sms\udcff", None),
    ],
)
def test_find_spec_find_module_is_package(loader, name, package_flag):
    spec = loader.find_spec(name)
    if package_flag is None:
        assert spec is None
        assert loader.find_module(name) is None
        assert loader.is_package(name) is None
        return
    assert isinstance(spec, importlib.machinery.ModuleSpec)
    assert spec.name == name
    assert spec.loader is loader
    assert spec.origin is None
    assert spec.submodule_search_locations == ([] if package_flag else None)
    assert loader.find_module(name) is loader
    assert loader.is_package(name) is package_flag


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("celltext.send_sms", None, None), {}),
        (("celltext.send_sms", ["/x"], object()), {}),
        ((), {"fullname": "celltext.send_sms", "is_package": True, "path": ["/x"]}),
        (("celltext.send_sms",), {"path": None}),
    ],
    ids=["import-system-call", "any-values", "keywords", "path-only"],
)
def test_find_spec_ignores_optional_arguments(loader, args, kwargs):
    spec = loader.find_spec(*args, **kwargs)
    assert (spec.name, spec.loader, spec.submodule_search_locations) == (
        "celltext.send_sms", loader, None)


@pytest.mark.parametrize(
    "method, args",
    [
        ("find_spec", (1,)),
        ("find_spec", (b"celltext",)),
        ("find_spec", (NO_UTF8.encode("utf-8", "surrogateescape"),)),
        ("find_module", (None,)),
        ("is_package", (["celltext"],)),
        ("load_module", (1,)),
        ("exec_module", (types.SimpleNamespace(__name__=b"celltext.send_sms"),)),
    ],
)
def test_name_that_is_not_a_str(loader, method, args):
    before = dict(sys.modules)
    with pytest.raises(TypeError):
        getattr(loader, method)(*args)
    assert sys.modules == before


# ---------------------------------------------------------------------------------------
# Creating and executing


@pytest.mark.parametrize(
    "spec",
    [
        types.SimpleNamespace(name="celltext.send_sms"),
        importlib.machinery.ModuleSpec("some.other", None),
        types.SimpleNamespace(name="x"),
    ],
    ids=["registry-name", "module-spec", "any-name"],
)
def test_create_module(loader, spec):
    before = dict(sys.modules)
    module = loader.create_module(spec)
    assert type(module) is types.ModuleType
    assert is_bare(module, spec.name)
    assert sys.modules == before
    assert loader.create_module(spec=spec) is not module


def test_create_module_without_name(loader):
    with pytest.raises(AttributeError):
        loader.create_module(types.SimpleNamespace(origin="x"))


@pytest.mark.parametrize(
    "method, make_argument",
    [
        ("exec_module", lambda: types.ModuleType("not.registered")),
        ("exec_module", lambda: types.ModuleType("celltext.send_sms.x")),
        ("exec_module", lambda: types.SimpleNamespace(__name__="os")),
        ("load_module", lambda: "not.registered"),
        ("load_module", lambda: "os"),
        ("exec_module", lambda: types.ModuleType(NO_UTF8)),
        ("load_module", lambda: NO_UTF8),
    ],
)
def test_name_outside_the_registry_is_left_alone(loader, method, make_argument):
    before = dict(sys.modules)
    assert getattr(loader, method)(make_argument()) is None
    assert sys.modules == before


def test_module_named_without_utf8_form_imports_past_the_finder(tmp_path):
    # The finder stands before the path finder, so an error of ours would make such a
    # module unimportable for the whole process.
    directory = str(tmp_path)
    facts = facts_of(
        """
        import importlib, importlib.machinery, os
        directory = DIRECTORY
        with open(os.path.join(os.fsencode(directory), b"\\xffafter.py"), "wb") as f:
            f.write(b"VALUE = 7\\n")
        sys.path.insert(0, directory)
        import celltext
        name = os.fsdecode(b"\\xffafter")
        module = importlib.import_module(name)
        emit(
            name=ascii(name),
            value=module.VALUE,
            ours_first=sys.meta_path.index(celltext.__loader__)
            < sys.meta_path.index(importlib.machinery.PathFinder),
        )
        """.replace("DIRECTORY", repr(directory))
    )
    assert facts == {"name": ascii(NO_UTF8), "value": 7, "ours_first": True}


def test_name_without_utf8_form_keeps_a_memory_error():
    # Only the conversion's UnicodeEncodeError means "not ours"; with no memory left the
    # conversion fails with MemoryError instead, and that must reach the caller.
    _testcapi = pytest.importorskip("_testcapi")
    facts = facts_of(
        """
        import _testcapi, celltext
        loader = celltext.__loader__
        outcomes = {}
        for method in ("find_spec", "find_module", "is_package", "load_module"):
            call, name = getattr(loader, method), NAME
            try:
                _testcapi.set_nomemory(0)
                try:
                    call(name)
                finally:
                    _testcapi.remove_mem_hooks()
            except MemoryError:
                outcomes[method] = "MemoryError"
            else:
                outcomes[method] = "returned"
        emit(**outcomes)
        """.replace("NAME", repr(NO_UTF8))
    )
    assert facts == dict.fromkeys(
        ["find_spec", "find_module", "is_package", "load_module"], "MemoryError")


def test_exec_module_without_name(loader):
    with pytest.raises(AttributeError):
        loader.exec_module(types.SimpleNamespace())


def test_import_of_the_submodule():
    facts = facts_of(
        """
        import celltext.send_sms
        import celltext
        module = sys.modules["celltext.send_sms"]
        loader = sys.meta_path[2]
        emit(
            name=module.__name__,
            package=module.__package__,
            bound_on_package=celltext.send_sms is module,
            loader_is_type=module.__loader__ is loader,
            spec=[module.__spec__.name, module.__spec__.loader is loader,
                  module.__spec__._initializing],
        )
        """
    )
    assert facts == {
        "name": "celltext.send_sms",
        "package": "celltext",
        "bound_on_package": True,
        "loader_is_type": True,
        "spec": ["celltext.send_sms", True, False],
    }


def test_exec_module_of_the_submodule():
    facts = facts_of(
        """
        import importlib.machinery
        import celltext
        loader = sys.meta_path[2]
        module = types.ModuleType("celltext.send_sms")
        given_spec = importlib.machinery.ModuleSpec("celltext.send_sms", loader)
        given_spec._initializing = True
        module.__spec__ = given_spec
        result = loader.exec_module(module=module)
        emit(
            returned_given=result is module,
            in_sys_modules=sys.modules["celltext.send_sms"] is result,
            initializing=result.__spec__._initializing,
        )
        """
    )
    assert facts == {"returned_given": True, "in_sys_modules": True, "initializing": False}


def test_load_module_twice():
    facts = facts_of(
        """
        import celltext
        loader = sys.meta_path[2]
        assert "celltext.send_sms" not in sys.modules
        first = loader.load_module("celltext.send_sms")
        first_in_sys_modules = sys.modules["celltext.send_sms"] is first
        second = loader.load_module(fullname="celltext.send_sms", unused=None)
        emit(
            distinct=first is not second,
            names=[first.__name__, second.__name__],
            first_in_sys_modules=first_in_sys_modules,
            second_in_sys_modules=sys.modules["celltext.send_sms"] is second,
            second=dict((k, repr(v)) for k, v in vars(second).items()),
        )
        """
    )
    assert facts == {
        "distinct": True,
        "names": ["celltext.send_sms", "celltext.send_sms"],
        "first_in_sys_modules": True,
        "second_in_sys_modules": True,
        "second": {
            "__name__": "'celltext.send_sms'", "__doc__": "None", "__package__": "None",
            "__loader__": "None", "__spec__": "None",
        },
    }


@pytest.mark.parametrize("name", ["celltext", "celltext.send_sms"])
def test_module_gone_from_sys_modules_after_its_load(name):
    # Reading __spec__ is the last thing the load does with the module itself.
    facts = facts_of(
        """
        import celltext
        loader = sys.meta_path[2]
        class Vanishing(types.ModuleType):
            @property
            def __spec__(self):
                sys.modules.pop(self.__name__, None)
                return None
        try:
            loader.exec_module(Vanishing(NAME))
        except Exception as error:
            emit(error=type(error).__name__, message=str(error))
        """.replace("NAME", repr(name))
    )
    assert facts["error"] == "ImportError"
    assert name in facts["message"]


# ---------------------------------------------------------------------------------------
# Listing, data and repr


@pytest.mark.parametrize(
    "prefix, listed",
    [
        ("", [("send_sms", False)]),
        ("celltext.", [("celltext.send_sms", False)]),
        ("any/", [("any/send_sms", False)]),
        (None, [("send_sms", False)]),
        (0, [("send_sms", False)]),
    ],
)
def test_iter_modules(instance, prefix, listed):
    assert instance.iter_modules(prefix) == listed
    assert instance.iter_modules(package=prefix) == listed


@pytest.mark.parametrize("prefix", [1, b"celltext.", ["celltext."]])
def test_iter_modules_with_a_true_prefix_that_is_not_a_str(instance, prefix):
    with pytest.raises(TypeError):
        instance.iter_modules(prefix)


def test_get_data(loader, tmp_path):
    data = bytes(range(256)) * 3
    path = tmp_path / "data.bin"
    path.write_bytes(data)
    assert loader.get_data(str(path)) == data
    assert loader.get_data(filename=path) == data
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert loader.get_data(str(empty)) == b""


@pytest.mark.parametrize(
    "relative, error, code",
    [
        ("missing.bin", FileNotFoundError, errno.ENOENT),
        ("", IsADirectoryError, errno.EISDIR),
        ("missing/inner.bin", FileNotFoundError, errno.ENOENT),
    ],
)
def test_get_data_failures(loader, tmp_path, relative, error, code):
    path = str(tmp_path / relative) if relative else str(tmp_path)
    with pytest.raises(error) as caught:
        loader.get_data(path)
    assert caught.value.errno == code
    assert caught.value.filename == path


class FileWithoutClose:
    """A file object whose read() returns `read`, or raises it when it is an exception."""

    def __init__(self, read):
        self.read_outcome = read
        self.calls = []

    def read(self, *args):
        self.calls.append(("read",) + args)
        if isinstance(self.read_outcome, BaseException):
            raise self.read_outcome
        return self.read_outcome


class FakeFile(FileWithoutClose):
    """As FileWithoutClose, with a close() that raises `close` when it is given."""

    def __init__(self, read, close=None):
        super().__init__(read)
        self.close_outcome = close

    def close(self):
        self.calls.append(("close",))
        if self.close_outcome is not None:
            raise self.close_outcome


@pytest.fixture
def open_gives(monkeypatch):
    """Makes builtins.open return (or raise) the given object; returns the calls made."""
    calls = []

    def patch(outcome):
        def fake_open(*args, **kwargs):
            calls.append((args, kwargs))
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome(*args, **kwargs) if callable(outcome) else outcome

        monkeypatch.setattr(builtins, "open", fake_open)
        return calls

    return patch


READ_ERROR = ValueError("read failed")
CLOSE_ERROR = OSError(errno.EIO, "close failed")


@pytest.mark.parametrize(
    "file, calls",
    [
        (FakeFile(read=READ_ERROR), [("read",), ("close",)]),
        (FakeFile(read=READ_ERROR, close=CLOSE_ERROR), [("read",), ("close",)]),
        (FileWithoutClose(read=READ_ERROR), [("read",)]),
    ],
    ids=["close-works", "close-fails", "no-close"],
)
def test_get_data_a_failing_read_is_what_the_caller_sees(loader, open_gives, file, calls):
    opened = open_gives(file)
    with pytest.raises(ValueError) as caught:
        loader.get_data("some/file")
    assert caught.value is READ_ERROR
    assert opened == [(("some/file", "rb"), {})]
    assert file.calls == calls


@pytest.mark.parametrize(
    "file, outcome, calls",
    [
        (FakeFile(read=b"data"), b"data", [("read",), ("close",)]),
        (FileWithoutClose(read=b"data"), b"data", [("read",)]),
        # As `with open(...) as f: f.read()` would: the bytes are lost with the file.
        (FakeFile(read=b"data", close=CLOSE_ERROR), CLOSE_ERROR, [("read",), ("close",)]),
    ],
    ids=["closed", "no-close", "close-fails"],
)
def test_get_data_after_a_good_read(loader, open_gives, file, outcome, calls):
    open_gives(file)
    if isinstance(outcome, BaseException):
        with pytest.raises(type(outcome)) as caught:
            loader.get_data("some/file")
        assert caught.value is outcome
    else:
        assert loader.get_data("some/file") == outcome
    assert file.calls == calls


def test_get_data_keeps_the_exception_of_open(loader, open_gives):
    error = PermissionError(errno.EACCES, "open failed")
    opened = open_gives(error)
    with pytest.raises(PermissionError) as caught:
        loader.get_data(filename="some/file")
    assert caught.value is error
    assert opened == [(("some/file", "rb"), {})]


@pytest.mark.parametrize("read_data, error", [(b"", OSError(errno.EIO, "read failed")),
                                              (b"mocked", None)])
def test_get_data_through_mock_open(loader, read_data, error):
    opener = mock.mock_open(read_data=read_data)
    if error is not None:
        opener.return_value.read.side_effect = error
    with mock.patch("builtins.open", opener):
        if error is None:
            assert loader.get_data("some/file") == read_data
        else:
            with pytest.raises(OSError) as caught:
                loader.get_data("some/file")
            assert caught.value is error
    opener.assert_called_once_with("some/file", "rb")
    opener.return_value.read.assert_called_once_with()
    opener.return_value.close.assert_called_once_with()


def test_get_data_closes_a_real_file_at_once(loader, open_gives, tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"real")
    files = []
    real_open = open

    def open_and_keep(*args, **kwargs):
        files.append(real_open(*args, **kwargs))
        return files[-1]

    open_gives(open_and_keep)
    assert loader.get_data(str(path)) == b"real"
    assert [f.closed for f in files] == [True]


def c_api_error(function, argument):
    """The exception that a C API function of the interpreter raises for `argument`."""
    call = getattr(ctypes.pythonapi, function)
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object]
    with pytest.raises(Exception) as caught:
        call(argument)
    return type(caught.value), str(caught.value)


def with_file(name, file):
    module = types.ModuleType(name)
    module.__file__ = file
    return module


@pytest.mark.parametrize(
    "module, expected",
    [
        (with_file("some.module", "/a/b.py"), "<module 'some.module' from '/a/b.py'>"),
        (with_file("quoted", "it's.py"), "<module 'quoted' from \"it's.py\">"),
    ],
)
def test_module_repr(loader, module, expected):
    assert loader.module_repr(module) == expected
    assert loader.module_repr(module, None) == expected
    assert loader.module_repr(fullname=module, unused=1) == expected


def test_module_repr_of_the_package(loader, package):
    assert loader.module_repr(package) == "<module 'celltext' from %r>" % package.__file__


@pytest.mark.parametrize(
    "argument, failing_lookup",
    [
        (types.ModuleType("no_file"), "PyModule_GetFilenameObject"),
        (with_file("not_str", 3), "PyModule_GetFilenameObject"),
        ("celltext", "PyModule_GetNameObject"),
        (types.SimpleNamespace(__name__="x", __file__="y"), "PyModule_GetNameObject"),
    ],
    ids=["no-file", "file-not-str", "str", "not-a-module"],
)
def test_module_repr_failures(loader, argument, failing_lookup):
    error, message = c_api_error(failing_lookup, argument)
    with pytest.raises(error) as caught:
        loader.module_repr(argument)
    assert str(caught.value) == message


# ---------------------------------------------------------------------------------------
# Argument parsing


# Method, parse format, keywords, and whether it is called on an instance.
METHODS = [
    ("iter_modules", "O:iter_modules", ("package",), True),
    ("get_data", "O:get_data", ("filename",), False),
    ("find_module", "O|O:find_module", ("fullname", "unused"), False),
    ("load_module", "O|O:load_module", ("fullname", "unused"), False),
    ("is_package", "O:is_package", ("fullname",), False),
    ("module_repr", "O|O:module_repr", ("fullname", "unused"), False),
    ("find_spec", "O|OO:find_spec", ("fullname", "is_package", "path"), False),
    ("create_module", "O:create_module", ("spec",), False),
    ("exec_module", "O:exec_module", ("module",), False),
]


def bad_calls(keywords):
    """Argument lists that the parser must reject, for a method with these keywords."""
    first, optional = keywords[0], keywords[1:]
    value = "not.registered"
    calls = [
        ("none", (), {}),
        ("too-many", (value,) * (len(keywords) + 1), {}),
        ("unknown-keyword", (value,), {"bogus": 1}),
        ("unknown-keyword-only", (), {"bogus": 1}),
        ("given-twice", (value,), {first: value}),
    ]
    if optional:
        calls.append(("optional-only", (), {optional[0]: None}))
        calls.append(("optional-twice", (value, None), {optional[0]: None}))
    return calls


ARGUMENT_ERRORS = [
    pytest.param(method, parse_format, keywords, on_instance, args, kwargs,
                 id="%s-%s" % (method, shape))
    for method, parse_format, keywords, on_instance in METHODS
    for shape, args, kwargs in bad_calls(keywords)
]


def parser_error(parse_format, keywords, args, kwargs):
    """The message of the interpreter's own argument parser for this format and call."""
    keyword_list = (ctypes.c_char_p * (len(keywords) + 1))(*[k.encode() for k in keywords], None)
    slots = [ctypes.c_void_p() for _ in keywords]
    parse = ctypes.pythonapi.PyArg_ParseTupleAndKeywords
    parse.restype = ctypes.c_int
    with pytest.raises(TypeError) as caught:
        parse(ctypes.py_object(tuple(args)), ctypes.py_object(dict(kwargs)) if kwargs else None,
              parse_format.encode(), keyword_list, *[ctypes.byref(s) for s in slots])
    return str(caught.value)


@pytest.mark.parametrize("method, parse_format, keywords, on_instance, args, kwargs",
                         ARGUMENT_ERRORS)
def test_argument_errors(loader, instance, method, parse_format, keywords, on_instance, args,
                         kwargs):
    expected = parser_error(parse_format, keywords, args, kwargs)
    target = instance if on_instance else loader
    with pytest.raises(TypeError) as caught:
        getattr(target, method)(*args, **kwargs)
    assert str(caught.value) == expected


@pytest.mark.parametrize("method, parse_format, keywords, on_instance", METHODS)
def test_method_kinds(loader, method, parse_format, keywords, on_instance):
    assert isinstance(vars(loader)[method], staticmethod) is not on_instance
