"""The context a running body gets: its values, and the requests it sends the engine."""

import copy
import itertools
import os
from pathlib import Path

from velto._api import (AgentResult, Cancelled, CapabilityAnswer, File, Output, Tool, fspath_inside)


def to_wire(value):
    """A value a body hands the engine, with File objects as file values."""
    if isinstance(value, File):
        return {"file": value.digest}
    if isinstance(value, dict):
        return {str(k): to_wire(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_wire(v) for v in value]
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    return value


def staged_value(staged):
    """An input as the run request stages it: one file, a list, or a keyed collection."""
    if isinstance(staged, dict) and set(staged) == {"list"}:
        return [File(ref) for ref in staged["list"]]
    if isinstance(staged, dict) and set(staged) == {"collection"}:
        return {key: File(ref) for key, ref in staged["collection"]}
    return File(staged)


def _unescape(token):
    return token.replace("~1", "/").replace("~0", "~")


def place_param_files(params, param_files):
    """The settings with the files the engine took out put back at their pointers."""
    params = copy.deepcopy(params)
    for pointer, ref in param_files.items():
        tokens = [_unescape(t) for t in pointer.split("/")[1:]]
        if not tokens:
            continue
        holder = params
        try:
            for token in tokens[:-1]:
                holder = holder[int(token)] if isinstance(holder, list) else holder[token]
            last = tokens[-1]
            if isinstance(holder, list):
                holder[int(last)] = File(ref)
            else:
                holder[last] = File(ref)
        except (KeyError, IndexError, ValueError, TypeError):
            continue
    return params


class Context:
    """One step's run of a body on this host."""

    def __init__(self, job, params):
        self._job = job
        self._conn = job.host.conn
        self.run_id = params["run_id"]
        self.instance = params.get("instance") or {}
        self.type = params.get("type")
        self.work_dir = Path(params["work_dir"])
        self.params = place_param_files(params.get("params") or {}, params.get("param_files") or {})
        self.inputs = {port: staged_value(v) for port, v in (params.get("inputs") or {}).items()}
        self.resources = {name: Path(p) for name, p in (params.get("resources") or {}).items()}
        self.tools = {name: (Path(p) if p is not None else None) for name, p in (params.get("tools") or {}).items()}
        self.calls = dict(params.get("calls") or {})
        self.timeout_s = params.get("timeout_s")

    # Cancellation ------------------------------------------------------------------------
    @property
    def cancelled(self):
        """True once the engine sent $/cancel for this run."""
        return self._job.cancel.is_set()

    def check_cancelled(self):
        if self._job.cancel.is_set():
            raise Cancelled()

    def wait_cancelled(self, timeout=None):
        """Waits until the run is cancelled or the time passes; gives whether it was cancelled."""
        return self._job.cancel.wait(timeout)

    # Requests ----------------------------------------------------------------------------
    def _ask(self, method, params):
        return self._conn.request(method, {"run_id": self.run_id, **params})

    def capability(self, capability, request):
        """Makes one capability call; raises EngineError when the engine refuses or it fails."""
        return CapabilityAnswer(self._ask("capability", {"capability": capability, "request": to_wire(request)}))

    def fact(self, name, value):
        """Reports one node fact now."""
        self._ask("fact", {"name": name, "value": to_wire(value)})

    def annotate(self, mark=None, **members):
        """Reports one mark on a picture now: shape, at, points, box, closed, label, color, tag."""
        mark = dict(mark or {}, **members)
        self._ask("annotate", {"mark": to_wire(mark)})

    def render_prompt(self, path, variables=None, **more):
        """Renders a declared resource as a prompt template with these variables."""
        variables = dict(variables or {}, **more)
        return self._ask("prompt.render", {"path": path, "variables": to_wire(variables)})["text"]

    def put_file(self, path, *, kind=None, name=None):
        """Hands the engine a file of the work folder; gives its File."""
        rel = fspath_inside(self.work_dir, os.fspath(path))
        if rel is None:
            raise ValueError(f"{path} is not inside the work folder")
        return self._put({"work_path": rel}, kind, name)

    def put_bytes(self, data, *, kind=None, name=None):
        """Hands the engine bytes as a file; gives its File."""
        import base64
        return self._put({"base64": base64.b64encode(bytes(data)).decode("ascii")}, kind, name)

    def put_json(self, value, *, kind=None, name=None):
        """Hands the engine a JSON value as a file; gives its File."""
        return self._put({"json": to_wire(value)}, kind, name)

    def _put(self, source, kind, name):
        params = dict(source)
        if kind is not None:
            params["kind"] = kind
        if name is not None:
            params["name"] = name
        return File(self._ask("file.put", params))

    def progress(self, text, fraction=None):
        """Tells the engine how far the body is; the engine prints it."""
        params = {"run_id": self.run_id, "text": str(text)}
        if fraction is not None:
            params["fraction"] = float(fraction)
        self._conn.notify("progress", params)

    _agent_numbers = itertools.count(1)

    def agent(self, instructions, *, system="", tools=(), max_steps=8, submit=None, check=None,
              images=None, recent_images=None, max_tokens=None):
        """Runs an agent through the engine; the node's tools and check are served here."""
        tools = [t if isinstance(t, Tool) else Tool(t) for t in tools]
        agent_id = f"{self.run_id}/agent-{next(Context._agent_numbers)}"
        params = {
            "agent_id": agent_id, "system": system, "instructions": instructions,
            "tools": [{"name": t.name, "description": t.description, "parameters": t.parameters} for t in tools],
            "max_steps": max_steps, "submit": submit, "check": check is not None,
        }
        if images:
            params["images"] = [to_wire(f) for f in images]
        if recent_images is not None:
            params["recent_images"] = recent_images
        if max_tokens is not None:
            params["max_tokens"] = max_tokens
        host = self._job.host
        host.register_agent(agent_id, self.run_id, tools, check)
        try:
            return AgentResult(self._ask("agent.run", params))
        finally:
            host.unregister_agent(agent_id)

    # Work folder -------------------------------------------------------------------------
    def path(self, *parts):
        """A path inside the work folder, its folders made."""
        target = self.work_dir.joinpath(*parts)
        target.parent.mkdir(parents=True, exist_ok=True)
        return target


def output_to_wire(work_dir, value):
    """One port's value as the run result carries it."""
    if value is None:
        return None
    if isinstance(value, (list, tuple)):
        return {"list": [_file_to_wire(work_dir, v) for v in value]}
    if isinstance(value, dict):
        return {"collection": [[str(k), _file_to_wire(work_dir, v)] for k, v in value.items()]}
    return _file_to_wire(work_dir, value)


def _file_to_wire(work_dir, value):
    if isinstance(value, File):
        return {"file": value.to_ref()}
    kind = None
    if isinstance(value, Output):
        kind, value = value.kind, value.path
    if isinstance(value, (str, os.PathLike)):
        rel = fspath_inside(work_dir, os.fspath(value))
        if rel is None:
            raise ValueError(f"output {os.fspath(value)} is not inside the work folder")
        out = {"work_path": rel}
        if kind is not None:
            out["kind"] = kind
        return out
    raise TypeError(f"an output is a File, a path in the work folder or an Output, not {type(value).__name__}")
