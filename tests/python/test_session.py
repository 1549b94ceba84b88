"""The session: initialize, shutdown and exit, and what the host does with input it cannot read."""

import sys
import unittest

from harness import HostCase, frame


class SessionTest(HostCase):
    def test_initialize_names_the_protocol_and_the_host(self):
        host = self.start(initialize=False)
        result = host.initialize()
        version = sys.version_info
        self.assertEqual(result, {"protocol": "zu-node-protocol-v1", "host": {
            "language": "python", "version": f"{version.major}.{version.minor}.{version.micro}",
            "sdk_version": "0.5.0"}})
        self.assert_error(host.call("initialize", {"protocol": "zu-node-protocol-v1"}), -32600)

    def test_another_protocol_is_a_mismatch_naming_both(self):
        host = self.start(initialize=False)
        reply = host.call("initialize", {"protocol": "zu-node-protocol-v2", "engine": {"name": "zezuv-ud",
                          "version": "9"}, "project_root": str(self.project), "sources": []})
        error = self.assert_error(reply, -32003)
        self.assertEqual(error["data"], {"engine_protocol": "zu-node-protocol-v2",
                                         "host_protocol": "zu-node-protocol-v1"})
        # the session is still unopened: a correct initialize is served afterwards
        self.assertEqual(host.initialize()["protocol"], "zu-node-protocol-v1")

    def test_requests_before_initialize_and_unknown_methods_are_refused(self):
        host = self.start(initialize=False)
        self.assert_error(host.call("describe", {"targets": [], "builtins": False}), -32600)
        host.initialize()
        error = self.assert_error(host.call("frobnicate", {}), -32601)
        self.assertIn("frobnicate", error["message"])
        self.assert_error(host.call("initialize", {"protocol": "zu-node-protocol-v1"}), -32600)

    def test_shutdown_then_exit_ends_with_status_0(self):
        host = self.start()
        self.assertEqual(host.call("shutdown"), {"jsonrpc": "2.0", "id": 2, "result": None})
        self.assert_error(host.call("describe", {"targets": [], "builtins": False}), -32600)
        host.notify("exit")
        self.assertEqual(host.wait(), 0)

    def test_end_of_input_ends_the_host(self):
        for shutdown, status in ((True, 0), (False, 1)):
            with self.subTest(shutdown=shutdown):
                host = self.start()
                if shutdown:
                    host.call("shutdown")
                host.proc.stdin.close()
                self.assertEqual(host.wait(), status)

    def test_exit_without_shutdown_ends_with_status_1(self):
        host = self.start()
        host.notify("exit")
        self.assertEqual(host.wait(), 1)

    def test_bodies_that_are_not_json_rpc_are_answered_and_the_session_goes_on(self):
        cases = [
            # (frame body, expected id, expected code)
            (b'{"jsonrpc":"2.0","id":7,"method":"describe","params":{"a":1,"a":2}}', 7, -32700),
            (b'{"jsonrpc":"2.0","id":8,"method":"describe","params":{"x":NaN}}', 8, -32700),
            (b'{"jsonrpc":"2.0","id":9,"method":"run","params":"\xff"}', 9, -32700),
            (b'{"jsonrpc":"2.0","id":10,"method":"describe","params":5}', 10, -32600),
            (b'{"jsonrpc":"1.0","id":11,"method":"describe"}', 11, -32600),
            (b'[{"jsonrpc":"2.0","id":12,"method":"describe"}]', None, -32600),
            (b'{"jsonrpc":"2.0","method":"describe","id":{"x":1}}', None, -32600),
            (b'not json at all', None, -32700),
        ]
        host = self.start()
        for body, rid, code in cases:
            with self.subTest(body=body):
                host.write(frame(body))
                reply = host.receive()
                self.assertEqual(reply.get("id"), rid, reply)
                self.assertEqual(reply["error"]["code"], code, reply)
        self.assertEqual(host.call("describe", {"targets": [], "builtins": False})["result"],
                         {"modules": [], "builtins": []})

    def test_an_unreadable_frame_header_is_reported_and_ends_the_host(self):
        for header in (b"Content-Length: 12a\r\n\r\n", b"Content-Length: 5\n\n", b"Content-Type: x\r\n\r\n",
                       b"Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", b"no colon here\r\n\r\n"):
            with self.subTest(header=header):
                host = self.start()
                host.write(header)
                reply = host.receive()
                self.assertIsNone(reply["id"])
                self.assertEqual(reply["error"]["code"], -32700)
                self.assertEqual(host.wait(), 1)

    def test_a_body_cut_short_by_the_end_of_input_ends_the_host(self):
        host = self.start()
        host.write(b"Content-Length: 50\r\n\r\n{\"jsonrpc\"")
        host.proc.stdin.close()
        reply = host.receive()
        self.assertIn("the stream ended after 10 of a frame's 50 bytes", reply["error"]["message"])
        self.assertEqual(host.wait(), 1)

    def test_frames_split_across_writes_and_extra_headers_are_read(self):
        host = self.start()
        body = b'{"jsonrpc":"2.0","id":5,"method":"describe","params":{"targets":[],"builtins":false}}'
        data = b"X-Note: ignored\r\ncontent-LENGTH:  " + str(len(body)).encode() + b"\t\r\n\r\n" + body
        for i in range(0, len(data), 7):
            host.write(data[i:i + 7])
        self.assertEqual(host.receive()["result"], {"modules": [], "builtins": []})


if __name__ == "__main__":
    unittest.main()
