"""run: a project node's body, every request it sends the engine, its answers, failures and cancels."""

import base64
import json
import os
import select
import threading
import unittest

from harness import HostCase, Refuse, Store, run_params

NODES = '''
import subprocess
import sys
import time
from velto import node, NodeFailure, Result, Output, tool, ToolError, EngineError


@node(inputs={"image": "image", "refs": "image[]?", "views": "image{}?"},
      outputs={"image": "image/png", "notes": "text", "extra": "file[]"},
      params={"prompt": {"type": "string"}, "count": {"type": "integer", "default": 2},
              "pick": {"type": "object", "x-zu-optional": True}},
      calls={"image.edit": 1}, resources=["prompts/a.md"])
def everything(ctx, image, refs, views, prompt, count, pick):
    print("a node's print goes to standard error")
    subprocess.run(["cat"], check=True)  # a child reading the host's input must not eat frames
    ctx.progress("editing", 0.25)
    answer = ctx.capability("image.edit", {"image": image, "prompt": prompt, "refs": refs})
    ctx.fact("seed", answer.data["seed"])
    ctx.annotate(shape="point", at=[0.5, 0.5], label="centre")
    text = ctx.render_prompt("prompts/a.md", {"subject": "cat"}, picture=image)
    notes = ctx.path("out", "notes.txt")
    notes.write_text(text)
    put_path = ctx.put_file(notes, kind="text/plain")
    put_bytes = ctx.put_bytes(b"hi", name="hi.bin")
    put_json = ctx.put_json({"b": [1, 2]})

    @tool
    def add(a: int, b: int):
        """Adds two numbers."""
        return a + b

    @tool(description="Always fails.")
    def broken():
        raise ToolError("out of paint")

    agent = ctx.agent("add 2 and 3", system="be brief", tools=[add, broken], max_steps=4,
                      submit={"type": "object"}, check=lambda v: None if v.get("sum") == 5 else "wrong sum")
    return Result({"image": answer.files["image"], "notes": Output(notes, "text/plain"),
                   "extra": [put_path, put_bytes, put_json]},
                  facts={"count": count, "pick": pick, "views": sorted(views), "agent": agent.value,
                         "turns": agent.turns, "params_file": ctx.params["pick"]["file"].name if pick else None},
                  marks=[{"shape": "box", "box": [0, 0, 1, 1]}])


@node(outputs={"image": "image"})
def fails(ctx):
    raise NodeFailure("the sky is not blue enough", facts={"blue": 0.2}, marks=[{"label": "sky"}])


@node
def raises(ctx):
    {}["missing"]


@node
def refused_call(ctx):
    ctx.capability("image.generate", {"prompt": "x"})


@node
def caught_call(ctx):
    try:
        ctx.capability("image.generate", {"prompt": "x"})
    except EngineError as e:
        raise NodeFailure(f"no picture: {e.message} ({e.code})")


@node
def waits(ctx):
    ctx.fact("waiting", True)
    if not ctx.wait_cancelled(20):
        return {}
    ctx.check_cancelled()


@node
def spawns(ctx):
    child = subprocess.Popen(["sleep", "302"])
    ctx.fact("child", child.pid)
    while True:
        time.sleep(0.05)


@node
def slow_fact(ctx, name="x"):
    ctx.fact(ctx.run_id, 1)
    return {}


@node(outputs={"image": "image"})
def bad_output(ctx):
    return {"image": "/etc/passwd"}


@node
def bad_fact(ctx):
    return Result({}, facts={"colours": {"red"}})


@node
def threads(ctx):
    import threading
    here = threading.current_thread()
    here.served = getattr(here, "served", 0) + 1
    return Result({}, facts={"served_here": here.served})


not_a_node = 3
'''


