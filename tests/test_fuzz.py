"""Bad input, generated: the finder's methods and the two functions of celltext.send_sms
called with arguments of every kind, through every way the interpreter has of calling.

Each call is measured against an oracle that the interpreter itself provides:

- `send_sms` and `serial_ports` bind their arguments as Python functions do, so a plain
  Python function with the same name and parameters (a twin) is called with the same
  arguments the same way. When the twin fails, the native function must fail with the
  same exception type and message; when the twin binds, the native body must run (its
  module globals are quick fakes here, so the outcome is known).
- The finder's methods parse their arguments with PyArg_ParseTupleAndKeywords, which
  `_testcapi.parse_tuple_and_keywords` runs with the same format and keyword list. When
  it fails, the method must fail with the same exception; when it succeeds, the method
  must answer as its contract says for the argument it got.

Whatever the input, the process survives and every failure is a Python exception.
Module bodies run once per process, so methods that load registry modules are fuzzed in
a fresh interpreter of their own. The ways to call and the values drawn are in
fuzzing.py, which that interpreter imports too.
"""
import ctypes
import os
import sys
import types

import pytest
from hypothesis import HealthCheck, currently_in_test_context, event, given, settings
from hypothesis import strategies as st

import celltext
import celltext.send_sms as sms
from fakes import Unreachable
from fuzzing import (HUGE, MANY, PARSE, PATHS, Adder, AlwaysEqual, EvilStr, NoBool, PlainSub,
                     call_shapes, call_vector, modules, names, path_values, values)
from support import ROOT, run_python

_testcapi = pytest.importorskip("_testcapi")

LOADER = celltext.__loader__
INSTANCE = sys.path_importer_cache[celltext.__path__[0]]
NATIVE = {"send_sms": sms.send_sms, "serial_ports": sms.serial_ports}
REGISTRY = {b"celltext": True, b"celltext.send_sms": False}  # full name -> is a package

FUZZ = settings(
    max_examples=300,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.function_scoped_fixture],
)

def note(kind, result):
    """Labels the example in the statistics (--hypothesis-show-statistics)."""
    if currently_in_test_context() is False:
        return
    if kind == "raised":
        event("%s raised %s" % (kind, type(result).__name__))
    else:
        event("%s %s" % (kind, type(result).__name__))


def outcome(thunk):
    try:
        return ("returned", thunk())
    except Exception as error:  # BaseException that is not an Exception must not arise
        return ("raised", error)


def assert_same_failure(actual, expected):
    assert actual[0] == "raised", "expected %r, got a result %r" % (expected, actual[1])
    assert type(actual[1]) is type(expected), (actual[1], expected)
    assert str(actual[1]) == str(expected)


# ---------------------------------------------------------------------------------------
# The two functions, against their Python twins


class twins:
    BOUND = object()

    @staticmethod
    def send_sms(phone_number, text):
        return twins.BOUND

    @staticmethod
    def serial_ports():
        return twins.BOUND


# From 3.10 the interpreter words argument errors with the function's qualified name, so
# the twins take the native functions' own.
for _twin in (twins.send_sms, twins.serial_ports):
    _twin.__qualname__ = NATIVE[_twin.__name__].__qualname__


@pytest.fixture(scope="module", autouse=True)
def quick_globals():
    """serial_ports finds no candidate and send_sms no port, so a call that binds returns
    at once; nothing reaches a device."""
    names = ("sys", "glob", "serial", "serial_ports", "GsmModem", "PIN")
    saved = {name: getattr(sms, name) for name in names}
    sms.sys = types.SimpleNamespace(platform="linux")
    sms.glob = types.SimpleNamespace(glob=lambda pattern: [])
    # No fuzzed call may reach these: one that got this far would be probing devices or
    # driving a modem.
    sms.serial = Unreachable("serial")
    sms.serial_ports = lambda: []
    sms.GsmModem = Unreachable("GsmModem")
    sms.PIN = None
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(sms, name, value)


def check_function_call(name, path, args, pairs):
    expected = outcome(lambda: path(getattr(twins, name), args, pairs))
    actual = outcome(lambda: path(NATIVE[name], args, pairs))
    note("twin " + expected[0], expected[1])
    if expected[0] == "raised":
        assert_same_failure(actual, expected[1])
    elif name == "serial_ports":
        assert actual == ("returned", [])
    else:
        assert actual[0] == "raised" and type(actual[1]) is Exception, actual
        assert actual[1].args == ("Gsm Device Not Found",)


