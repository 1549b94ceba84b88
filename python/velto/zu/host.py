"""The node host: speaks the node protocol on its standard input and output.

Run as `python -m velto.zu.host` in the project folder. Frames go only to the original standard
output; everything a node prints goes to standard error. Each request of the engine is served on
a thread of its own, and the answers share one write lock.
"""

import os
import signal
import sys
import threading

import velto
from velto.zu._wire import FrameError, JsonError, RpcError, encode_frame, parse_strict, read_frame, salvage_id

PROTOCOL = "zu-node-protocol-v1"

# The members of error data the engine reads; anything else would make it drop the data whole.
_ERROR_DATA_MEMBERS = ("facts", "marks", "exception", "traceback", "capability", "route", "key",
                       "needed_usd", "remaining_usd", "engine_protocol", "host_protocol")


def _invalid_params(message):
    return RpcError(-32602, message)


def _kill_group(group):
    try:
        os.killpg(group, signal.SIGKILL)
    except OSError:
        pass  # ESRCH: nothing is left in it


def _end_own_group():
    """Kills whatever the nodes started, which shares the host's process group, before the host goes.
    The engine does so when it sees the host end, but an engine that was killed sees nothing, and its
    host's input just ends."""
    group = os.getpgrp()
    if group != os.getpid():
        return  # a group the host does not lead is not the host's to end
    helper = None
    try:
        # The host steps into the new group of a helper that waits on a pipe, so that the old group can
        # be killed whole, at once, and without the host.
        read_end, write_end = os.pipe()
        try:
            helper = os.posix_spawn(sys.executable, [sys.executable, "-I", "-c", "import os; os.read(0, 1)"], {},
                                    file_actions=[(os.POSIX_SPAWN_DUP2, read_end, 0)], setpgroup=0)
            os.setpgid(0, helper)
        finally:
            os.close(read_end)
            os.close(write_end)
    except (OSError, ValueError):
        # No group to step into (a session leader cannot leave its own): the host goes with the rest.
        if helper is not None:
            os.kill(helper, signal.SIGKILL)
        _kill_group(group)
        return
    _kill_group(group)
    os.kill(helper, signal.SIGKILL)
    os.waitpid(helper, 0)


def _exit(status):
    try:
        sys.stderr.flush()
        _end_own_group()
    finally:
        os._exit(status)


class Connection:
    """Frames in and out, and the node's own requests waiting for the engine's answers."""

    def __init__(self, reader, out_fd):
        self.reader = reader
        self._out_fd = out_fd
        self._write_lock = threading.Lock()
        self._lock = threading.Lock()
        self._pending = {}
        self._next_id = 1

    def send(self, message):
        frame = encode_frame(message)
        with self._write_lock:
            view = memoryview(frame)
            while view:
                try:
                    written = os.write(self._out_fd, view)
                except InterruptedError:
                    continue
                except OSError:
                    _exit(1)  # the engine is gone
                view = view[written:]

    def respond(self, rid, result):
        self.send({"jsonrpc": "2.0", "id": rid, "result": result})

    def respond_error(self, rid, code, message, data=None):
        error = {"code": code, "message": message or "error"}
        if data:
            error["data"] = data
        self.send({"jsonrpc": "2.0", "id": rid, "error": error})

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def request(self, method, params):
        """Sends a request to the engine and waits for its answer; raises EngineError."""
        from velto._api import Cancelled, EngineError
        done = threading.Event()
        slot = [done, None, None]
        with self._lock:
            rid = self._next_id
            self._next_id += 1
            self._pending[rid] = slot
        try:
            self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        except BaseException:
            with self._lock:
                self._pending.pop(rid, None)
            raise
        done.wait()
        if slot[2] is not None:
            error = slot[2]
            code, message, data = error.get("code"), error.get("message", ""), error.get("data")
            if code == -32002:
                raise Cancelled(message, data)
            raise EngineError(code, message, data)
        return slot[1]

    def deliver(self, rid, result=None, error=None):
        with self._lock:
            slot = self._pending.pop(rid, None) if isinstance(rid, int) and not isinstance(rid, bool) else None
        if slot is None:
            print(f"velto: the engine answered request {rid!r}, which is not pending", file=sys.stderr)
            return
        slot[1], slot[2] = result, error
        slot[0].set()


