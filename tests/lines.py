"""The line of each step of celltext.send_sms, as its frames report it.

The interpreted twin (bench/send_sms_baseline.py) has every statement on the line that
the native module reports for the same step, so the lines are read from the twin: each
step is found by what its statement does (the call it makes, the statement kind), never
by its number, and moving a step moves it here too. The names are those of the LINE_
constants in celltext/send_sms/*.cpp: `SEND_SMS.CONNECT` is LINE_CONNECT of send_sms.cpp.

Importing this module imports neither pytest nor celltext, so that code run in a fresh
interpreter can use it too.
"""
import ast
import os

TWIN_FILE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "bench", "send_sms_baseline.py")


class Lines:
    """The first line of one code object and the lines of its steps, by name."""

    def __init__(self, first, **steps):
        self.FIRST = first
        self.steps = steps
        vars(self).update(steps)

    def reported(self):
        """Every line that the code object's frames report: the first, then each step's,
        in order."""
        return sorted({self.FIRST, *self.steps.values()})

    def __repr__(self):
        return "Lines(%r, %r)" % (self.FIRST, self.steps)


def _only(nodes, what):
    nodes = list(nodes)
    assert len(nodes) == 1, "%s: %d statements of the twin match" % (what, len(nodes))
    return nodes[0]


def _nodes(scope, kind):
    """The nodes of `kind` within `scope` (a node or a list of statements), in source
    order."""
    roots = scope if isinstance(scope, list) else [scope]
    found = [node for root in roots for node in ast.walk(root) if isinstance(node, kind)]
    return sorted(found, key=lambda node: (node.lineno, node.col_offset))


def _callee(call):
    """The called name, with the object it is read from: "glob.glob", "s.close", "print"."""
    parts, func = [], call.func
    while isinstance(func, ast.Attribute):
        parts.append(func.attr)
        func = func.value
    if isinstance(func, ast.Name):
        parts.append(func.id)
    return ".".join(reversed(parts))


def _constant(node):
    return node.value if isinstance(node, ast.Constant) else None


def _call(scope, name, argument=None):
    """The line of the one call in `scope` whose callee is `name` or ends in "." + `name`
    (a method of any object), with `argument` as its first argument if one is given."""
    def matches(call):
        callee = _callee(call)
        if callee != name and not callee.endswith("." + name):
            return False
        return argument is None or (call.args and _constant(call.args[0]) == argument)

    call = _only((c for c in _nodes(scope, ast.Call) if matches(c)),
                 "a call of %s(%s)" % (name, "" if argument is None else repr(argument)))
    return call.lineno


def _statement(scope, kind, test=lambda node: True):
    return _only((node for node in _nodes(scope, kind) if test(node)), kind.__name__).lineno


def _platform_branch(function, platform):
    """The statements run when the platform test for `platform` holds."""
    return _only((branch for branch in _nodes(function, ast.If)
                  if any(_constant(arg) == platform
                         for call in _nodes(branch.test, ast.Call) for arg in call.args)),
                 "the branch for %s" % platform).body


def _read_twin():
    with open(TWIN_FILE, encoding="utf-8") as source:
        tree = ast.parse(source.read(), TWIN_FILE)
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}

    def imported(module):
        # The module body's own imports, at its top level (not `import sys as _sys`).
        return _only((node.lineno for node in tree.body
                      if isinstance(node, ast.ImportFrom) and node.module == module
                      or isinstance(node, ast.Import)
                      and [(a.name, a.asname) for a in node.names] == [(module, None)]),
                     "the import of %s" % module)

    module_body = Lines(
        1, FUTURE=imported("__future__"), TIME=imported("time"), SYS=imported("sys"),
        GLOB=imported("glob"), SERIAL=imported("serial"), DRIVER=imported("gsmmodem.modem"))

    ports = functions["serial_ports"]
    serial_ports = Lines(
        ports.lineno,
        TEST_WIN=_call(ports, "startswith", "win"),
        WINDOWS_NAMES=_statement(ports, ast.ListComp),
        TEST_LINUX=_call(ports, "startswith", "linux"),
        GLOB_LINUX=_call(_platform_branch(ports, "linux"), "glob"),
        TEST_DARWIN=_call(ports, "startswith", "darwin"),
        GLOB_DARWIN=_call(_platform_branch(ports, "darwin"), "glob"),
        UNSUPPORTED=_statement(ports, ast.Raise),
        RESULT=_statement(ports, ast.Assign,
                          lambda node: [getattr(t, "id", None) for t in node.targets]
                          == ["result"]),
        LOOP=_statement(ports, ast.For),
        OPEN=_call(ports, "Serial"),
        CLOSE=_call(ports, "close"),
        APPEND=_call(ports, "append"),
        HANDLER=_statement(ports, ast.ExceptHandler))

    send = functions["send_sms"]
    search = _only(_nodes(send, ast.For), "the search loop")
    sending = _only((node for node in send.body if isinstance(node, ast.Try)), "the sending")
    send_sms = Lines(
        send.lineno,
        PORTS=search.lineno,
        MODEM=_call(send, "GsmModem"),
        CONNECT=_call(send, "connect"),
        COVERAGE=_call(send, "waitForNetworkCoverage"),
        ANNOUNCE=_call(search, "print"),
        CHECK=_only((node for node in send.body if isinstance(node, ast.If)),
                    "the check for a modem").lineno,
        NOT_FOUND=_statement(send, ast.Raise),
        SENDING=_call(sending.body, "print", "Sending message now."),
        SEND=_call(send, "sendSms"),
        PRINT_STATUS=_statement(sending.body, ast.Call,
                                lambda call: _callee(call) == "print"
                                and isinstance(call.args[0], ast.Attribute)
                                and call.args[0].attr == "status"),
        STATUS=_statement(send, ast.Return),
        CLOSE=_call(sending.finalbody, "close"))

    # The twin alone: where the modem of a port that did not answer is closed, in the
    # search's handler (celltext closes it at the failed step's line instead).
    twin_release = _call(_nodes(search, ast.ExceptHandler)[0], "close")
    return module_body, serial_ports, send_sms, twin_release


MODULE_BODY, SERIAL_PORTS, SEND_SMS, TWIN_RELEASE = _read_twin()
# The list comprehension of the Windows port names has a code object of its own.
LISTCOMP = Lines(SERIAL_PORTS.WINDOWS_NAMES)
