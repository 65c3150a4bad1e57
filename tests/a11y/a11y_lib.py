"""What the accessibility checks share: the client under test, the AT-SPI reader, key presses
through the X server, the local service's outbox, and waiting."""

import os
import re
import ssl
import subprocess
import sys
import time
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

WORK = os.environ["BRAVUNO_A11Y_WORK"]
SHOTS = os.environ["BRAVUNO_A11Y_SHOTS"]
CLIENT = os.environ["BRAVUNO_A11Y_CLIENT"]
SERVICE_LOG = os.environ["BRAVUNO_A11Y_SERVICE_LOG"]


class CheckFailed(Exception):
    pass


def fail(msg):
    raise CheckFailed(msg)


def pump(seconds=0.0):
    """Lets the reader's bus connection deliver events for a while."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while ctx.iteration(False):
            pass
        if time.monotonic() >= end:
            return
        time.sleep(0.02)


def wait_for(seconds, what, probe):
    end = time.monotonic() + seconds
    while True:
        pump()
        try:
            got = probe()
        except GLib.GError:
            got = None  # an object that went away while it was read
        if got:
            return got
        if time.monotonic() >= end:
            fail("timed out waiting for " + what)
        time.sleep(0.1)


# ---- service -------------------------------------------------------------------------------


def service():
    """The service's base address and the certificate that vouches for it."""
    text = open(SERVICE_LOG).read()
    base = re.search(r"^listening on (https://\S+)", text, re.M).group(1)
    cert = re.search(r"^certificate (\S+)", text, re.M).group(1)
    return base, cert


def fetch(url, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    with urllib.request.urlopen(url, context=ctx, timeout=10) as r:
        return r.read().decode("utf-8", "replace")


def confirm_link(email):
    """The confirmation link of the e-mail to this address in the service's outbox, pointed at
    the service on loopback, or None while there is none."""
    import json
    import urllib.parse

    base, cert = service()
    # The outbox opens only with the key the service keeps in its data folder.
    with open(os.path.join(WORK, "data", "outbox-key")) as f:
        key = f.readline().strip()
    for mail in json.loads(fetch(base + "/outbox.json?key=" + key, cert)).get("emails", []):
        if mail.get("to") == email and mail.get("link"):
            u = urllib.parse.urlsplit(mail["link"])
            return base + u.path + ("?" + u.query if u.query else "")
    return None


# ---- client --------------------------------------------------------------------------------


def start_client(extra_env=None):
    base, cert = service()
    env = dict(os.environ)
    for k in ("LC_ALL", "LC_MESSAGES"):
        env.pop(k, None)
    env.update(
        {
            "LANG": "en_US.UTF-8",
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "XDG_CONFIG_HOME": os.path.join(WORK, "config"),
            "TMPDIR": os.path.join(WORK, "tmp"),
            "BRAVUNO_API_URL": base + "/fullversion/kelvo_api.php",
            "BRAVUNO_DOWNLOAD_URL": base + "/download/nomvariqVV.exe",
            "BRAVUNO_CA_FILE": cert,
            "BRAVUNO_CODESIGN_CA_FILE": os.path.join(WORK, "signed", "codesign-ca.pem"),
            "BRAVUNO_PUBLISHER": "Orvanta",
        }
    )
    env.update(extra_env or {})
    log = open(os.path.join(WORK, "client.log"), "ab")
    return subprocess.Popen([CLIENT], env=env, stdout=log, stderr=subprocess.STDOUT)


def window_id():
    out = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "Orvanta Bravuno"],
        capture_output=True,
        text=True,
    ).stdout.split()
    return out[0] if out else None


def focus_window():
    """Gives the window the keyboard focus, as a window manager would when it appears."""
    wid = wait_for(30, "the window", window_id)
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=False)
    pump(0.3)
    return wid


def key(*names):
    """Key presses through the X server, to the window that has the keyboard focus."""
    for n in names:
        subprocess.run(["xdotool", "key", "--delay", "60", n], check=True)
        pump(0.15)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)
    pump(0.2)


def shot(name):
    subprocess.run(
        ["import", "-display", os.environ["DISPLAY"], "-window", "root",
         os.path.join(SHOTS, name + ".png")],
        check=False,
    )


# ---- reader --------------------------------------------------------------------------------