class Workers:
    """Threads that serve the engine's requests, each request on a thread of its own at once: an idle
    thread is reused, and a new one starts only when none is idle (starting a thread costs far more
    than a request that answers at once)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self._queue = []
        self._idle = 0

    def submit(self, fn, *args):
        with self._lock:
            self._queue.append((fn, args))
            if self._idle > len(self._queue) - 1:
                self._ready.notify()
                return
        threading.Thread(target=self._serve, name="velto-worker", daemon=True).start()

    def _serve(self):
        while True:
            with self._lock:
                while not self._queue:
                    self._idle += 1
                    self._ready.wait()
                    self._idle -= 1
                fn, args = self._queue.pop(0)
            fn(*args)


class Job:
    """One request of the engine being served."""

    __slots__ = ("host", "rid", "cancel")

    def __init__(self, host, rid):
        self.host = host
        self.rid = rid
        self.cancel = threading.Event()


def _check_envelope(value):
    """(kind, id, method or result, params or error) of a message, or raises ValueError."""
    if not isinstance(value, dict):
        raise ValueError("a message is a JSON object")
    if value.get("jsonrpc") != "2.0":
        raise ValueError('a message\'s jsonrpc member must be "2.0"')
    unknown = [k for k in value if k not in ("jsonrpc", "id", "method", "params", "result", "error")]
    if unknown:
        raise ValueError(f"a message has an unknown member {unknown[0]!r}")
    rid = value.get("id")
    if "id" in value and (isinstance(rid, bool) or not isinstance(rid, (int, str)) or isinstance(rid, float)):
        if not (rid is None and "error" in value):
            raise ValueError("an id is an integer or a string")
    if "method" in value:
        if not isinstance(value["method"], str):
            raise ValueError("a message's method must be a string")
        if "result" in value or "error" in value:
            raise ValueError("a request or notification has no result or error member")
        params = value.get("params")
        if params is not None and not isinstance(params, (dict, list)):
            raise ValueError("params must be an object, an array or null")
        return ("request" if "id" in value else "notification"), rid, value["method"], params
    if "result" in value and "error" in value:
        raise ValueError("a response has both result and error")
    if "id" not in value:
        raise ValueError("a response has no id")
    if "result" in value:
        return "response", rid, value["result"], None
    if "error" in value:
        error = value["error"]
        if not isinstance(error, dict) or not isinstance(error.get("code"), int):
            raise ValueError("an error is an object {code, message, data?}")
        return "error", rid, None, error
    raise ValueError("a message has neither method, result nor error")


class Host:
    def __init__(self, conn):
        self.conn = conn
        self.initialized = False
        self.shut_down = False
        self._project = None
        self._loader = None
        self.jobs = {}
        self.jobs_lock = threading.Lock()
        self.agents = {}
        self.stand_in = None
        self.workers = Workers()

    # Reading -------------------------------------------------------------------------------
    def serve(self):
        while True:
            try:
                body = read_frame(self.conn.reader)
            except FrameError as e:
                # Without a readable header there is no telling where the next frame begins.
                self.conn.respond_error(None, -32700, f"the node host could not read a frame: {e}")
                _exit(1)
            except OSError:
                _exit(1)
            if body is None:
                _exit(0 if self.shut_down else 1)
            self.handle(body)

    def handle(self, body):
        try:
            value = parse_strict(body)
        except JsonError as e:
            self.conn.respond_error(salvage_id(body), -32700, f"the message is not I-JSON: {e}")
            return
        try:
            kind, rid, first, second = _check_envelope(value)
        except ValueError as e:
            rid = value.get("id") if isinstance(value, dict) and "method" in value else None
            if isinstance(rid, bool) or not isinstance(rid, (int, str)):
                rid = None
            self.conn.respond_error(rid, -32600, str(e))
            return
        if kind == "response":
            self.conn.deliver(rid, result=first)
        elif kind == "error":
            if rid is None:
                print(f"velto: the engine could not read a message: {second.get('message')}", file=sys.stderr)
            else:
                self.conn.deliver(rid, error=second)
        elif kind == "notification":
            self.notification(first, second)
        else:
            self.request(rid, first, second)

    def notification(self, method, params):
        if method == "exit":
            _exit(0 if self.shut_down else 1)
        if method == "$/cancel" and isinstance(params, dict):
            with self.jobs_lock:
                job = self.jobs.get(params.get("id"))
            if job is not None:
                job.cancel.set()

    def request(self, rid, method, params):
        if method == "initialize":
            self._answer(rid, lambda: self.initialize(params))
            return
        if not self.initialized:
            self.conn.respond_error(rid, -32600, f"{method} before initialize: initialize comes first")
            return
        if self.shut_down:
            self.conn.respond_error(rid, -32600, f"{method} after shutdown: the node host is ending")
            return
        if method == "shutdown":
            self.shut_down = True
            self.conn.respond(rid, None)
            return
        handler = _HANDLERS.get(method)
        if handler is None:
            self.conn.respond_error(rid, -32601, f"the node host serves no {method}")
            return
        job = Job(self, rid)
        with self.jobs_lock:
            self.jobs[rid] = job
        self.workers.submit(self._work, job, handler, params)

    def _work(self, job, handler, params):
        try:
            self._answer(job.rid, lambda: handler(self, job, params))
        finally:
            with self.jobs_lock:
                self.jobs.pop(job.rid, None)

    def _answer(self, rid, work):
        try:
            result = work()
        except RpcError as e:
            self.conn.respond_error(rid, e.code, e.message, e.data)
            return
        except Exception as e:  # a fault of the host itself
            import traceback
            traceback.print_exc(file=sys.stderr)
            self.conn.respond_error(rid, -32099, f"the node host failed: {type(e).__name__}: {e}")
            return
        try:
            self.conn.respond(rid, result)
        except (TypeError, ValueError) as e:
            self.conn.respond_error(rid, -32099, f"the node host cannot write its answer: {e}")

    # Session -------------------------------------------------------------------------------
    def initialize(self, params):
        if self.initialized:
            raise RpcError(-32600, "initialize was already answered")
        if not isinstance(params, dict):
            raise _invalid_params("initialize takes an object")
        protocol = params.get("protocol")
        if protocol != PROTOCOL:
            raise RpcError(-32003, f"velto speaks {PROTOCOL}, not {protocol}",
                           {"engine_protocol": protocol if isinstance(protocol, str) else str(protocol),
                            "host_protocol": PROTOCOL})
        root = params.get("project_root")
        sources = params.get("sources", [])
        if not isinstance(root, str) or not root:
            raise _invalid_params("initialize: project_root is the project folder's path")
        if not isinstance(sources, list) or not all(isinstance(s, str) for s in sources):
            raise _invalid_params("initialize: sources is a list of package names")
        root = os.path.abspath(root)
        # After velto itself, so that a project folder named like a package cannot shadow it.
        if root not in sys.path:
            sys.path.append(root)
        self._project = (root, sources)
        self.initialized = True
        version = sys.version_info
        return {"protocol": PROTOCOL, "host": {
            "language": "python", "version": f"{version.major}.{version.minor}.{version.micro}",
            "sdk_version": velto.__version__}}

    @property
    def loader(self):
        """The project's module loader, made on first use: a start that only runs built-ins skips it."""
        with self.jobs_lock:
            if self._loader is None:
                from velto.zu._loader import ProjectLoader
                self._loader = ProjectLoader(*self._project)
            return self._loader

    # Agents --------------------------------------------------------------------------------
    def register_agent(self, agent_id, run_id, tools, check):
        self.agents[agent_id] = (run_id, tools, check)

    def unregister_agent(self, agent_id):
        self.agents.pop(agent_id, None)