@pytest.mark.parametrize("name", ["send_sms", "serial_ports"])
@FUZZ
@given(path=st.sampled_from(PATHS), data=st.data())
def test_functions_bind_arguments_as_python_functions_do(name, path, data, capsys):
    parameters = NATIVE[name].__code__.co_varnames[:NATIVE[name].__code__.co_argcount]
    args, pairs = data.draw(call_shapes(values, parameters), label="call")
    check_function_call(name, path, args, pairs)
    assert capsys.readouterr().out == ""
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "name, args, pairs, message",
    [
        # Whether the function's name leads this message depends on the interpreter and
        # the path (from 3.9 the dictionary paths check the keywords before the call): the
        # twin decides, this part is common to all.
        ("send_sms", (), [(1, 2)], "keywords must be strings"),
        ("send_sms", ("a",), [("text", 1), (None, 2)], "keywords must be strings"),
        ("serial_ports", (), [(b"x", 1)], "keywords must be strings"),
        ("send_sms", ("a",), [("te\0xt", 1)],
         "send_sms() got an unexpected keyword argument 'te\0xt'"),
        ("send_sms", ("a", "b"), [(PlainSub("text"), 1)],
         "send_sms() got multiple values for argument 'text'"),
        ("send_sms", ("a",), [(AlwaysEqual("zzz"), 1)],
         "send_sms() got multiple values for argument 'zzz'"),
        ("send_sms", (), [(EvilStr("text"), 1)], "compared 'text'"),
        ("serial_ports", MANY, [],
         "serial_ports() takes 0 positional arguments but 100003 were given"),
        ("send_sms", (HUGE,), [], "send_sms() missing 1 required positional argument: 'text'"),
        ("send_sms", (), [],
         "send_sms() missing 2 required positional arguments: 'phone_number' and 'text'"),
        ("serial_ports", (), [(HUGE, 1)],
         "serial_ports() got an unexpected keyword argument '%s'" % HUGE),
    ],
)
def test_chosen_bad_calls(path, name, args, pairs, message):
    """Cases the generator may take long to reach: the same failure as the twin's, whose
    message holds the one written out."""
    check_function_call(name, path, args, pairs)
    actual = outcome(lambda: path(NATIVE[name], args, pairs))
    assert actual[0] == "raised" and message in str(actual[1])


@pytest.mark.parametrize(
    "args, pairs",
    [(("a",), [("text", 1), ("text", 2)]), ((), [("phone_number", 1), ("text", 2), ("text", 3)])],
)
def test_repeated_keyword_names_through_vectorcall(args, pairs):
    """Only a raw vectorcall can name a parameter twice; the interpreter still decides."""
    check_function_call("send_sms", call_vector, args, pairs)
    actual = outcome(lambda: call_vector(NATIVE["send_sms"], args, pairs))
    assert str(actual[1]) == "send_sms() got multiple values for argument 'text'"


# ---------------------------------------------------------------------------------------
# The finder's methods, against the interpreter's argument parser and their contract


_AsUTF8AndSize = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
_AsUTF8AndSize.argtypes = (ctypes.py_object, ctypes.POINTER(ctypes.c_ssize_t))
_AsUTF8AndSize.restype = ctypes.c_void_p
_GetNameObject = ctypes.pythonapi.PyModule_GetNameObject
_GetNameObject.argtypes = (ctypes.py_object,)
_GetNameObject.restype = ctypes.py_object
_GetFilenameObject = ctypes.pythonapi.PyModule_GetFilenameObject
_GetFilenameObject.argtypes = (ctypes.py_object,)
_GetFilenameObject.restype = ctypes.py_object


def utf8(name):
    """The UTF-8 form the registry compares, or the conversion's own exception."""
    size = ctypes.c_ssize_t()
    address = _AsUTF8AndSize(name, ctypes.byref(size))
    return ctypes.string_at(address, size.value)


def registry_key(name):
    """What a name is looked up as: its UTF-8 form, or None (equal to no entry) for a str
    that has none; a name that is not a str raises the conversion's TypeError."""
    try:
        return utf8(name)
    except UnicodeEncodeError:
        if isinstance(name, str):
            return None
        raise


class Spec:
    def __init__(self, name, package):
        self.name, self.package = name, package


class Module:
    def __init__(self, name):
        self.name = name


class Skip(Exception):
    """The call would load a registry module into this process."""


def expect_find_spec(x):
    key = registry_key(x)
    return Spec(x, REGISTRY[key]) if key in REGISTRY else None


def expect_find_module(x):
    return LOADER if registry_key(x) in REGISTRY else None


def expect_is_package(x):
    return REGISTRY.get(registry_key(x))


def expect_load(name):
    if registry_key(name) in REGISTRY:
        raise Skip
    return None


def expect_exec_module(x):
    return expect_load(getattr(x, "__name__"))


def expect_create_module(x):
    return Module(getattr(x, "name"))


def expect_module_repr(x):
    name = utf8(_GetNameObject(x)).split(b"\0")[0].decode("utf-8")
    return "<module '%s' from %s>" % (name, repr(_GetFilenameObject(x)))


def expect_get_data(x):
    with open(x, "rb") as file:
        return file.read()


