"""The authoring API: what a project's node modules, builders and stand-ins use."""

import os

# inspect and pathlib cost more at start-up than the rest of the host: imported where first used.

__all__ = [
    "node", "NodeDefinition", "File", "Output", "Result", "NodeFailure", "EngineError", "Cancelled",
    "Tool", "tool", "ToolError", "ToolResult", "AgentResult", "CapabilityAnswer",
    "StandInCall", "Answer", "Refused", "CallFailed",
]


class NodeFailure(Exception):
    """Raised by a body to fail its node with a message for the user; never retried."""

    def __init__(self, message, *, facts=None, marks=None):
        super().__init__(message)
        self.message = str(message)
        self.facts = dict(facts) if facts else None
        self.marks = list(marks) if marks else None


class EngineError(Exception):
    """The engine refused or failed one of the node's requests."""

    def __init__(self, code, message, data=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.data = data


class Cancelled(EngineError):
    """The engine no longer waits for this work."""

    def __init__(self, message="the run was cancelled", data=None):
        super().__init__(-32002, message, data)


class File:
    """A file in the engine's store, as the engine handed it: read-only."""

    __slots__ = ("_ref",)

    def __init__(self, ref):
        self._ref = ref

    digest = property(lambda self: self._ref["digest"])
    kind = property(lambda self: self._ref["kind"])
    size = property(lambda self: self._ref["size"])
    name = property(lambda self: self._ref["name"])
    key = property(lambda self: self._ref.get("key"))
    @property
    def path(self):
        from pathlib import Path
        return Path(self._ref["path"])

    facts = property(lambda self: self._ref.get("facts") or {})
    width = property(lambda self: self.facts.get("width"))
    height = property(lambda self: self.facts.get("height"))

    def read_bytes(self):
        return self.path.read_bytes()

    def read_text(self):
        return self.path.read_text(encoding="utf-8-sig")

    def read_json(self):
        from velto.zu._wire import parse_strict
        return parse_strict(self.read_bytes())

    def open(self, mode="rb"):
        if mode not in ("rb", "r"):
            raise ValueError("a stored file is read-only")
        return open(self.path, mode)

    def to_ref(self):
        """The file reference as the protocol carries it."""
        return self._ref

    def __eq__(self, other):
        return isinstance(other, File) and other._ref == self._ref

    def __hash__(self):
        return hash(self._ref["digest"])

    def __repr__(self):
        return f"File({self.name!r}, {self.kind}, {self.digest[:12]})"


class Output:
    """A file the body wrote into its work folder, with an explicit kind."""

    __slots__ = ("path", "kind")

    def __init__(self, path, kind=None):
        self.path = path
        self.kind = kind


class Result:
    """A body's answer: outputs by port, and facts and marks that go with them."""

    __slots__ = ("outputs", "facts", "marks")

    def __init__(self, outputs=None, *, facts=None, marks=None):
        self.outputs = dict(outputs or {})
        self.facts = dict(facts) if facts else None
        self.marks = list(marks) if marks else None


_PORT_MAPS = ("inputs", "outputs")


def _check_text_map(where, value):
    if not isinstance(value, dict) or not all(isinstance(k, str) and isinstance(v, str) for k, v in value.items()):
        raise TypeError(f"@node {where} is a dict of names to port type texts")
    return dict(value)


def _check_text_list(where, value):
    if isinstance(value, str) or not all(isinstance(v, str) for v in value):
        raise TypeError(f"@node {where} is a list of texts")
    return list(value)


class NodeDefinition:
    """A node type declared with @node: its declaration and its body."""

    def __init__(self, fn, *, name=None, description=None, inputs=None, params=None, outputs=None,
                 judge=False, calls=None, resources=(), tools=(), view=None, version=None, retry="service"):
        self.fn = fn
        self.name = name if name is not None else fn.__name__
        if not isinstance(self.name, str):
            raise TypeError("@node name is a text")
        if description is None and fn.__doc__:
            import inspect
            description = inspect.cleandoc(fn.__doc__)
        if description is not None and not isinstance(description, str):
            raise TypeError("@node description is a text")
        self.description = description
        self.inputs = _check_text_map("inputs", inputs or {})
        self.outputs = _check_text_map("outputs", outputs or {})
        params = params or {}
        if not isinstance(params, dict) or not all(isinstance(k, str) for k in params):
            raise TypeError("@node params is a dict of names to JSON Schema dicts")
        self.params = dict(params)
        if not isinstance(judge, bool):
            raise TypeError("@node judge is True or False")
        self.judge = judge
        calls = calls or {}
        if not isinstance(calls, dict) or not all(isinstance(k, str) for k in calls):
            raise TypeError("@node calls is a dict of capabilities to a count or a param name")
        self.calls = dict(calls)
        self.resources = _check_text_list("resources", resources)
        self.tools = _check_text_list("tools", tools)
        if view is not None and not isinstance(view, str):
            raise TypeError("@node view is a text")
        self.view = view
        if version is not None and (isinstance(version, bool) or not isinstance(version, int) or version < 0):
            raise TypeError("@node version is a whole number of at least 0, or None")
        self.version = version
        if retry not in ("service", "engine"):
            raise TypeError('@node retry is "service" or "engine"')
        self.retry = retry
        self._signature = None

    def type_spec(self):
        """The declaration as a describe answer carries it."""
        return {
            "name": self.name, "description": self.description, "inputs": self.inputs,
            "params": self.params, "outputs": self.outputs, "judge": self.judge, "calls": self.calls,
            "resources": self.resources, "tools": self.tools, "view": self.view,
            "version": self.version, "retry": self.retry,
        }

    def call(self, ctx, values):
        """Runs the body: the context first, then every declared value its signature takes."""
        if self._signature is None:
            import inspect
            self._signature = inspect.signature(self.fn)
        parameters = list(self._signature.parameters.values())
        takes_all = any(p.kind is p.VAR_KEYWORD for p in parameters)
        named = {p.name for p in parameters[1:] if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
        given = values if takes_all else {k: v for k, v in values.items() if k in named}
        return self.fn(ctx, **given)


def node(fn=None, **declaration):
    """Declares a function as a node type: @node or @node(name=..., inputs=..., ...)."""
    def wrap(f):
        f.__velto_node__ = NodeDefinition(f, **declaration)
        return f
    return wrap(fn) if fn is not None else wrap


class ToolError(Exception):
    """Raised by a tool to tell the model that the call failed, with a reason it reads."""


class ToolResult:
    """A tool's answer with pictures beside its content."""

    __slots__ = ("content", "images")

    def __init__(self, content=None, images=()):
        self.content = content
        self.images = list(images)


_JSON_TYPES = {str: "string", int: "integer", float: "number", bool: "boolean", list: "array", dict: "object"}


class Tool:
    """One of the node's own tools that an agent may call."""

    def __init__(self, fn, name=None, description=None, parameters=None):
        import inspect
        self.fn = fn
        self.name = name or fn.__name__
        self.description = description if description is not None else inspect.cleandoc(fn.__doc__ or "")
        self.parameters = parameters if parameters is not None else self._schema_from_signature()

    def _schema_from_signature(self):
        import inspect
        properties, required = {}, []
        for p in inspect.signature(self.fn).parameters.values():
            if p.kind not in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
                continue
            kind = _JSON_TYPES.get(p.annotation)
            properties[p.name] = {"type": kind} if kind else {}
            if p.default is p.empty:
                required.append(p.name)
        schema = {"type": "object", "properties": properties}
        if required:
            schema["required"] = required
        return schema

    def invoke(self, arguments):
        import inspect
        try:
            inspect.signature(self.fn).bind(**arguments)
        except TypeError as e:
            raise ToolError(f"{self.name}: {e}") from None
        return self.fn(**arguments)


def tool(fn=None, *, name=None, description=None, parameters=None):
    """Makes a function a Tool: @tool or @tool(name=..., description=..., parameters=...)."""
    def wrap(f):
        return Tool(f, name, description, parameters)
    return wrap(fn) if fn is not None else wrap


class AgentResult:
    """What an agent run ended with."""

    __slots__ = ("text", "submitted", "transcript", "turns", "cost_usd")

    def __init__(self, raw):
        self.text = raw.get("text")
        self.submitted = raw.get("submitted")
        self.transcript = raw.get("transcript", [])
        self.turns = raw.get("turns", 0)
        self.cost_usd = raw.get("cost_usd", 0)

    @property
    def value(self):
        return self.submitted if self.text is None else self.text


class CapabilityAnswer:
    """The answer to one capability call."""

    __slots__ = ("key", "cached", "cost_usd", "files", "data")

    def __init__(self, raw):
        self.key = raw.get("key")
        self.cached = raw.get("cached", False)
        self.cost_usd = raw.get("cost_usd")
        self.files = {name: File(ref) for name, ref in (raw.get("files") or {}).items()}
        self.data = raw.get("data")


class Refused(Exception):
    """Raised by a stand-in: the call is refused before anything was sent."""


class CallFailed(Exception):
    """Raised by a stand-in: the call was made and failed."""


class Answer:
    """A stand-in's answer: files by output name (bytes, (bytes, kind), a path or a File) and data."""

    __slots__ = ("files", "data")

    def __init__(self, files=None, data=None):
        self.files = dict(files or {})
        self.data = data


class StandInCall:
    """One paid call handed to a stand-in."""

    def __init__(self, params, cancel_flag):
        self.capability = params.get("capability")
        self.route = params.get("route") or {}
        self.request = params.get("request")
        self.take = params.get("take") or []
        self.key = params.get("key")
        self.instance = params.get("instance") or {}
        self.files = {digest: File(ref) for digest, ref in (params.get("files") or {}).items()}
        self._cancel = cancel_flag

    @property
    def cancelled(self):
        return self._cancel.is_set()


def fspath_inside(folder, path):
    """The path relative to folder when it lies inside it, else None."""
    folder = os.path.abspath(folder)
    path = os.path.abspath(os.path.join(folder, path))
    try:
        rel = os.path.relpath(path, folder)
    except ValueError:
        return None
    if rel == "." or rel == ".." or rel.startswith(".." + os.sep):
        return None
    return rel.replace(os.sep, "/")
