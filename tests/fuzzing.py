"""The vocabulary of the fuzz tests (test_fuzz.py), also used by the program that
fuzzes the whole surface in a fresh interpreter: the ways the interpreter has of
calling, the values and call shapes drawn, and the argument formats of the finder's
methods.
"""
import ctypes
import sys
import types

from hypothesis import strategies as st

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
# The interpreter's tp_call fallback for a callable without a vectorcall entry. It is an
# internal function: a build that does not export it is called the way the fallback
# calls, through tp_call with a tuple and a dictionary made from the stack.
_MakeTpCallIn = getattr(ctypes.pythonapi, "_PyObject_MakeTpCall", None)
if _MakeTpCallIn is None:
    # kwargs may be NULL, as the fallback passes it when there are no keywords.
    _PyObject_CallKw = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                                         ctypes.c_void_p)(("PyObject_Call", ctypes.pythonapi))

    def _MakeTpCall(f, start, nargs, names):
        stack = ctypes.cast(start, ctypes.POINTER(ctypes.py_object))
        kwnames = ctypes.cast(names, ctypes.py_object).value if names else ()
        kwargs = {}
        for index, keyword in enumerate(kwnames):  # a repeated name keeps its last value
            kwargs[keyword] = stack[nargs + index]
        return _PyObject_CallKw(f, tuple(stack[index] for index in range(nargs)),
                                id(kwargs) if kwargs else None)
else:
    _MakeTpCallIn.restype = ctypes.py_object
    if sys.version_info >= (3, 9):
        # From 3.9 the fallback takes the calling thread first.
        _PyThreadState_Get = ctypes.pythonapi.PyThreadState_Get
        _PyThreadState_Get.restype = ctypes.c_void_p
        _MakeTpCallIn.argtypes = (ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p,
                                  ctypes.c_ssize_t, ctypes.c_void_p)

        def _MakeTpCall(f, start, nargs, names):
            return _MakeTpCallIn(_PyThreadState_Get(), f, start, nargs, names)
    else:
        _MakeTpCallIn.argtypes = (ctypes.py_object, ctypes.c_void_p, ctypes.c_ssize_t,
                                  ctypes.c_void_p)
        _MakeTpCall = _MakeTpCallIn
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
# BadName is built, not sampled: hypothesis describes a sampled value through
# hasattr(value, "__name__"), which only AttributeError passes, so a sampled BadName
# would fail hypothesis itself rather than the call under test.
odd_objects = st.one_of(
    st.builds(BadRepr, st.sampled_from(["", "f"])),
    st.builds(BadName),
    st.sampled_from([
        object(), NoBool(), Adder(), types, int, str, ctypes, print,
        types.SimpleNamespace(), [], {}, (), b"", bytearray(b"\0"), 0.5, float("nan"), 10 ** 100,
        -1, Ellipsis, NotImplemented,
    ]),
)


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


# The finder's methods: the format and keyword list that each one parses its arguments
# with.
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
