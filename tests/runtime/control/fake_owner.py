"""A control owner that misbehaves, for the client's tests.

    fake_owner.py SOCKET MODE

Listens on SOCKET (mode 0600), prints "ready", then answers each connection after reading the
request to its end: "silent" holds the connection for three seconds without a word, "close" closes
it, "nonce" replies with another owner_nonce, "inconsistent" replies "accepted" with request status
"not_accepted", "nocode" replies "error" without a code. Exits when its standard input closes.
"""

import json
import os
import select
import socket
import sys
import time


def reply_for(request, mode):
    reply = {
        "version": 1,
        "folder_digest": request["folder_digest"],
        "plan": request["plan"],
        "invocation_id": request["invocation_id"],
        "owner_nonce": request["owner_nonce"],
        "outcome": "accepted" if request["operation"] == "cancel" else "inspected",
        "request_status": "accepted" if request["operation"] == "cancel" else "not_accepted",
        "phase": "cancel_requested" if request["operation"] == "cancel" else "running",
        "code": None,
    }
    if mode == "nonce":
        reply["owner_nonce"] = "f" * 32
    elif mode == "inconsistent":
        reply["outcome"] = "accepted"
        reply["request_status"] = "not_accepted"
    elif mode == "nocode":
        reply["outcome"] = "error"
    return (json.dumps(reply, separators=(",", ":")) + "\n").encode()


def main():
    path, mode = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o600)
    listener.listen(16)
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([listener, sys.stdin], [], [])
        if sys.stdin in ready:
            return
        connection, _ = listener.accept()
        with connection:
            data = b""
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                data += chunk
            if mode == "silent":
                time.sleep(3)
            elif mode != "close":
                connection.sendall(reply_for(json.loads(data), mode))


main()
