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
a fresh interpreter of their own.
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

# ---------------------------------------------------------------------------------------
# Ways to call. Each takes the callable, a tuple of positional arguments and a list of
# (keyword, value) pairs. The pairs may hold non-str and repeated keywords: the
# dictionary paths keep the last value of a repeated keyword, as a dict literal does.

_PyObject_Call = ctypes.pythonapi.PyObject_Call
_PyObject_Call.argtypes = (ctypes.py_object, ctypes.py_object, ctypes.py_object)
_PyObject_Call.restype = ctypes.py_object

_VECTORCALL = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p
)
_MakeTpCall = ctypes.pythonapi._PyObject_MakeTpCall
_MakeTpCall.argtypes = (ctypes.py_object, ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_void_p)
_MakeTpCall.restype = ctypes.py_object
_TPFLAGS_HAVE_VECTORCALL = 1 << 11
_ARGUMENTS_OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)
# ob_refcnt, ob_type, ob_size, tp_name, tp_basicsize, tp_itemsize, tp_dealloc come first.
_TP_VECTORCALL_OFFSET = 7 * ctypes.sizeof(ctypes.c_void_p)


def call_syntax(f, args, pairs):
    return f(*args, **dict(pairs))


def call_dunder(f, args, pairs):
    return f.__call__(*args, **dict(pairs))


def call_object(f, args, pairs):
    return _PyObject_Call(f, tuple(args), dict(pairs))


def vectorcall(f, args, pairs, spare_slot):
    """The call compiled code makes: the callable's vectorcall entry, or the interpreter's
    tp_call fallback when it has none, with a stack and a tuple of keyword names taken as
    given (repeats and non-str names included). With `spare_slot` the stack has a free
    slot in front and says so (PY_VECTORCALL_ARGUMENTS_OFFSET), as the eval loop's own
    calls do; the callee may borrow that slot."""
    assert type(f).__flags__ & _TPFLAGS_HAVE_VECTORCALL
    offset = ctypes.c_ssize_t.from_address(id(type(f)) + _TP_VECTORCALL_OFFSET).value
    assert offset > 0
    entry = ctypes.c_void_p.from_address(id(f) + offset).value
    values = [None] * spare_slot + list(args) + [value for _, value in pairs]
    stack = (ctypes.py_object * max(1, len(values)))(*values)
    start = ctypes.addressof(stack) + spare_slot * ctypes.sizeof(ctypes.py_object)
    kwnames = tuple(keyword for keyword, _ in pairs)
    names = id(kwnames) if kwnames else None
    if not entry:
        return _MakeTpCall(f, start, len(args), names)
    return _VECTORCALL(entry)(f, start, len(args) | (_ARGUMENTS_OFFSET if spare_slot else 0), names)


def call_vector(f, args, pairs):
    return vectorcall(f, args, pairs, spare_slot=False)


def call_vector_offset(f, args, pairs):
    return vectorcall(f, args, pairs, spare_slot=True)


PATHS = [call_syntax, call_dunder, call_object, call_vector, call_vector_offset]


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
# Values


class EvilStr(str):
    """A keyword or name whose comparison fails."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("compared %s" % str.__repr__(self))


class AlwaysEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class PlainSub(str):
    pass


class NoBool:
    def __bool__(self):
        raise ArithmeticError("no truth value")


class BadRepr(str):
    """A str, so that it can stand as a module's __file__, with a repr that fails."""

    def __repr__(self):
        raise RuntimeError("no repr")


class Adder:
    def __add__(self, other):
        return "added:" + other


class BadName:
    @property
    def name(self):
        raise KeyError("name")

    @property
    def __name__(self):
        raise KeyError("__name__")


class Huge(str):
    """A long name that stays short in a report."""

    def __repr__(self):
        return "<%d characters from %r>" % (len(self), str.__getitem__(self, slice(0, 12)))