def _object(method, params):
    if not isinstance(params, dict):
        raise _invalid_params(f"{method} takes an object")
    return params


def _text(method, params, member, optional=False):
    value = params.get(member)
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise _invalid_params(f"{method}: {member} is text")
    return value


def _failure_data(facts=None, marks=None, **more):
    from velto.zu._context import to_wire
    data = {}
    if facts:
        data["facts"] = to_wire(facts)
    if marks:
        data["marks"] = to_wire(marks)
    data.update({k: v for k, v in more.items() if v is not None})
    return data or None


def _unexpected(exc):
    """The node_error answer of a body that raised something unexpected."""
    import traceback
    text = traceback.format_exc()
    print(text, file=sys.stderr, end="")
    name = type(exc).__name__
    return RpcError(-32001, str(exc) or name, {"exception": name, "traceback": text})


def _engine_error(exc):
    """An engine's refusal the body let through, passed on with the data the engine reads."""
    data = exc.data if isinstance(exc.data, dict) else None
    if data:
        data = {k: v for k, v in data.items() if k in _ERROR_DATA_MEMBERS} or None
    return RpcError(exc.code if isinstance(exc.code, int) else -32099, exc.message or "the engine refused", data)


def describe(host, job, params):
    from velto._api import NodeDefinition
    from velto.zu._loader import LoadError
    import json
    params = _object("describe", params)
    targets = params.get("targets")
    if not isinstance(targets, list):
        raise _invalid_params("describe: targets is a list")
    modules = []
    for target in targets:
        if not isinstance(target, dict) or not isinstance(target.get("path"), str):
            raise _invalid_params("describe: a target is {path, attribute?}")
        path, attribute = target["path"], target.get("attribute")
        failed = {"path": path}
        if attribute is not None:
            failed["attribute"] = attribute
        try:
            module = host.loader.load(path)
        except LoadError as e:
            modules.append({**failed, "error": str(e)})
            continue
        types, problem = [], None
        for name, value in list(vars(module).items()):
            try:
                definition = getattr(value, "__velto_node__", None)
            except Exception:
                continue
            if not isinstance(definition, NodeDefinition) or (attribute is not None and name != attribute):
                continue
            spec = definition.type_spec()
            try:
                json.dumps(spec, allow_nan=False)
            except (TypeError, ValueError) as e:
                problem = f"{path}: the declaration of {name} is not JSON: {e}"
                break
            types.append({"attribute": name, "spec": spec})
        if problem is None and attribute is not None and not types:
            problem = f"{path}: {attribute} is not declared with @node"
        if problem is not None:
            modules.append({**failed, "error": problem})
            continue
        modules.append({"path": path, "types": types, "closure": host.loader.closure(module)})
    described = []
    if params.get("builtins") is True:
        from velto.zu import _builtins
        described = [{"uses": uses, "spec": d.type_spec()} for uses, d in _builtins.table().items()]
    return {"modules": modules, "builtins": described}


