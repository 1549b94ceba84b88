#!/usr/bin/env python3
"""The project service end to end: the built program started as a background or foreground service on
a free loopback port, probed over HTTP with the token of its descriptor, stopped, raced, killed and
refused; plans and runs registered with it; and `view` serving until Ctrl-C. A finalizer SIGKILLs
whatever a case leaves running.

usage: service_cases.py BINARY SAMPLE_PROJECT [unittest names...]
"""

import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from foreground import Served, as_another_uid, opened_page, owner_session, split_address
from processes import alive, command_line, gone

BINARY = None
SAMPLE = None
PROVIDER_VARIABLES = ["NQ_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "FAL_KEY", "TRIPO_API_KEY",
                      "ELEVENLABS_API_KEY", "NQ_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL", "FAL_BASE_URL",
                      "ELEVENLABS_BASE_URL"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # connections in TIME_WAIT do not count
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def lock_is_free(path):
    with open(path, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(f, fcntl.LOCK_UN)
            return True
        except BlockingIOError:
            return False


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def processes_in(folder):
    """The live processes whose working directory is the folder (a losing child would be one)."""
    found = []
    for pid in map(int, filter(str.isdigit, os.listdir("/proc"))):
        try:
            if alive(pid) and os.path.realpath(f"/proc/{pid}/cwd") == os.path.realpath(folder):
                found.append(pid)
        except OSError:
            pass
    return found


class LockHolder:
    """flock(1) holding a lock file in a session of its own, so that the whole session can be killed."""

    def __init__(self, path):
        self.process = subprocess.Popen(["flock", "--exclusive", path, "-c", "echo held; exec sleep 600"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        start_new_session=True)
        if self.process.stdout.readline() != "held\n":
            self.close()
            raise AssertionError(f"flock did not take {path}")

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.process.stdout.close()


class ServiceCase(unittest.TestCase):
    """A fresh copy of the sample project; every service it starts is SIGKILLed at the end."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="zu-service-")
        self.project = os.path.join(self.scratch, "sample")
        shutil.copytree(SAMPLE, self.project, ignore=shutil.ignore_patterns(".venv", "runs", ".zu"))
        self.service_dir = os.path.join(self.project, ".zu", "service")
        self.pids = set()
        self.env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARIABLES}
        self.env.pop("VELTO_ZU_SERVICE_ATTEMPT", None)
        self.env.pop("VELTO_ZU_INVOKER", None)

    def tearDown(self):
        try:
            with open(os.path.join(self.scratch, "grandchildren")) as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        except OSError:
            pass
        descriptor = self.descriptor()
        if descriptor:
            self.pids.add(descriptor["pid"])
        for pid in self.pids:
            command = command_line(pid)
            if command is not None and os.path.basename(BINARY).encode() in command:
                os.kill(pid, signal.SIGKILL)
                # A killed process still tears down its memory; the case ends once it has.
                gone(pid)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def zu(self, *args, cwd=None, env=None, timeout=120):
        done = subprocess.run([BINARY, *args], cwd=cwd or self.project, env=env or self.env, capture_output=True,
                              text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def descriptor(self):
        try:
            with open(os.path.join(self.service_dir, "instance.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def page_secret(self):
        with open(os.path.join(self.service_dir, "page-secret.json")) as f:
            return json.load(f)["secret"]

    def printed(self, port):
        """The line start and status print: the address with the service's page secret."""
        return f"http://127.0.0.1:{port}/?token={self.page_secret()}\n"

    def start_background(self, *extra, cwd=None, env=None):
        """`start --background` on a free port, retried when another program took the port first."""
        for _ in range(5):
            port = free_port()
            status, out, err = self.zu("start", "--background", "--port", str(port), *extra, cwd=cwd, env=env)
            if status == 2 and "is in use" in err:
                continue
            self.assertEqual((status, err), (0, ""), out)
            descriptor = self.descriptor()
            self.pids.add(descriptor["pid"])
            return port, out
        raise AssertionError("no free port could be used")

    def api(self, path, token=None, method="GET", port=None):
        descriptor = self.descriptor()
        port = port or descriptor["port"]
        request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
        if token is not None:
            request.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as refused:
            return refused.code, None

    def status_of(self, path, token):
        request = urllib.request.Request(f"http://127.0.0.1:{self.descriptor()['port']}{path}")
        request.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status
        except urllib.error.HTTPError as refused:
            return refused.code

    def stop(self):
        status, out, err = self.zu("stop")
        self.assertEqual((status, out, err), (0, "ZU service: stopped\n", ""))


class Lifecycle(ServiceCase):
    def test_start_status_stop_in_a_fresh_project(self):
        status, out, err = self.zu("status")
        self.assertEqual((status, out, err), (1, "ZU service: stopped\n", ""))
        status, out, _ = self.zu("status", "--json")
        stopped = json.loads(out)
        self.assertEqual(status, 1)
        self.assertEqual(list(stopped), ["kind", "state", "protocol_version", "project_id", "instance_id", "pid", "url"])
        self.assertEqual((stopped["state"], stopped["protocol_version"], stopped["instance_id"], stopped["pid"],
                          stopped["url"]), ("stopped", 1, None, None, None))

        port, out = self.start_background()
        url = f"http://127.0.0.1:{port}/"
        self.assertEqual(out, self.printed(port))
        descriptor = self.descriptor()
        self.assertEqual(list(descriptor), ["port", "project_id", "instance_id", "pid", "token"])
        self.assertEqual(os.stat(os.path.join(self.service_dir, "instance.json")).st_mode & 0o777, 0o600)
        self.assertTrue(alive(descriptor["pid"]))
        status, out, err = self.zu("status")
        self.assertEqual((status, out, err), (0, self.printed(port), ""))
        status, out, _ = self.zu("status", "--json")
        running = json.loads(out)
        self.assertEqual((status, running["state"], running["pid"], running["url"], running["instance_id"]),
                         (0, "running", descriptor["pid"], url, descriptor["instance_id"]))
        self.assertEqual(self.api("/api/service", descriptor["token"])[1], running)
        self.assertEqual(self.api("/api/service")[0], 401)
        # The page's secret reads the project and nothing else; the bearer token of status and stop
        # reads nothing of the project.
        secret = self.page_secret()
        self.assertNotEqual(secret, descriptor["token"])
        self.assertEqual(os.stat(os.path.join(self.service_dir, "page-secret.json")).st_mode & 0o777, 0o600)
        self.assertEqual(self.api("/api/catalog", secret)[1]["kind"], "zu-service-index-v1")
        self.assertEqual(self.api("/api/catalog")[0], 401)
        self.assertEqual(self.api("/api/catalog", descriptor["token"])[0], 401)
        self.assertEqual(self.api("/api/service", secret)[0], 401)
        self.assertEqual(self.api("/api/service/stop", secret, method="POST")[0], 401)

        # Already running on the expected port: the status again; another port is refused.
        status, out, err = self.zu("start")
        self.assertEqual((status, out, err), (0, self.printed(port), ""))
        status, out, err = self.zu("start", "--port", str(port + 1 if port < 65535 else port - 1))
        self.assertEqual((status, out, err),
                         (2, "", "zezuv-ud: ZU is already running on a different port; stop it before changing ports\n"))

        self.stop()
        self.assertTrue(gone(descriptor["pid"]), "the stopped service's process ends")
        self.assertTrue(port_is_free(port))
        self.assertTrue(lock_is_free(os.path.join(self.service_dir, "process.lock")))
        self.assertFalse(os.path.exists(os.path.join(self.service_dir, "instance.json")))
        with open(os.path.join(self.service_dir, "settings.json")) as f:
            self.assertEqual(json.load(f), {"port": port})
        self.assertEqual(self.zu("stop"), (0, "ZU service: stopped\n", ""))  # nothing to stop is success
        self.assertEqual([n for n in os.listdir(self.service_dir) if n.endswith(".tmp")], [])

        # The remembered port, and new ids for the new instance.
        status, out, err = self.zu("start", "--background")
        if status == 2 and "is in use" in err:
            self.skipTest("another program took the remembered port meanwhile")
        self.assertEqual((status, out, err), (0, self.printed(port), ""))
        again = self.descriptor()
        self.pids.add(again["pid"])
        self.assertNotEqual((again["instance_id"], again["token"]), (descriptor["instance_id"], descriptor["token"]))
        # The page's secret stays, so open pages and bookmarks keep working; removed while the service
        # is stopped, it is made anew at the next start.
        self.assertEqual(self.page_secret(), secret)
        self.assertEqual(self.api("/api/catalog", secret)[0], 200)
        self.stop()
        os.remove(os.path.join(self.service_dir, "page-secret.json"))
        status, out, err = self.zu("start", "--background")
        if status == 2 and "is in use" in err:
            self.skipTest("another program took the remembered port meanwhile")
        self.pids.add(self.descriptor()["pid"])
        self.assertEqual((status, out, err), (0, self.printed(port), ""))
        self.assertNotEqual(self.page_secret(), secret)
        self.assertEqual(self.api("/api/catalog", secret)[0], 401)
        self.stop()

    def test_start_in_a_sub_folder_serves_the_project_it_is_in(self):
        # The child is started from the canonical root with "--project .", so it finds the same ve.veve.
        sub = os.path.join(self.project, "workflows", "deeper")
        os.makedirs(sub)
        port, out = self.start_background(cwd=sub)
        self.assertEqual(out, self.printed(port))
        self.assertEqual(self.zu("status")[0], 0)
        with open(f"/proc/{self.descriptor()['pid']}/cwd/ve.veve") as f:
            self.assertIn("project/v1", f.read())
        self.assertEqual(os.path.realpath(f"/proc/{self.descriptor()['pid']}/cwd"), os.path.realpath(self.project))
        status, out, err = self.zu("stop", "--project", sub, cwd=self.scratch)
        self.assertEqual((status, out), (0, "ZU service: stopped\n"))

    def test_logs(self):
        self.assertEqual(self.zu("logs"), (0, "", ""))  # never ran in the background
        for lines in ("0", "10001"):
            self.assertEqual(self.zu("logs", "--lines", lines), (2, "", "zezuv-ud: --lines must be from 1 to 10000\n"))
        os.makedirs(self.service_dir, exist_ok=True)
        log = os.path.join(self.service_dir, "service.log")
        # 3 MiB: only the complete lines of the last MiB count; invalid UTF-8 is printed as U+FFFD.
        line = "x" * 99 + "\n"
        with open(log, "wb") as f:
            f.write(line.encode() * (3 * 1024 * 1024 // 100))
            f.write(b"bad \xff byte\nlast line\n")
        status, out, err = self.zu("logs", "--lines", "2")
        self.assertEqual((status, out, err), (0, "bad \ufffd byte\nlast line\n", ""))
        status, out, _ = self.zu("logs", "--lines", "10000")
        printed = out.split("\n")[:-1]
        self.assertEqual(len(printed), 10000)
        status, out, _ = self.zu("logs")
        self.assertEqual(len(out.split("\n")) - 1, 100)
        os.remove(log)
        os.symlink("/etc/hostname", log)
        self.assertEqual(self.zu("logs"), (2, "", "zezuv-ud: service log must be a regular local file\n"))

    def test_a_killed_service_reads_as_stopped_and_its_port_is_never_contacted(self):
        port, _ = self.start_background()
        first = self.descriptor()
        os.kill(first["pid"], signal.SIGKILL)
        self.assertTrue(gone(first["pid"]), "the killed service ends")
        wait_until(lambda: port_is_free(port), "the port to be released")
        # Someone else listens on the dead service's port now; the stale descriptor must not lead there.
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(8)
        listener.settimeout(0.3)
        self.assertEqual(self.zu("status"), (1, "ZU service: stopped\n", ""))
        self.assertEqual(self.zu("stop"), (0, "ZU service: stopped\n", ""))
        with self.assertRaises(socket.timeout):
            listener.accept()
        listener.close()
        _, _ = self.start_background()
        second = self.descriptor()
        self.assertNotEqual((second["instance_id"], second["pid"]), (first["instance_id"], first["pid"]))
        self.stop()

    def test_the_launchers_session_can_die_and_the_service_lives_on(self):
        for _ in range(5):
            port = free_port()
            launcher = subprocess.Popen([BINARY, "start", "--background", "--port", str(port)], cwd=self.project,
                                        env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
            out, err = launcher.communicate(timeout=60)
            if launcher.returncode == 2 and "is in use" in err:
                continue
            break
        self.assertEqual((launcher.returncode, out), (0, self.printed(port)), err)
        pid = self.descriptor()["pid"]
        self.pids.add(pid)
        try:
            os.killpg(launcher.pid, signal.SIGKILL)  # whatever is left in the launcher's session
        except ProcessLookupError:
            pass
        self.assertTrue(alive(pid))
        self.assertEqual(self.zu("status")[0], 0)
        self.stop()

    def test_a_service_holding_the_lock_without_answering_is_waited_for_ten_seconds(self):
        os.makedirs(self.service_dir, exist_ok=True)
        lock = os.path.join(self.service_dir, "process.lock")
        holder = LockHolder(lock)
        try:
            began = time.monotonic()
            status, out, err = self.zu("start", "--port", str(free_port()))
            waited = time.monotonic() - began
            self.assertEqual((status, out), (2, ""))
            self.assertEqual(err, "zezuv-ud: the project service holds its lock but does not answer; stop it with "
                                  "zezuv-ud stop, then start it again\n")
            self.assertGreaterEqual(waited, 10)
            self.assertEqual(self.zu("status"), (1, "ZU service: running, not answering\n", ""))
            # No descriptor names the holder as this project's service: it is not signalled.
            self.assertEqual(self.zu("stop"), (1, "ZU service: running, not answering\n", ""))
            self.assertEqual(holder.process.poll(), None)
        finally:
            holder.close()


class Races(ServiceCase):
    def test_two_background_starts_at_once_give_one_service(self):
        port = free_port()
        starts = [subprocess.Popen([BINARY, "start", "--background", "--port", str(port)], cwd=self.project,
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                  for _ in range(2)]
        outcomes = [(p.communicate(timeout=60), p.returncode) for p in starts]
        outcomes = [(status, out, err) for (out, err), status in outcomes]
        self.pids.add(self.descriptor()["pid"])
        self.assertEqual(outcomes, [(0, self.printed(port), "")] * 2)
        self.assertEqual(processes_in(self.project), [self.descriptor()["pid"]])
        self.stop()

    def test_two_foreground_starts_at_once_give_one_service(self):
        port = free_port()
        starts = [subprocess.Popen([BINARY, "start", "--port", str(port)], cwd=self.project, env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
        for p in starts:
            self.pids.add(p.pid)
        # The loser reports the winner and ends; the winner keeps serving.
        first = [p.stdout.readline() for p in starts]
        wait_until(lambda: sum(p.poll() is not None for p in starts) == 1, "the losing start to end")
        loser = next(p for p in starts if p.poll() is not None)
        winner = next(p for p in starts if p.poll() is None)
        # Both print the address that opens: the winner its own, the loser the winner's, as status does.
        self.assertEqual((first[starts.index(winner)], first[starts.index(loser)]),
                         (self.printed(port), self.printed(port)))
        self.assertEqual(loser.returncode, 0)
        self.assertEqual(self.descriptor()["pid"], winner.pid)
        self.stop()
        self.assertEqual(winner.wait(timeout=30), 0)
        self.assertTrue(port_is_free(port))


    def test_a_request_held_open_does_not_keep_the_service_past_its_grace(self):
        port, _ = self.start_background()
        pid = self.descriptor()["pid"]
        held = socket.create_connection(("127.0.0.1", port))
        held.sendall(b"GET /api/catalog HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)  # never finished
        began = time.monotonic()
        self.stop()
        self.assertLess(time.monotonic() - began, 8)
        self.assertTrue(gone(pid), "the stopped service's process ends")
        self.assertFalse(os.path.exists(os.path.join(self.service_dir, "instance.json")))
        self.assertTrue(os.path.exists(os.path.join(self.service_dir, "settings.json")))
        held.close()


class Refusals(ServiceCase):
    def test_refusals_leave_nothing_behind(self):
        missing = os.path.join(self.scratch, "missing")
        for verb in ("start", "status", "stop", "logs"):
            self.assertEqual(self.zu(verb, "--project", missing),
                             (2, "", "zezuv-ud: --project must name an existing directory\n"))
        self.assertEqual(self.zu("start", "--port", "0"),
                         (2, "", "zezuv-ud: start needs a fixed port from 1 to 65535; use --standalone for an "
                                 "available port\n"))
        self.assertEqual(self.zu("start", "--port", "65536")[0], 2)
        os.makedirs(self.service_dir, exist_ok=True)
        for remembered in ('"8787"', "0", "70000"):
            with open(os.path.join(self.service_dir, "settings.json"), "w") as f:
                f.write('{"port":%s}' % remembered)
            self.assertEqual(self.zu("start"), (2, "", "zezuv-ud: invalid remembered service port; supply --port\n"))
        os.remove(os.path.join(self.service_dir, "settings.json"))

        # A port another program listens on: the background child reports it through its attempt line.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        port = held.getsockname()[1]
        in_use = f"port {port} is in use; choose another with --port N"
        status, out, err = self.zu("start", "--background", "--port", str(port))
        self.assertEqual((status, out, err), (2, "", f"zezuv-ud: ZU service could not start: {in_use}\n"))
        status, out, err = self.zu("start", "--background", "--port", str(port), "--json")
        self.assertEqual(status, 2)
        document = json.loads(out)
        self.assertEqual((document["state"], document["cause"], list(document)[-1]), ("stopped", in_use, "cause"))
        self.assertEqual(self.zu("start", "--port", str(port)), (2, "", f"zezuv-ud: {in_use}\n"))
        held.close()
        self.assertFalse(os.path.exists(os.path.join(self.service_dir, "instance.json")))
        self.assertEqual([n for n in os.listdir(self.service_dir) if n.endswith(".tmp")], [])
        self.assertEqual(self.zu("status"), (1, "ZU service: stopped\n", ""))  # no process left holding the lock
        status, out, _ = self.zu("logs")
        self.assertIn(f": attempt ", out)
        self.assertIn(in_use, out)

    def test_an_incompatible_service_is_reported_and_never_sent_a_stop(self):
        """A fake peer: the lock held by flock(1), a hand-made descriptor and an answer of another instance."""
        import http.server

        requests = []

        class Peer(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                requests.append((self.command, self.path, self.headers.get("Authorization")))
                body = json.dumps({"kind": "zu-service-status-v1", "state": "running", "protocol_version": 1,
                                   "project_id": "other", "instance_id": "i", "pid": 1, "url": "x"}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Peer)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        os.makedirs(self.service_dir, exist_ok=True)
        token = "ab" * 32
        with open(os.path.join(self.service_dir, "instance.json"), "w") as f:
            json.dump({"port": server.server_address[1], "project_id": "p", "instance_id": "i", "pid": 1,
                       "token": token}, f)
        os.chmod(os.path.join(self.service_dir, "instance.json"), 0o600)
        holder = LockHolder(os.path.join(self.service_dir, "process.lock"))
        try:
            self.assertEqual(self.zu("status"), (1, "ZU service: incompatible\n", ""))
            self.assertEqual(self.zu("stop"), (1, "ZU service: incompatible\n", ""))
            self.assertEqual(self.zu("start", "--port", "1")[0], 2)
            # Registration gives no address for a service that does not match: the advice, status 0.
            status, out, err = self.zu("plan", "sketch", "--open")
            self.assertEqual(status, 0)
            self.assertNotIn("view ", out)
            self.assertIn("ZU service is not running.", err)
        finally:
            holder.close()
            server.shutdown()
        self.assertEqual({r[0] for r in requests}, {"GET"})
        self.assertEqual({(r[1], r[2]) for r in requests}, {("/api/service", "Bearer " + token)})


class Secrets(ServiceCase):
    def test_the_service_never_sees_nor_shows_a_key_or_its_token(self):
        env = dict(self.env)
        for name in PROVIDER_VARIABLES:
            env[name] = ("secret-" + name.lower()) if name.endswith("KEY") else "http://127.0.0.1:9/" + name
        with open(os.path.join(self.project, ".env"), "w") as f:
            f.write("FAL_KEY=dotenv-secret-fal\nOPENAI_API_KEY=dotenv-secret-openai\n")
        _, out = self.start_background("--json", env=env)
        descriptor = self.descriptor()
        with open(f"/proc/{descriptor['pid']}/environ", "rb") as f:
            names = {entry.split(b"=", 1)[0].decode() for entry in f.read().split(b"\0") if entry}
        self.assertEqual(names & set(PROVIDER_VARIABLES), set())
        self.assertIn("VELTO_ZU_DISABLE_DOTENV", names)
        for wrong in (None, "0" * 64, descriptor["token"][:-1], self.page_secret()):
            self.assertEqual(self.api("/api/service", wrong)[0], 401)
            self.assertEqual(self.api("/api/service/stop", wrong, method="POST")[0], 401)
        status, json_status, _ = self.zu("status", "--json", env=env)
        self.stop()
        with open(os.path.join(self.service_dir, "service.log")) as f:
            log = f.read()
        for shown in (out, json_status, log):
            self.assertNotIn(descriptor["token"], shown)
            self.assertNotIn(self.page_secret(), shown)
            self.assertNotIn("secret", shown)

    def raw_answer(self, port, target):
        """The status line and head of a GET of the target exactly as written, which no client library sends."""
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        fields = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return int(head[0].split()[1]), fields

    def test_an_address_with_the_secret_leads_only_to_this_origin(self):
        port, out = self.start_background()
        secret = split_address(out.strip())[1]
        plan = self.zu("plan", "sketch", "--open")[1].splitlines()[-1].split()[1]
        entry = split_address(plan)[0][len(f"http://127.0.0.1:{port}"):]
        status, plan_text, _ = self.zu("expand", "sketch")
        with open(os.path.join(self.scratch, "plan.json"), "w") as f:
            f.write(plan_text)
        served = Served(BINARY, ["view", "--plan", os.path.join(self.scratch, "plan.json")], self.project, self.env)
        self.addCleanup(lambda: served.process.poll() is None and served.interrupt())
        viewer_port = int(served.url.rsplit(":", 1)[1].strip("/"))
        for at, token in ((port, secret), (viewer_port, served.secret)):
            for target in (f"//evil.example/?token={token}", f"//evil.example?token={token}",
                           f"/\\evil.example/?token={token}", f"//evil.example/{entry[1:]}?token={token}",
                           f"/{entry[1:-1]}?token={token}"):
                status, fields = self.raw_answer(at, target)
                location = fields.get("location")
                if location is not None:
                    self.assertTrue(location.startswith("/") and not location.startswith(("//", "/\\")),
                                    (target, status, location))
                    self.assertEqual(urllib.parse.urlsplit(location).netloc, "", (target, location))


class Openers(ServiceCase):
    def fake_opener(self, leave_grandchild):
        tools = os.path.join(self.scratch, "tools")
        os.makedirs(tools, exist_ok=True)
        self.opened = os.path.join(self.scratch, "opened")
        script = ["#!/bin/sh", f"{{ printf '%s\\n' \"$#\" \"$@\"; env; }} > '{self.opened}.tmp'",
                  f"mv '{self.opened}.tmp' '{self.opened}'"]
        if leave_grandchild:
            script.append(f"sleep 600 & echo $! >> '{self.scratch}/grandchildren'")
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write("\n".join(script) + "\n")
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        env = dict(self.env, PATH=tools + os.pathsep + self.env.get("PATH", ""), NQ_API_KEY="secret-nq")
        return env

    def opened_with(self):
        wait_until(lambda: os.path.exists(self.opened), "the browser opener to run")
        with open(self.opened) as f:
            lines = f.read().split("\n")
        count = int(lines[0])
        return lines[1:1 + count], lines[1 + count:]

    def test_a_foreground_start_with_open_and_a_lingering_opener_still_stops_cleanly(self):
        env = self.fake_opener(leave_grandchild=True)
        # A page a killed service left behind goes at the next start.
        self.assertEqual(self.zu("status")[0], 1)
        stale = os.path.join(self.service_dir, "open-" + "e" * 32 + ".html")
        with open(stale, "w") as f:
            f.write("left behind")
        port = free_port()
        service = subprocess.Popen([BINARY, "start", "--port", str(port), "--open"], cwd=self.project, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.pids.add(service.pid)
        # In the foreground the service prints the address that opens (in the background its line is
        # its log's, which never holds the secret).
        self.assertEqual(service.stdout.readline(), self.printed(port))
        self.assertFalse(os.path.exists(stale))
        argv, environment = self.opened_with()
        token = self.page_secret()
        self.assertEqual(opened_page(argv, token), f"http://127.0.0.1:{port}/?token={token}")
        self.assertEqual(os.path.dirname(argv[0]), os.path.realpath(self.service_dir))
        self.assertFalse(any(line.startswith("NQ_API_KEY=") for line in environment))
        self.stop()
        self.assertFalse(os.path.exists(argv[0]), "the page goes with the service")
        self.assertEqual(service.wait(timeout=30), 0)
        self.assertTrue(port_is_free(port))
        self.assertTrue(lock_is_free(os.path.join(self.service_dir, "process.lock")))

    def test_plan_open_and_a_stand_in_run_show_their_view_rows(self):
        status, out, err = self.zu("plan", "sketch", "--open")
        self.assertEqual(status, 0)
        self.assertNotIn("view ", out)
        self.assertEqual(err, "zezuv-ud: ZU service is not running. Start this project with `zezuv-ud start "
                              "--background`, then use `zezuv-ud inspect RUN --open` or `zezuv-ud plan TARGET --open`.\n")
        port, _ = self.start_background()
        env = self.fake_opener(leave_grandchild=True)
        status, out, err = self.zu("plan", "sketch", "--open", env=env)
        self.assertEqual((status, err), (0, ""))
        row = out.splitlines()[-1]
        prefix = f"view      http://127.0.0.1:{port}/p/"
        self.assertTrue(row.startswith(prefix), out)
        plan_url = row.split()[1]
        self.assertRegex(plan_url, r"/plans/[0-9a-f]{64}/\?token=" + self.page_secret() + "$")
        plan_page = self.opened_with()[0]
        # The verb has ended; the page waits for the browser until the service it leads to ends.
        self.assertEqual(opened_page(plan_page, self.page_secret()), plan_url)
        with owner_session(plan_url).open(split_address(plan_url)[0] + "api/view", timeout=30) as answer:
            self.assertEqual(json.loads(answer.read())["workflow"]["id"], "sketch")
        # The same plan again gives the same entry.
        self.assertEqual(self.zu("plan", "sketch", "--open")[1].splitlines()[-1], row)

        os.remove(self.opened)
        status, out, err = self.zu("run", "sketch", "--stand-in", "stand_ins/sketch.py#answer", "--open", env=env)
        self.assertEqual(status, 0, err)
        rows = [line for line in out.splitlines() if line.startswith("view ")]
        self.assertEqual(len(rows), 1, out)
        self.assertRegex(rows[0], rf"^view      http://127\.0\.0\.1:{port}/p/[0-9a-f]+/runs/[0-9a-f]{{64}}/\?token=[0-9a-f]{{64}}$")
        run_page = self.opened_with()[0]
        self.assertEqual(opened_page(run_page, self.page_secret()), rows[0].split()[1])
        folder = next(line.split()[1] for line in out.splitlines() if line.startswith("run "))
        self.assertTrue(lock_is_free(os.path.join(self.project, folder, "run.lock")))
        run_url = rows[0].split()[1]
        with owner_session(run_url).open(split_address(run_url)[0] + "api/run", timeout=30) as answer:
            self.assertEqual(json.loads(answer.read())["state"], "succeeded")

        # Another account reaches none of it, whatever route it tries.
        entry = split_address(run_url)[0][len(f"http://127.0.0.1:{port}"):]
        paths = ["/", "/api/view", "/api/catalog", "/api/elsewhere", entry, entry + "api/view", entry + "api/run",
                 entry + "api/snapshot", entry + "api/events", entry + "api/layout",
                 entry + "api/artifacts/" + "a" * 64, split_address(plan_url)[0][len(f"http://127.0.0.1:{port}"):]]
        owner = [self.status_of(path, self.page_secret()) for path in paths]
        self.assertEqual(owner, [200, 200, 200, 404, 200, 200, 200, 200, 200, 200, 404, 200])
        others = as_another_uid([f"http://127.0.0.1:{port}{path}" for path in paths] +
                                [f"http://127.0.0.1:{port}/api/service", f"http://127.0.0.1:{port}/?token=" + "0" * 64])
        if others is None:
            self.stop_leaving_no_page(plan_page + run_page)
            self.skipTest("another account's requests need root")
        # The page is anyone's and holds nothing of the project; every API path is the owner's.
        owner_only = {"error": "This viewer answers its owner only: open the address the program printed."}
        for path, (status, body) in zip(paths + ["/api/service", "/?token="], others):
            if "/api/" not in path:
                self.assertTrue(status == 200 and "<title>ZU Viewer</title>" in body, (path, status, body[:200]))
            elif path == "/api/service":
                self.assertEqual((status, json.loads(body)), (401, {"error": "Service authentication is required."}))
            else:
                self.assertEqual((status, json.loads(body)), (401, owner_only), path)
        self.stop_leaving_no_page(plan_page + run_page)

    def stop_leaving_no_page(self, pages):
        self.stop()
        self.assertEqual([page for page in pages if os.path.exists(page)], [], "the pages go with the service")


class Floods(ServiceCase):
    """A local client keeping 2,000 connections that send one header line a second and reconnect when
    dropped: the owner's complete requests are still answered within a second."""

    def flood(self, port):
        flood = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "head_flood.py"), str(port), "2000"],
                                 stdout=subprocess.PIPE, text=True)

        def end():
            flood.kill()
            flood.wait()
            flood.stdout.close()
        self.addCleanup(end)
        self.assertEqual(flood.stdout.readline(), "flooding\n")
        time.sleep(2)  # every slot taken, the reconnections going
        return end

    def owner_waits(self, port, path, secret, samples=12):
        """The seconds each of the owner's requests took, from connecting to the last byte of the answer."""
        waits = []
        for _ in range(samples):
            began = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {secret}\r\n"
                          "Connection: close\r\n\r\n".encode())
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            waits.append(time.monotonic() - began)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])
            time.sleep(0.25)
        return waits

    def test_the_owner_of_the_project_service_is_served_through_a_flood(self):
        port, out = self.start_background()
        secret = split_address(out.strip())[1]
        self.flood(port)
        waits = self.owner_waits(port, "/api/catalog", secret)
        self.assertLess(max(waits), 1.0, waits)
        status, out, err = self.zu("status")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith(f"http://127.0.0.1:{port}/"), out)
        pid = self.descriptor()["pid"]
        self.stop()
        self.assertTrue(gone(pid), "the stopped service's process ends")

    def test_the_owner_of_a_foreground_viewer_is_served_through_a_flood(self):
        status, plan, _ = self.zu("expand", "sketch")
        self.assertEqual(status, 0)
        with open(os.path.join(self.scratch, "plan.json"), "w") as f:
            f.write(plan)
        served = Served(BINARY, ["view", "--plan", os.path.join(self.scratch, "plan.json")], self.project, self.env)
        self.addCleanup(lambda: served.process.poll() is None and served.interrupt())
        port = int(served.url.rsplit(":", 1)[1].strip("/"))
        self.flood(port)
        waits = self.owner_waits(port, "/api/view", served.secret)
        self.assertLess(max(waits), 1.0, waits)

    def test_a_service_that_does_not_answer_is_named_so_and_still_stopped(self):
        port, _ = self.start_background()
        pid = self.descriptor()["pid"]
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGCONT))
        self.assertEqual(self.zu("status"), (1, "ZU service: running, not answering\n", ""))
        status, out, err = self.zu("start", "--background", "--port", str(port))
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "zezuv-ud: the project service holds its lock but does not answer; stop it with "
                              "zezuv-ud stop, then start it again\n")
        status, out, err = self.zu("plan", "sketch", "--open")
        self.assertEqual(status, 0)
        self.assertNotIn("view ", out)
        self.assertEqual(err, "zezuv-ud: ZU service is running but not answering. Stop it with `zezuv-ud stop`, "
                              "then start it again with `zezuv-ud start --background`.\n")
        self.stop()
        self.assertTrue(gone(pid, 10), "the service that did not answer ends")
        self.assertTrue(lock_is_free(os.path.join(self.service_dir, "process.lock")))
        self.assertEqual(self.zu("status"), (1, "ZU service: stopped\n", ""))


class Views(ServiceCase):
    def test_view_serves_a_saved_plan_a_target_and_a_run_until_ctrl_c(self):
        status, plan, _ = self.zu("expand", "sketch")
        self.assertEqual(status, 0)
        with open(os.path.join(self.scratch, "plan.json"), "w") as f:
            f.write(plan)
        served = Served(BINARY, ["view", "--plan", os.path.join(self.scratch, "plan.json")], self.project, self.env)
        self.assertRegex(served.address, r"^http://127\.0\.0\.1:[1-9][0-9]*/\?token=[0-9a-f]{64}$")
        with served.session.open(served.url + "api/view", timeout=30) as answer:
            self.assertEqual(json.loads(answer.read())["workflow"]["id"], "sketch")
        self.assertEqual(served.interrupt(), (130, "", ""))

        served = Served(BINARY, ["view", "sketch"], self.project, self.env)
        with served.session.open(served.url + "api/view", timeout=30) as answer:
            view = json.loads(answer.read())
        self.assertEqual((view["workflow"]["id"], "steps" in view), ("sketch", True))
        self.assertEqual(served.interrupt()[0], 130)

        status, out, err = self.zu("run", "sketch", "--stand-in", "stand_ins/sketch.py#answer", "--no-view")
        self.assertEqual(status, 0, err)
        folder = next(line.split()[1] for line in out.splitlines() if line.startswith("run "))
        served = Served(BINARY, ["view", "--run", folder], self.project, self.env)
        with served.session.open(served.url + "api/run", timeout=30) as answer:
            self.assertEqual(json.loads(answer.read())["state"], "succeeded")
        self.assertEqual(served.interrupt()[0], 130)

    def test_view_refusals(self):
        with open(os.path.join(self.scratch, "empty.json"), "w") as f:
            f.write("{}")
        with open(os.path.join(self.scratch, "broken.json"), "w") as f:
            f.write("{")
        status, out, err = self.zu("view", "--plan", os.path.join(self.scratch, "empty.json"))
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("zezuv-ud: viewer: "), err)
        self.assertEqual(self.zu("view", "--plan", os.path.join(self.scratch, "broken.json")),
                         (2, "", "zezuv-ud: saved plan is not valid JSON\n"))
        self.assertEqual(self.zu("view", "--plan", os.path.join(self.scratch, "absent.json")),
                         (2, "", "zezuv-ud: saved plan: no such file\n"))
        # A folder that is not there, or is no run, is named as it was typed.
        self.assertEqual(self.zu("view", "--run", "absent"), (2, "", "zezuv-ud: viewer: absent: no such file\n"))
        self.assertEqual(self.zu("view", "--run", "workflows"),
                         (2, "", "zezuv-ud: viewer: workflows is not a run folder: it has no plan.json\n"))
        self.assertEqual(self.zu("view", "--run", os.path.join(self.scratch, "absent"), "--size=3"),
                         (2, "", "zezuv-ud: workflow input flags require a workflow target; --run and --plan only "
                                 "read recorded data\n"))
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        status, out, err = self.zu("view", "sketch", "--port", str(held.getsockname()[1]))
        held.close()
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("zezuv-ud: viewer: "), err)


if __name__ == "__main__":
    BINARY, SAMPLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