HUGE = "x" * 1000003
NAMES = [
    "celltext", "celltext.send_sms", "celltext\0", "celltext.send_sms\0", "\0celltext",
    "celltext\0.send_sms", "celltext.", ".celltext", "celltext.send_sms.x", "CELLTEXT", "os",
    "send_sms", "", "\0", Huge(HUGE), Huge("\0" * 100001), Huge("celltext." + HUGE),
    "celltext\ud800",
    PlainSub("celltext"), AlwaysEqual("celltext.send_sms"), AlwaysEqual("nothing"),
]
KEYWORDS = [
    "phone_number", "text", "package", "filename", "fullname", "unused", "is_package", "path",
    "spec", "module", "text\0", "fullname\0extra", "", "\0", Huge(HUGE), PlainSub("text"),
    AlwaysEqual("text"), AlwaysEqual("nothing"), EvilStr("text"), EvilStr("fullname"),
]

surrogate_text = st.text(st.characters(categories=["Cs"]) | st.characters(), max_size=8)
nul_text = st.builds(lambda a, b: a + "\0" + b, st.text(max_size=6), st.text(max_size=6))
names = st.sampled_from(NAMES) | st.text(max_size=20) | surrogate_text | nul_text
hashables = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.binary(max_size=8),
    st.tuples(st.integers(), st.text(max_size=3)),
)
keywords = st.sampled_from(KEYWORDS) | names | hashables
odd_objects = st.builds(BadRepr, st.sampled_from(["", "f"])) | st.sampled_from([
    object(), NoBool(), Adder(), BadName(), types, int, str, ctypes, print,
    types.SimpleNamespace(), [], {}, (), b"", bytearray(b"\0"), 0.5, float("nan"), 10 ** 100,
    -1, Ellipsis, NotImplemented,
])


@st.composite
def modules(draw, leaves):
    module = types.ModuleType("fuzzed")
    for attribute in ("__name__", "__file__"):
        if draw(st.booleans()):
            setattr(module, attribute, draw(leaves))
        else:
            module.__dict__.pop(attribute, None)
    return module


def values_from(leaves):
    with_modules = leaves | modules(leaves) | st.builds(types.SimpleNamespace, name=leaves)
    return st.recursive(
        with_modules,
        lambda inner: st.lists(inner, max_size=3) | st.tuples(inner, inner)
        | st.dictionaries(hashables, inner, max_size=2),
        max_leaves=4,
    )


values = values_from(names | hashables | odd_objects)
# open() takes an integer as a file descriptor, so get_data's fuzz gets no integers: it
# would read and close the test process's own descriptors.
path_values = values_from(names | st.none() | st.binary(max_size=8) | st.floats(allow_nan=False)
                          | st.sampled_from([object(), [], b"\0", PlainSub("."), ".", "/"]))


class Many(tuple):
    def __repr__(self):
        return "<%d positional arguments>" % len(self)


MANY = Many(range(100003))


@st.composite
def fitting_calls(draw, values, parameters, first):
    """Calls shaped for the parameter list: some leading parameters by position, some of
    the others by name, so that binding often succeeds and the body runs. The first
    parameter's value, wherever it goes, comes from `first` when given."""
    count = draw(st.integers(0, len(parameters)))
    rest = parameters[count:]
    named = draw(st.lists(st.sampled_from(rest), unique=True)) if rest else []
    drawn = [draw(first if first is not None and name == parameters[0] else values)
             for name in list(parameters[:count]) + named]
    return tuple(drawn[:count]), list(zip(named, drawn[count:]))


def call_shapes(values, parameters=(), first=None):
    """(positional arguments, [(keyword, value), ...]): mostly shaped for `parameters`,
    otherwise anything at all."""
    # One call in twenty passes a hundred thousand positional arguments.
    positional = st.integers(0, 19).flatmap(
        lambda k: st.just(MANY) if k == 0 else st.lists(values, max_size=4).map(tuple))
    anything = st.tuples(positional, st.lists(st.tuples(keywords, values), max_size=4))
    fitting = fitting_calls(values, tuple(parameters), first)
    return st.integers(0, 3).flatmap(lambda k: anything if k == 0 else fitting)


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
        ("send_sms", (), [(1, 2)], "send_sms() keywords must be strings"),
        ("send_sms", ("a",), [("text", 1), (None, 2)], "send_sms() keywords must be strings"),
        ("serial_ports", (), [(b"x", 1)], "serial_ports() keywords must be strings"),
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
    """Cases the generator may take long to reach, with the message written out."""
    check_function_call(name, path, args, pairs)
    actual = outcome(lambda: path(NATIVE[name], args, pairs))
    assert actual[0] == "raised" and str(actual[1]) == message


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