def expect_iter_modules(x):
    return [((x + "send_sms") if x else "send_sms", False)]


EXPECT = {
    "iter_modules": expect_iter_modules,
    "get_data": expect_get_data,
    "find_module": expect_find_module,
    "load_module": expect_load,
    "is_package": expect_is_package,
    "module_repr": expect_module_repr,
    "find_spec": expect_find_spec,
    "create_module": expect_create_module,
    "exec_module": expect_exec_module,
}


def assert_answer(actual, expected):
    assert actual[0] == "returned", "expected %r, got %r" % (expected, actual[1])
    value = actual[1]
    if isinstance(expected, Spec):
        assert value.name is expected.name
        assert value.loader is LOADER
        assert value.origin is None
        assert value.submodule_search_locations == ([] if expected.package else None)
    elif isinstance(expected, Module):
        assert type(value) is types.ModuleType
        assert value.__dict__["__name__"] is expected.name
        assert set(vars(value)) == {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}
    elif expected is None or isinstance(expected, bool) or expected is LOADER:
        assert value is expected
    else:
        assert type(value) is type(expected) and value == expected


def refused_before_the_call(method, path, args, pairs):
    """The interpreter's own refusal of the call's keywords, or None when they reach the
    method. From 3.9 the interpreter checks them itself where it turns a dictionary of
    keywords into a vectorcall (a method descriptor called with **, say); which paths do
    so is the interpreter's business. str.format takes its arguments as the finder's
    methods do and, with an empty template, ignores them: called in the same way, it
    fails only where the interpreter refuses first."""
    if isinstance(method, types.MethodDescriptorType):
        stand_in, args = str.format, ("",) + tuple(args[1:])
    else:
        stand_in = "".format
    try:
        path(stand_in, args, pairs)
    except TypeError as refusal:
        return refusal
    return None


def check_method_call(method, path, args, pairs):
    """Calls `method` of the finder through `path`; for iter_modules `method` is the
    owner's attribute, bound to the instance or taking it as the first argument."""
    name = getattr(method, "__name__")
    fmt, keywords = PARSE[name]
    unbound = name == "iter_modules" and getattr(method, "__self__", None) is None
    callee_args = args[1:] if unbound else args
    try:
        kwargs = dict(pairs)
    except LookupError:  # two keywords that an EvilStr makes incomparable: no call to make
        return
    # The methods get the keywords as one dict, whatever the path: no repeated names.
    pairs = list(kwargs.items())
    modules_before = dict(sys.modules)
    refusal = refused_before_the_call(method, path, args, pairs)
    try:
        if refusal is not None:
            raise refusal
        _testcapi.parse_tuple_and_keywords(tuple(callee_args), kwargs, fmt, keywords)
        first = callee_args[0] if callee_args else kwargs[keywords[0]]
        expected = ("returned", EXPECT[name](first))
    except Skip:
        return
    except Exception as error:
        expected = ("raised", error)
    actual = outcome(lambda: path(method, args, pairs))
    note("expected " + expected[0], expected[1])
    if expected[0] == "raised":
        assert_same_failure(actual, expected[1])
    else:
        assert_answer(actual, expected[1])
    assert sys.modules == modules_before
    assert sys.exc_info() == (None, None, None)


STATIC_METHODS = [name for name in PARSE if name != "iter_modules"]
named_modules = modules(names | st.none())
FIRST = {
    "find_module": names, "load_module": names, "is_package": names, "find_spec": names,
    "module_repr": named_modules,
    "create_module": st.builds(types.SimpleNamespace, name=values) | named_modules,
    "exec_module": named_modules | st.builds(types.SimpleNamespace, __name__=names),
}
OWNERS = st.sampled_from([LOADER, INSTANCE])


@pytest.mark.parametrize("name", [n for n in STATIC_METHODS if n != "get_data"])
@FUZZ
@given(owner=OWNERS, path=st.sampled_from(PATHS), data=st.data())
def test_finder_methods_parse_and_answer(name, owner, path, data):
    args, pairs = data.draw(call_shapes(values, PARSE[name][1], FIRST[name]), label="call")
    check_method_call(getattr(owner, name), path, args, pairs)


@FUZZ
@given(owner=OWNERS, path=st.sampled_from(PATHS),
       shape=call_shapes(path_values, ["filename"], names))
def test_get_data_reads_as_open_does(owner, path, shape, tmp_path_factory):
    args, pairs = shape
    # Relative names land in a directory of their own, holding one file.
    directory = tmp_path_factory.getbasetemp() / "get_data"
    directory.mkdir(exist_ok=True)
    (directory / "celltext").write_bytes(b"\0held\xff")
    saved = os.getcwd()
    os.chdir(str(directory))
    try:
        check_method_call(owner.get_data, path, args, pairs)
    finally:
        os.chdir(saved)