class RunTest(HostCase):
    def setUp(self):
        super().setUp()
        self.write("nodes/all.py", NODES)
        self.write("prompts/a.md", "A ${{ vars.subject }}.")
        self.store = Store(self.project / ".zu/cache")
        self.work = self.project / ".zu/cache/work/run-1"
        self.work.mkdir(parents=True)

    def body(self, attribute):
        return {"path": "nodes/all.py", "attribute": attribute}

    def test_a_body_makes_every_request_and_answers_with_outputs_facts_and_marks(self):
        image = self.store.put(b"\x89PNG fake", "image/png", "in.png", facts={"bytes": 9, "kind": "image/png",
                                                                                  "width": 4, "height": 2})
        ref = self.store.put(b"ref", "image/png", "ref.png")
        view = self.store.put(b"view", "image/png", "front.png", key="front")
        picked = self.store.put(b"pick", "file", "pick.bin")
        edited = self.store.put(b"edited", "image/png", "out.png")
        seen = {}

        def capability(params):
            seen["capability"] = params
            return {"key": "k" * 64, "cached": False, "cost_usd": 0.25, "files": {"image": edited},
                    "data": {"seed": 7}}

        def record(method, result):
            def handler(params):
                seen.setdefault(method, []).append(params)
                return result(params) if callable(result) else result
            return handler

        def file_put(params):
            seen.setdefault("file.put", []).append(params)
            if "work_path" in params:
                data = (self.work / params["work_path"]).read_bytes()
            elif "base64" in params:
                data = base64.b64decode(params["base64"])
            else:
                data = json.dumps(params["json"]).encode()
            ref = self.store.put(data, params.get("kind") or "file", params.get("name") or "file")
            seen.setdefault("put refs", []).append(ref)
            return ref

        def agent_run(params):
            seen["agent.run"] = params
            replies = []
            for name, arguments in (("add", {"a": 2, "b": 3}), ("broken", {}), ("nope", {}), ("add", {"a": 1})):
                replies.append(host.call("tool.invoke", {"run_id": params["run_id"], "agent_id": params["agent_id"],
                                                         "call_id": "c1", "name": name, "arguments": arguments},
                                         handlers=handlers)["result"])
            seen["tool replies"] = replies
            checks = [host.call("agent.check", {"run_id": params["run_id"], "agent_id": params["agent_id"],
                                                "value": {"sum": v}}, handlers=handlers)["result"] for v in (4, 5)]
            seen["checks"] = checks
            return {"submitted": {"sum": 5}, "transcript": [], "turns": 2, "cost_usd": 0.01}

        handlers = {
            "capability": capability, "fact": record("fact", {}), "annotate": record("annotate", {}),
            "prompt.render": record("prompt.render", {"text": "A cat."}), "file.put": file_put,
            "agent.run": agent_run,
        }
        notifications = []
        host = self.start()
        params = run_params("run-1", self.work, self.body("everything"),
                            params={"prompt": "make it red", "pick": {"file": None, "why": "x"}},
                            param_files={"/pick/file": picked},
                            inputs={"image": image, "refs": {"list": [ref]}, "views": {"collection": [["front", view]]}},
                            resources={"prompts/a.md": str(self.project / "prompts/a.md")})
        reply = host.call("run", params, handlers=handlers, notifications=notifications)
        self.assertIn("result", reply, reply)
        result = reply["result"]
        self.assertEqual(result["outputs"], {
            "image": {"file": edited}, "notes": {"work_path": "out/notes.txt", "kind": "text/plain"},
            "extra": {"list": [{"file": r} for r in seen["put refs"]]}})
        self.assertEqual([r["size"] for r in seen["put refs"]], [6, 2, len(json.dumps({"b": [1, 2]}))])
        self.assertEqual(result["facts"], {"count": 2, "pick": {"file": {"file": picked["digest"]}, "why": "x"},
                                           "views": ["front"], "agent": {"sum": 5}, "turns": 2,
                                           "params_file": "pick.bin"})
        self.assertEqual(result["marks"], [{"shape": "box", "box": [0, 0, 1, 1]}])
        # what the engine was asked, and in what words
        self.assertEqual(seen["capability"], {"run_id": "run-1", "capability": "image.edit", "request": {
            "image": {"file": image["digest"]}, "prompt": "make it red", "refs": [{"file": ref["digest"]}]}})
        self.assertEqual(seen["fact"], [{"run_id": "run-1", "name": "seed", "value": 7}])
        self.assertEqual(seen["annotate"], [{"run_id": "run-1", "mark": {"shape": "point", "at": [0.5, 0.5],
                                                                           "label": "centre"}}])
        self.assertEqual(seen["prompt.render"], [{"run_id": "run-1", "path": "prompts/a.md", "variables": {
            "subject": "cat", "picture": {"file": image["digest"]}}}])
        self.assertEqual(seen["file.put"], [
            {"run_id": "run-1", "work_path": "out/notes.txt", "kind": "text/plain"},
            {"run_id": "run-1", "base64": "aGk=", "name": "hi.bin"},
            {"run_id": "run-1", "json": {"b": [1, 2]}}])
        agent = seen["agent.run"]
        self.assertEqual(agent["tools"], [
            {"name": "add", "description": "Adds two numbers.", "parameters": {
                "type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                "required": ["a", "b"]}},
            {"name": "broken", "description": "Always fails.", "parameters": {"type": "object", "properties": {}}}])
        self.assertEqual((agent["system"], agent["instructions"], agent["max_steps"], agent["submit"], agent["check"]),
                         ("be brief", "add 2 and 3", 4, {"type": "object"}, True))
        self.assertEqual(seen["tool replies"][:3], [{"content": 5}, {"error": "out of paint"},
                                                    {"error": "no tool named nope"}])
        self.assertIn("error", seen["tool replies"][3])
        self.assertEqual(seen["checks"], [{"refusal": "wrong sum"}, {"refusal": None}])
        self.assertEqual(notifications, [{"jsonrpc": "2.0", "method": "progress",
                                          "params": {"run_id": "run-1", "text": "editing", "fraction": 0.25}}])
        self.assertTrue(host.stderr_holds("a node's print goes to standard error"), host.stderr)
        # the agent is gone once its run ended
        late = host.call("tool.invoke", {"run_id": "run-1", "agent_id": agent["agent_id"], "call_id": None,
                                         "name": "add", "arguments": {"a": 1, "b": 1}})
        self.assert_error(late, -32602)

    def test_failures_answer_with_their_codes_and_data(self):
        host = self.start()
        not_live = {"capability": "image.generate", "route": "m@p", "key": "a" * 64}
        handlers = {"capability": lambda p: (_ for _ in ()).throw(
            Refuse(-32013, "image.generate on m@p is a paid call the stand-in declined", dict(not_live, transcript=[])))}
        cases = [
            ("fails", -32000, "the sky is not blue enough", {"facts": {"blue": 0.2}, "marks": [{"label": "sky"}]}),
            ("refused_call", -32013, "image.generate on m@p is a paid call the stand-in declined", not_live),
            ("caught_call", -32000, "no picture: image.generate on m@p is a paid call the stand-in declined "
                                    "(-32013)", None),
            ("not_a_node", -32004, "nodes/all.py: not_a_node is not declared with @node", None),
            ("nothing_here", -32004, "nodes/all.py: nothing_here is not declared with @node", None),
        ]
        for attribute, code, message, data in cases:
            with self.subTest(attribute=attribute):
                reply = host.call("run", run_params("run-1", self.work, self.body(attribute)), handlers=handlers)
                error = self.assert_error(reply, code, message)
                self.assertEqual(error.get("data"), data)
        error = self.assert_error(host.call("run", run_params("run-1", self.work, self.body("raises"))), -32001, "'missing'")
        self.assertEqual(error["data"]["exception"], "KeyError")
        self.assertIn('{}["missing"]', error["data"]["traceback"])
        self.assertTrue(host.stderr_holds("KeyError"), host.stderr)
        error = self.assert_error(host.call("run", run_params("run-1", self.work, self.body("bad_fact"))), -32001)
        self.assertEqual(error["data"]["exception"], "TypeError")
        error = self.assert_error(host.call("run", run_params("run-1", self.work, self.body("bad_output"))), -32001)
        self.assertIn("not inside the work folder", error["message"])
        self.assert_error(host.call("run", run_params("run-1", self.work, {"path": "nodes/none.py",
                                                                           "attribute": "x"})), -32004,
                          "nodes/none.py: no such file")
        self.assert_error(host.call("run", run_params("run-1", self.work, {"builtin": "zu/image.blur@1"})), -32000,
                          "velto has no built-in body zu/image.blur@1")
        self.assert_error(host.call("run", {"run_id": 3}), -32602)

    def test_cancel_raises_the_flag_of_that_run_and_it_answers_cancelled(self):
        host = self.start()
        rid = host.request("run", run_params("run-1", self.work, self.body("waits")))
        fact = host.receive()
        self.assertEqual(fact["method"], "fact")
        host.send({"jsonrpc": "2.0", "id": fact["id"], "result": {}})
        host.notify("$/cancel", {"id": rid + 100})  # another request: nothing happens
        host.notify("$/cancel", {"id": rid})
        self.assert_error(host.answer(rid), -32002)
        # the host serves on after a cancel
        self.assertIn("result", host.call("describe", {"targets": [], "builtins": False}))

    def test_the_end_of_its_input_ends_what_its_nodes_started(self):
        # As when the engine is killed: nobody else would end the node's child.
        host = self.start()
        host.request("run", run_params("run-1", self.work, self.body("spawns")))
        fact = host.receive()
        self.assertEqual(fact["params"]["name"], "child")
        child = os.pidfd_open(fact["params"]["value"])
        try:
            host.proc.stdin.close()
            self.assertEqual(host.wait(), 1)  # its own exit, not the group's kill
            self.assertEqual(select.select([child], [], [], 5)[0], [child])
        finally:
            os.close(child)

    def test_runs_are_served_side_by_side(self):
        host = self.start()
        first = host.request("run", run_params("run-a", self.work, self.body("slow_fact")))
        second = host.request("run", run_params("run-b", self.work, self.body("slow_fact")))
        asked = [host.receive(), host.receive()]
        # both bodies wait on the engine at once; answer them in the other order
        self.assertEqual(sorted(m["params"]["name"] for m in asked), ["run-a", "run-b"])
        for message in reversed(asked):
            host.send({"jsonrpc": "2.0", "id": message["id"], "result": {}})
        replies = {host.receive()["id"], host.receive()["id"]}
        self.assertEqual(replies, {first, second})

    def test_requests_one_after_another_reuse_their_threads(self):
        host = self.start()
        served = [host.call("run", run_params(f"run-{i}", self.work, self.body("threads")))["result"]["facts"]["served_here"]
                  for i in range(30)]
        # A thread that has just answered may not be idle yet when the next request comes: a second one
        # starts then, and the two take turns. Not one thread per request.
        self.assertLess(served.count(1), 5, served)

    def test_an_engine_error_without_an_id_leaves_the_host_serving(self):
        host = self.start()
        host.send({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "cannot read"}})
        host.send({"jsonrpc": "2.0", "id": 99, "result": {}})  # an answer to nothing pending
        self.assertIn("result", host.call("describe", {"targets": [], "builtins": False}))
        self.assertTrue(host.stderr_holds("cannot read"), host.stderr)


if __name__ == "__main__":
    unittest.main()