def build(host, job, params):
    import inspect
    import json
    from velto.zu._loader import LoadError
    params = _object("build", params)
    path = _text("build", params, "path")
    function = _text("build", params, "function")
    arguments = params.get("arguments", {})
    if not isinstance(arguments, dict) or not all(isinstance(v, str) for v in arguments.values()):
        raise _invalid_params("build: arguments is an object of texts")
    try:
        module = host.loader.load(path)
    except LoadError as e:
        raise RpcError(-32004, str(e)) from None
    fn = getattr(module, function, None)
    if fn is None or not callable(fn):
        raise RpcError(-32004, f"{path} has no function {function}")
    label = f"{path}:{function}"
    try:
        inspect.signature(fn).bind(**arguments)
    except TypeError as e:
        raise RpcError(-32005, f"{label} does not take the arguments given: {e}") from None
    except ValueError:
        pass
    try:
        document = fn(**arguments)
    except Exception as e:
        err = _unexpected(e)
        raise RpcError(-32005, f"{label} raised {type(e).__name__}: {e}" if str(e) else f"{label} raised {type(e).__name__}",
                       err.data) from None
    if hasattr(document, "to_document") and callable(document.to_document):
        document = document.to_document()
    if not isinstance(document, dict):
        raise RpcError(-32005, f"{label} returned {type(document).__name__}, not a workflow document")
    try:
        json.dumps(document, allow_nan=False)
    except (TypeError, ValueError) as e:
        raise RpcError(-32005, f"{label} returned a document that is not JSON: {e}") from None
    return {"document": document, "takes_anchor": path}


def run(host, job, params):
    import copy
    import json
    from velto._api import Cancelled, EngineError, NodeDefinition, NodeFailure, Result
    from velto.zu._context import Context, output_to_wire, to_wire
    from velto.zu._loader import LoadError
    params = _object("run", params)
    _text("run", params, "run_id")
    _text("run", params, "work_dir")
    body = params.get("body")
    if not isinstance(body, dict):
        raise _invalid_params("run: body is {path, attribute} or {builtin}")
    if "builtin" in body:
        from velto.zu import _builtins
        definition = _builtins.table().get(body["builtin"])
        if definition is None:
            raise RpcError(-32000, f"velto has no built-in body {body['builtin']}")
    else:
        path, attribute = _text("run", body, "path"), _text("run", body, "attribute")
        try:
            module = host.loader.load(path)
        except LoadError as e:
            raise RpcError(-32004, str(e)) from None
        definition = getattr(getattr(module, attribute, None), "__velto_node__", None)
        if not isinstance(definition, NodeDefinition):
            raise RpcError(-32004, f"{path}: {attribute} is not declared with @node")
    try:
        ctx = Context(job, params)
    except (KeyError, TypeError, ValueError, AttributeError) as e:
        raise _invalid_params(f"run: the request cannot be read: {e}") from None
    values = {port: ctx.inputs.get(port) for port in definition.inputs}
    for name, schema in definition.params.items():
        if name in ctx.params:
            values[name] = ctx.params[name]
        else:
            values[name] = copy.deepcopy(schema.get("default")) if isinstance(schema, dict) else None
    if job.cancel.is_set():
        raise RpcError(-32002, "the run was cancelled")
    try:
        answer = definition.call(ctx, values)
        if not isinstance(answer, Result):
            answer = Result(answer)
        result = {"outputs": {port: output_to_wire(ctx.work_dir, v) for port, v in answer.outputs.items()}}
        if answer.facts:
            result["facts"] = to_wire(answer.facts)
        if answer.marks:
            result["marks"] = to_wire(answer.marks)
        json.dumps(result, allow_nan=False)  # a value that is not JSON is the body's fault, not the host's
        return result
    except NodeFailure as f:
        raise RpcError(-32000, f.message or "the node failed", _failure_data(f.facts, f.marks)) from None
    except Cancelled as c:
        raise RpcError(-32002, c.message or "the run was cancelled") from None
    except EngineError as e:
        raise _engine_error(e) from None
    except OSError as e:
        # A built-in that cannot read or write its files (a full disk) failed, in the program's words; it
        # has no fault of its own to trace. A project's body keeps its traceback, which its author reads.
        if "builtin" in body:
            raise RpcError(-32000, _os_failure_text(e)) from None
        raise _unexpected(e) from None
    except Exception as e:
        raise _unexpected(e) from None