@pytest.mark.parametrize("bound", [True, False], ids=["instance", "descriptor"])
@FUZZ
@given(path=st.sampled_from(PATHS),
       shape=call_shapes(values, ["package"], names | st.sampled_from([NoBool(), Adder()])))
def test_iter_modules_parses_and_lists(bound, path, shape):
    args, pairs = shape
    if bound:
        check_method_call(INSTANCE.iter_modules, path, args, pairs)
    else:
        check_method_call(LOADER.iter_modules, path, (INSTANCE,) + tuple(args), pairs)


@pytest.mark.parametrize("stranger", [None, 1, "celltext", LOADER])
def test_iter_modules_wants_an_instance(stranger):
    with pytest.raises(TypeError):
        LOADER.iter_modules(stranger, "")


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "name, args, pairs, answer",
    [
        ("find_spec", ("celltext\0",), [], None),
        ("find_spec", ("celltext.send_sms\0x",), [], None),
        ("find_spec", (HUGE,), [("path", None), ("is_package", None)], None),
        ("is_package", (), [("fullname", "celltext.send_sms")], False),
        ("is_package", ("\0" * 100001,), [], None),
        ("find_module", (AlwaysEqual("os"),), [("unused", 1)], None),
        ("find_spec", (), [("fullname\0", "celltext")], TypeError),  # the parser's own matching
        ("find_spec", ("celltext",), [(1, 2)], TypeError),
        ("is_package", (b"celltext",), [], TypeError),
        ("find_spec", ("celltext\udcff",), [], None),
        ("module_repr", (types.ModuleType("a\0b"),), [], SystemError),  # no __file__
        ("create_module", (types.SimpleNamespace(name=HUGE),), [], "module"),
        ("exec_module", (types.ModuleType("celltext\0"),), [], None),
    ],
)
def test_chosen_finder_calls(path, name, args, pairs, answer):
    check_method_call(getattr(LOADER, name), path, args, pairs)
    actual = outcome(lambda: path(getattr(LOADER, name), args, pairs))
    if isinstance(answer, type):
        assert isinstance(actual[1], answer)
    elif answer == "module":
        assert actual[1].__name__ is HUGE
    else:
        assert actual == ("returned", answer)


# ---------------------------------------------------------------------------------------
# Everything, loading included, in an interpreter of its own

WHOLE_SURFACE = """
import faulthandler, gc, sys, types
faulthandler.enable()
from hypothesis import given, settings, HealthCheck, strategies as st
import celltext, celltext.send_sms as sms
import fakes
import fuzzing

loader = celltext.__loader__
native = {"send_sms": sms.send_sms, "serial_ports": sms.serial_ports}

sms.sys = types.SimpleNamespace(platform="linux")
sms.glob = types.SimpleNamespace(glob=lambda pattern: [])
sms.serial = fakes.Unreachable("serial")
sms.serial_ports = lambda: []
sms.GsmModem = fakes.Unreachable("GsmModem")
instance = sys.path_importer_cache[celltext.__path__[0]]
targets = [getattr(loader, name) for name in fuzzing.PARSE
           if name not in ("iter_modules", "get_data")]
targets += [instance.iter_modules, native["send_sms"], native["serial_ports"]]
registry_names = st.sampled_from(["celltext", "celltext.send_sms"])
loadables = registry_names | registry_names.map(types.ModuleType) | fuzzing.values
examples = 0

def parameters(target):
    if target in native.values():
        return target.__code__.co_varnames[:target.__code__.co_argcount]
    return fuzzing.PARSE[target.__name__][1]

@settings(max_examples=int(sys.argv[1]), deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(call=st.sampled_from(targets).flatmap(
           lambda t: st.tuples(st.just(t), fuzzing.call_shapes(loadables, parameters(t)))),
       path=st.sampled_from(fuzzing.PATHS))
def survive(call, path):
    global examples
    examples += 1
    target, (args, pairs) = call
    try:
        if target not in native.values():
            pairs = list(dict(pairs).items())
        path(target, args, pairs)
    except Exception:
        pass
    if examples % 100 == 0:
        gc.collect()

survive()
# The import system still works, and the functions and the finder still answer.
import celltext.send_sms
assert loader.find_spec("celltext.send_sms").name == "celltext.send_sms"
assert native["serial_ports"]() == []
print("examples", examples)
"""


def test_the_whole_surface_with_loading_in_a_fresh_interpreter():
    # Hypothesis keeps its caches where the in-process runs keep them, not in tests/.
    storage = os.path.join(ROOT, ".hypothesis")
    result = run_python(WHOLE_SURFACE, args=("1000",), timeout=300,
                        env={"HYPOTHESIS_STORAGE_DIRECTORY": storage})
    assert result.stdout.split()[-2:] == ["examples", "1000"]