def app(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        try:
            if a is not None and a.get_process_id() == pid:
                return a
        except GLib.GError:
            pass
    return None


def states(acc):
    s = acc.get_state_set()
    return {n for n in ("showing", "visible", "focused", "focusable", "editable", "selected",
                        "enabled", "expanded", "collapsed")
            if s.contains(getattr(Atspi.StateType, n.upper()))}


def text_of(acc):
    t = acc.get_text_iface()
    return None if t is None else t.get_text(0, t.get_character_count())


def node(acc):
    """One accessible as plain data: role, name, description, text, value, states."""
    v = acc.get_value_iface()
    return {
        "role": acc.get_role_name(),
        "name": acc.get_name() or "",
        "description": acc.get_description() or "",
        "text": text_of(acc),
        "value": None if v is None else v.get_current_value(),
        "states": states(acc),
        "acc": acc,
    }


def tree(root, showing_only=True):
    """Every accessible below root, depth first; hidden branches are left out."""
    out = []

    def walk(a, depth):
        try:
            n = node(a)
        except GLib.GError:
            return
        if showing_only and depth > 1 and "showing" not in n["states"]:
            return
        n["depth"] = depth
        out.append(n)
        for i in range(a.get_child_count()):
            c = a.get_child_at_index(i)
            if c is not None:
                walk(c, depth + 1)

    walk(root, 0)
    return out


def dump(nodes):
    return "\n".join(
        "%s%s %r%s%s%s %s" % (
            "  " * n["depth"], n["role"], n["name"],
            " desc=%r" % n["description"][:50] if n["description"] else "",
            " text=%r" % n["text"][:50] if n["text"] else "",
            " value=%s" % n["value"] if n["value"] is not None else "",
            ",".join(sorted(n["states"] & {"focused", "editable", "selected"})))
        for n in nodes)


def find(nodes, role, name=None):
    return [n for n in nodes if n["role"] == role and (name is None or n["name"] == name)]


def one(nodes, role, name=None):
    got = find(nodes, role, name)
    if len(got) != 1:
        fail("expected one %s %r, found %d in:\n%s" % (role, name, len(got), dump(nodes)))
    return got[0]


def focused(root):
    """The name and role of the accessible that holds the focus, as a reader learns it."""
    for n in tree(root):
        if "focused" in n["states"]:
            last = n
    return last if "last" in locals() else None


class Events:
    """Records the accessibility bus's object events of one process."""

    KINDS = ("object:property-change:accessible-name",
             "object:property-change:accessible-description",
             "object:property-change:accessible-value",
             "object:state-changed:showing",
             "object:state-changed:focused",
             "object:selection-changed",
             "focus:")

    def __init__(self):
        self.items = []
        self._listener = Atspi.EventListener.new(self._on)
        for k in self.KINDS:
            self._listener.register(k)

    def _on(self, ev):
        try:
            src = ev.source
            self.items.append((ev.type, src.get_role_name(), src.get_name() or "",
                               src.get_description() or "", ev.detail1))
        except GLib.GError:
            pass

    def clear(self):
        pump(0.3)
        self.items = []

    def seen(self, kind, role=None, contains=None):
        for t, r, name, desc, _ in self.items:
            if t.startswith(kind) and (role is None or r == role) and (
                    contains is None or contains in name or contains in desc):
                return True
        return False

    def wait(self, seconds, kind, role=None, contains=None):
        wait_for(seconds, "event %s %s %r; saw %r" % (kind, role, contains, self.items[-12:]),
                 lambda: self.seen(kind, role, contains))


def run(main):
    try:
        main()
    except CheckFailed as e:
        print("FAIL:", e, file=sys.stderr)
        sys.exit(1)
    print("passed")


def stalling_download_server():
    """An HTTPS server on loopback, under the service's own certificate, that sends the first
    third of an installer and then nothing more: the client stays in its download state."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(300000))
            self.end_headers()
            try:
                # In pieces over a second or two, so the client reports progress as it comes.
                self.wfile.write(b"MZ" + b"\0" * 9998)
                for _ in range(9):
                    stop.wait(0.2)
                    self.wfile.write(b"\0" * 10000)
                while not stop.is_set():
                    stop.wait(0.2)
            except OSError:
                pass

        def log_message(self, *args):
            pass

    stop = threading.Event()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    data = os.path.join(WORK, "data")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(data, "server.pem"), os.path.join(data, "server.key"))
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return "https://127.0.0.1:%d/download/nomvariqVV.exe" % httpd.server_address[1], stop