def _os_failure_text(exc):
    """"name: reason" of a failed file operation, the reason as the system words it."""
    reason = exc.strerror or str(exc) or type(exc).__name__
    return f"{os.path.basename(os.fspath(exc.filename))}: {reason}" if exc.filename else reason


def _agent(host, method, params):
    params = _object(method, params)
    agent = host.agents.get(params.get("agent_id"))
    if agent is None or agent[0] != params.get("run_id"):
        raise _invalid_params(f"no agent {params.get('agent_id')} runs on this host for {params.get('run_id')}")
    return params, agent


def tool_invoke(host, job, params):
    from velto._api import File, ToolError, ToolResult
    from velto.zu._context import to_wire
    params, (_, tools, _) = _agent(host, "tool.invoke", params)
    name = params.get("name")
    arguments = params.get("arguments")
    found = next((t for t in tools if t.name == name), None)
    if found is None:
        return {"error": f"no tool named {name}"}
    if not isinstance(arguments, dict):
        return {"error": f"{name} takes its arguments as an object"}
    try:
        value = found.invoke(arguments)
    except ToolError as e:
        return {"error": str(e)}
    except Exception as e:
        raise _unexpected(e) from None
    if isinstance(value, File):
        return {"content": None, "images": [to_wire(value)]}
    if isinstance(value, ToolResult):
        result = {"content": to_wire(value.content)}
        if value.images:
            result["images"] = [to_wire(f) for f in value.images]
        return result
    return {"content": to_wire(value)}


def agent_check(host, job, params):
    params, (_, _, check) = _agent(host, "agent.check", params)
    if check is None:
        return {"refusal": None}
    try:
        verdict = check(params.get("value"))
    except Exception as e:
        raise _unexpected(e) from None
    if verdict is None or verdict is True:
        return {"refusal": None}
    if verdict is False:
        return {"refusal": "the value was refused"}
    return {"refusal": str(verdict)}


def stand_in_load(host, job, params):
    from velto.zu._loader import LoadError, load_file_function
    params = _object("stand_in.load", params)
    path, function = _text("stand_in.load", params, "path"), _text("stand_in.load", params, "function")
    try:
        host.stand_in = load_file_function(path, function, "velto_zu_stand_in")
    except LoadError as e:
        raise RpcError(-32004, str(e)) from None
    return {}


def stand_in_answer(host, job, params):
    from velto.zu._standin import answer
    if host.stand_in is None:
        raise RpcError(-32600, "stand_in.answer before stand_in.load")
    return answer(host.stand_in, job, _object("stand_in.answer", params))


_HANDLERS = {
    "describe": describe, "build": build, "run": run, "tool.invoke": tool_invoke,
    "agent.check": agent_check, "stand_in.load": stand_in_load, "stand_in.answer": stand_in_answer,
}


def main():
    # Keep the protocol's streams to ourselves: children of a node inherit /dev/null as input and
    # standard error as output, and whatever prints to standard output lands on standard error.
    in_fd = os.dup(0)
    out_fd = os.dup(1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    reader = os.fdopen(in_fd, "rb", buffering=65536)
    Host(Connection(reader, out_fd)).serve()


if __name__ == "__main__":
    main()