PARSE = {
    "iter_modules": ("O:iter_modules", ["package"]),
    "get_data": ("O:get_data", ["filename"]),
    "find_module": ("O|O:find_module", ["fullname", "unused"]),
    "load_module": ("O|O:load_module", ["fullname", "unused"]),
    "is_package": ("O:is_package", ["fullname"]),
    "module_repr": ("O|O:module_repr", ["fullname", "unused"]),
    "find_spec": ("O|OO:find_spec", ["fullname", "is_package", "path"]),
    "create_module": ("O:create_module", ["spec"]),
    "exec_module": ("O:exec_module", ["module"]),
}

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
    modules_before = dict(sys.modules)
    try:
        _testcapi.parse_tuple_and_keywords(tuple(callee_args), kwargs, fmt, keywords)
        first = callee_args[0] if callee_args else kwargs[keywords[0]]
        expected = ("returned", EXPECT[name](first))
    except Skip:
        return
    except Exception as error:
        expected = ("raised", error)
    # The methods get the keywords as one dict, whatever the path: no repeated names.
    actual = outcome(lambda: path(method, args, list(kwargs.items())))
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
import test_fuzz as fuzz

sms.sys = types.SimpleNamespace(platform="linux")
sms.glob = types.SimpleNamespace(glob=lambda pattern: [])
sms.serial = fakes.Unreachable("serial")
sms.serial_ports = lambda: []
sms.GsmModem = fakes.Unreachable("GsmModem")
instance = sys.path_importer_cache[celltext.__path__[0]]
targets = [getattr(fuzz.LOADER, name) for name in fuzz.STATIC_METHODS if name != "get_data"]
targets += [instance.iter_modules, fuzz.NATIVE["send_sms"], fuzz.NATIVE["serial_ports"]]
registry_names = st.sampled_from(["celltext", "celltext.send_sms"])
loadables = registry_names | registry_names.map(types.ModuleType) | fuzz.values
examples = 0

def parameters(target):
    if target in fuzz.NATIVE.values():
        return target.__code__.co_varnames[:target.__code__.co_argcount]
    return fuzz.PARSE[target.__name__][1]

@settings(max_examples=int(sys.argv[1]), deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(call=st.sampled_from(targets).flatmap(
           lambda t: st.tuples(st.just(t), fuzz.call_shapes(loadables, parameters(t)))),
       path=st.sampled_from(fuzz.PATHS))
def survive(call, path):
    global examples
    examples += 1
    target, (args, pairs) = call
    try:
        if target not in fuzz.NATIVE.values():
            pairs = list(dict(pairs).items())
        path(target, args, pairs)
    except Exception:
        pass
    if examples % 100 == 0:
        gc.collect()

survive()
# The import system still works, and the functions and the finder still answer.
import celltext.send_sms
assert fuzz.LOADER.find_spec("celltext.send_sms").name == "celltext.send_sms"
assert fuzz.NATIVE["serial_ports"]() == []
print("examples", examples)
"""


def test_the_whole_surface_with_loading_in_a_fresh_interpreter():
    # Hypothesis keeps its caches where the in-process runs keep them, not in tests/.
    storage = os.path.join(ROOT, ".hypothesis")
    result = run_python(WHOLE_SURFACE, args=("1000",), timeout=300,
                        env={"HYPOTHESIS_STORAGE_DIRECTORY": storage})
    assert result.stdout.split()[-2:] == ["examples", "1000"]
