"""The program serving a viewer in the foreground until Ctrl-C, as the cases drive it."""

import html
import json
import os
import re
import stat
import signal
import subprocess
import sys
import urllib.parse
import urllib.request

HINT = "Press Ctrl-C to stop the viewer.\n"


def split_address(address):
    """The printed address as its base, under which the API paths lie, and the secret it carries."""
    base, _, query = address.partition("?")
    return base, dict(urllib.parse.parse_qsl(query)).get("token")


def owner_session(address):
    """An opener that asks as the page does once it has the printed address: with its secret as the
    bearer token."""
    opener = urllib.request.build_opener()
    opener.addheaders = [("Authorization", "Bearer " + split_address(address)[1])]
    return opener


def opened_page(argv, secret):
    """The address that the page an opener was given sends the browser on to. Every local user reads an
    opener's command line, so it names one file and never the secret; the file is the owner's alone (a
    regular file of mode 0600 in a folder of mode 0700), and its refresh and its link agree."""
    if len(argv) != 1 or secret in argv[0]:
        raise AssertionError(f"the opener's command line is not one page without the secret: {argv}")
    page = argv[0]
    mode = os.lstat(page)
    folder = os.lstat(os.path.dirname(page))
    if (not stat.S_ISREG(mode.st_mode) or stat.S_IMODE(mode.st_mode) != 0o600 or mode.st_uid != os.geteuid()
            or stat.S_IMODE(folder.st_mode) != 0o700 or folder.st_uid != os.geteuid()):
        raise AssertionError(f"{page} is not the owner's alone: {oct(mode.st_mode)} in {oct(folder.st_mode)}")
    with open(page, encoding="utf-8") as f:
        text = f.read()
    refresh = re.search(r'<meta http-equiv="refresh" content="0;url=([^"]*)">', text)
    link = re.search(r'<a href="([^"]*)">', text)
    if not refresh or not link or refresh.group(1) != link.group(1):
        raise AssertionError(f"{page} does not send the browser on to one address: {text}")
    # The address names the page, so that the viewer removes it once the browser has arrived with it.
    address = html.unescape(refresh.group(1))
    name = os.path.basename(page)
    if not address.endswith("&open=" + name[len("open-"):-len(".html")]):
        raise AssertionError(f"{page} leads to an address that does not name it: {address}")
    return address[:address.rindex("&open=")]


AS_ANOTHER_UID = r"""
import json, sys, urllib.error, urllib.request
answers = []
for url in json.loads(sys.argv[1]):
    try:
        with urllib.request.urlopen(url, timeout=30) as answer:
            answers.append([answer.status, answer.read().decode(errors="replace")])
    except urllib.error.HTTPError as refused:
        answers.append([refused.code, refused.read().decode(errors="replace")])
print(json.dumps(answers))
"""


def as_another_uid(urls):
    """Status and body of a GET of each url by a process of uid and gid 65534, which can read nothing
    of the owner's; None when this process cannot make one (it is not root)."""
    if os.geteuid() != 0:
        return None
    # The system's interpreter: another account may not reach this one's.
    done = subprocess.run(["/usr/bin/python3", "-c", AS_ANOTHER_UID, json.dumps(urls)], user=65534, group=65534,
                          extra_groups=[], cwd="/", capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"the other uid's requests failed: {done.stderr}")
    return [tuple(a) for a in json.loads(done.stdout)]


class Served:
    """The program serving in the foreground, read up to its hint line; `lines` without their line
    ends, `address` the address it printed above the hint, `url` that address without its secret and
    `session` an opener that asks with the secret as the page does."""

    def __init__(self, binary, args, cwd, env=None):
        self.process = subprocess.Popen([binary] + args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError(f"{args} ended before serving: {self.lines} {self.process.stderr.read()}")
            self.lines.append(line.rstrip("\n"))
            if line == HINT:
                break
        self.address = self.lines[-2].strip()
        self.url, self.secret = split_address(self.address)
        self.session = owner_session(self.address)

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=60)
        return self.process.returncode, out, err
