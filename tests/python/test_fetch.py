"""Downloads against a local HTTP server standing in for the archives.

KALVANE_FETCH_BASE_URL points every server at the test's 127.0.0.1 server;
the real HTTP code path (client, retries, streaming, temporary files) runs.
"""

import http.server
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from kalvane import _kalvaner as k


STALL = -1  # a scripted "status" that never answers


def _requested(path):
    """A request path as the text the client meant (percent-encoded or raw UTF-8)."""
    return urllib.parse.unquote_to_bytes(path.encode("latin-1")).decode("utf-8", "replace")


class _Server:
    """Serves scripted responses: routes[path] is a list of (status, body, headers)
    consumed one per request (the last one repeats); unknown paths give 404."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.stalled = threading.Event()  # set when a request is being stalled
        self.release = threading.Event()  # ends every stall
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = 10

            def do_GET(self):
                outer.requests.append(self.path)
                # routes are keyed by the text the client meant (percent-encoding undone)
                script = outer.routes.get(_requested(self.path))
                if not script:
                    status, body, headers = 404, b"missing", {}
                else:
                    status, body, headers = script.pop(0) if len(script) > 1 else script[0]
                if status == STALL:  # read the request, answer nothing until the test ends
                    outer.stalled.set()
                    outer.release.wait(120)
                    return
                self.send_response(status)
                sent_length = False
                for key, value in headers.items():
                    self.send_header(key, value)
                    sent_length |= key.lower() == "content-length"
                if not sent_length:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def serve(self, path, *responses):
        self.routes[path] = [r if isinstance(r, tuple) and len(r) == 3 else (r[0], r[1], {}) for r in responses]

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server(monkeypatch):
    s = _Server()
    monkeypatch.setenv("KALVANE_FETCH_BASE_URL", s.url)
    for var in ("no_proxy", "NO_PROXY"):  # never route the local server through a proxy
        monkeypatch.setenv(var, "127.0.0.1")
    for var in ("KALVANE_FETCH_CONNECT_TIMEOUT", "KALVANE_FETCH_STALL_TIMEOUT"):
        monkeypatch.delenv(var, raising=False)
    yield s
    s.close()


def test_afdb_download_keeps_case_and_caches(server, tmp_path):
    body = b"ATOM      1  N   MET A   1\n" * 1000
    server.serve("/files/AF-P69905-F1-model_v2.pdb", (200, body))
    out = str(tmp_path / "cache" / "deeper")
    path = k.fetch_afdb("P69905", out, 2)
    assert path == os.path.join(out, "AF-P69905-F1-model_v2.pdb")
    assert open(path, "rb").read() == body
    assert os.listdir(out) == ["AF-P69905-F1-model_v2.pdb"]
    # cached: no second request
    assert k.fetch_afdb("P69905", output_dir=out, version=2) == path
    assert server.requests == ["/files/AF-P69905-F1-model_v2.pdb"]
    # a lower-case id is a different file and URL (and missing here)
    with pytest.raises(RuntimeError, match=r"^Failed to fetch AFDB p69905: 404 Not Found$"):
        k.fetch_afdb("p69905", out, 2)
    assert server.requests[-1] == "/files/AF-p69905-F1-model_v2.pdb"
    # default version 4
    server.serve("/files/AF-Q1-F1-model_v4.pdb", (200, b"x"))
    assert k.fetch_afdb("Q1", out).endswith("AF-Q1-F1-model_v4.pdb")


@pytest.mark.parametrize(
    "format_type, first, second",
    [("pdb", ".pdb", ".cif"), ("cif", ".cif", ".pdb"), ("PDB", ".cif", ".pdb"), ("mmcif", ".cif", ".pdb")],
)
def test_rcsb_format_order_and_fallback(server, tmp_path, format_type, first, second):
    server.serve("/download/1ABC" + second, (200, b"second"))
    path = k.fetch_rcsb("1abc", str(tmp_path), format_type)
    assert path == str(tmp_path / ("1ABC" + second))
    assert open(path, "rb").read() == b"second"
    assert server.requests == ["/download/1ABC" + first, "/download/1ABC" + second]
    assert sorted(os.listdir(tmp_path)) == ["1ABC" + second]  # the failed first try left nothing


def test_rcsb_cache_rules_and_both_failing(server, tmp_path):
    (tmp_path / "1ABC.cif").write_bytes(b"old cif")
    # cif preferred and cached: returned without a request
    assert k.fetch_rcsb("1abc", str(tmp_path)) == str(tmp_path / "1ABC.cif")
    assert server.requests == []
    # pdb preferred but missing remotely: the cached cif is fetched again and overwritten
    server.serve("/download/1ABC.cif", (200, b"new cif"))
    assert k.fetch_rcsb("1abc", str(tmp_path), "pdb") == str(tmp_path / "1ABC.cif")
    assert (tmp_path / "1ABC.cif").read_bytes() == b"new cif"
    assert server.requests == ["/download/1ABC.pdb", "/download/1ABC.cif"]
    with pytest.raises(RuntimeError, match=r"^Failed to fetch 9xyz \(both formats failed\): 404 Not Found$"):
        k.fetch_rcsb("9xyz", str(tmp_path))


def test_md_cath_sharding(server, tmp_path):
    server.serve("/data/a0/1a02F00.h5", (200, b"\x89HDF\r\n\x1a\n" + bytes(100)))
    path = k.fetch_md_cath("1a02F00", str(tmp_path))
    assert path == str(tmp_path / "1a02F00.h5")
    assert server.requests == ["/data/a0/1a02F00.h5"]
    with pytest.raises(RuntimeError, match=r"^Invalid MD-CATH ID: 'ab'\. ID must be at least 3 characters long"):
        k.fetch_md_cath("ab", str(tmp_path))
    (tmp_path / "ab.h5").write_bytes(b"cached")
    assert k.fetch_md_cath("ab", str(tmp_path)) == str(tmp_path / "ab.h5")
    with pytest.raises(RuntimeError, match=r"^Failed to fetch MD-CATH 2xyzA00: 404 Not Found$"):
        k.fetch_md_cath("2xyzA00", str(tmp_path))
    assert len(server.requests) == 2


SUFFIXES = ["", ".index", ".lookup", ".dbtype", ".source"]


def test_foldcomp_database_fetch_resume_and_failure(server, tmp_path):
    for i, s in enumerate(SUFFIXES):
        server.serve("/foldcomp/tiny" + s, (200, bytes([i]) * (1 << 16) * (i + 1)))
    out = str(tmp_path / "db")
    assert k.fetch_foldcomp_database("tiny", out) == out
    assert sorted(os.listdir(out)) == sorted("tiny" + s for s in SUFFIXES)
    for i, s in enumerate(SUFFIXES):
        assert (tmp_path / "db" / ("tiny" + s)).read_bytes() == bytes([i]) * (1 << 16) * (i + 1)
    # everything present: no request
    n = len(server.requests)
    assert k.fetch_foldcomp_database("tiny", out, download_chunks=8) == out
    assert len(server.requests) == n
    # only the data file missing: fetched alone
    os.remove(os.path.join(out, "tiny"))
    k.fetch_foldcomp_database("tiny", out)
    assert server.requests[n:] == ["/foldcomp/tiny"]
    # a failing file stops the fetch; earlier files stay, nothing partial is left
    server.serve("/foldcomp/other", (200, b"data"))
    server.serve("/foldcomp/other.index", (200, b"index"))
    with pytest.raises(RuntimeError, match=r"^Failed to download other\.lookup: 404 Not Found$"):
        k.fetch_foldcomp_database("other", out)
    assert sorted(f for f in os.listdir(out) if f.startswith("other")) == ["other", "other.index"]


def test_retry_policy(server, tmp_path):
    url = "/files/AF-R1-F1-model_v4.pdb"
    server.serve(url, (503, b""), (200, b"ok"))
    assert open(k.fetch_afdb("R1", str(tmp_path)), "rb").read() == b"ok"
    assert server.requests == [url, url]

    server.requests.clear()
    server.serve("/files/AF-R2-F1-model_v4.pdb", (503, b""))
    with pytest.raises(RuntimeError,
                       match=r"^Failed to fetch AFDB R2: Max retries exceeded \(last error: 503 Service Unavailable\)$"):
        k.fetch_afdb("R2", str(tmp_path))
    assert len(server.requests) == 3

    for status, text in [(403, "Request failed with status: 403 Forbidden"), (404, "404 Not Found"),
                         (410, "Request failed with status: 410 Gone")]:
        server.requests.clear()
        server.serve("/files/AF-S-F1-model_v4.pdb", (status, b"no"))
        with pytest.raises(RuntimeError, match=f"^Failed to fetch AFDB S: {text}$"):
            k.fetch_afdb("S", str(tmp_path))
        assert len(server.requests) == 1  # no retry
    assert sorted(os.listdir(tmp_path)) == ["AF-R1-F1-model_v4.pdb"]


def test_truncated_body_and_redirect(server, tmp_path):
    # The server promises more bytes than it sends: an error, no retry, no file.
    server.serve("/files/AF-T-F1-model_v4.pdb", (200, b"short", {"Content-Length": "1000", "Connection": "close"}))
    with pytest.raises(RuntimeError, match=r"^Failed to fetch AFDB T: "):
        k.fetch_afdb("T", str(tmp_path))
    assert server.requests == ["/files/AF-T-F1-model_v4.pdb"]
    assert os.listdir(tmp_path) == []
    server.serve("/files/AF-U-F1-model_v4.pdb", (302, b"", {"Location": "/elsewhere/u.pdb"}))
    server.serve("/elsewhere/u.pdb", (200, b"moved"))
    assert open(k.fetch_afdb("U", str(tmp_path)), "rb").read() == b"moved"


@pytest.mark.parametrize(
    "bad, message",
    [
        ("", "ID cannot be empty"),
        ("1abc.cif", "Invalid ID: '1abc.cif'. Only alphanumeric characters, underscores, and hyphens are allowed."),
        ("../x", "Invalid ID: '../x'. Only alphanumeric characters, underscores, and hyphens are allowed."),
        ("a b", "Invalid ID: 'a b'. Only alphanumeric characters, underscores, and hyphens are allowed."),
        ("a\x00b", "Invalid ID: 'a\x00b'. Only alphanumeric characters, underscores, and hyphens are allowed."),
    ],
)
def test_invalid_ids_touch_nothing(server, tmp_path, bad, message):
    out = tmp_path / "never"
    calls = [
        lambda: k.fetch_afdb(bad, str(out)),
        lambda: k.fetch_rcsb(bad, str(out)),
        lambda: k.fetch_md_cath(bad, str(out)),
        lambda: k.fetch_foldcomp_database(bad, str(out)),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == message
    assert not out.exists()
    assert server.requests == []


def test_unicode_ids_and_empty_output_dir(server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    server.serve("/files/AF-X1-F1-model_v4.pdb", (200, b"here"))
    assert k.fetch_afdb("X1", "") == "AF-X1-F1-model_v4.pdb"
    assert (tmp_path / "AF-X1-F1-model_v4.pdb").read_bytes() == b"here"
    # Non-ASCII letters and numbers (digits, Roman numerals, superscripts, fractions)
    # pass validation; the request then fails here ...
    for good in ("Ωx", "x²", "x½", "Ⅷ", "١٢"):
        with pytest.raises(RuntimeError, match=f"^Failed to fetch AFDB {good}: "):
            k.fetch_afdb(good, "")
    # ... while other symbols and combining marks do not ...
    for bad in ("x°", "e\u0301", "x€"):
        with pytest.raises(RuntimeError, match=f"^Invalid ID: '{bad}'"):
            k.fetch_afdb(bad, "")
    # ... and a non-ASCII id cannot be cut into an mdCATH shard.
    with pytest.raises(RuntimeError, match="^Invalid MD-CATH ID: 'aΩx'"):
        k.fetch_md_cath("aΩx", "")


def test_argument_conversions():
    with pytest.raises(TypeError, match="^argument 'id': "):
        k.fetch_afdb(1)
    with pytest.raises(TypeError, match="^argument 'version': "):
        k.fetch_afdb("X", ".cache", "4")
    with pytest.raises((OverflowError, TypeError)):
        k.fetch_foldcomp_database("x", ".cache", -1)
    with pytest.raises(TypeError):
        k.fetch_rcsb("1abc", format_type="pdb", bogus=1)


# ---------------------------------------------------------------- hostile networks and unlucky users

ALL_FETCHES = [
    lambda out: k.fetch_afdb("P1", out),
    lambda out: k.fetch_rcsb("1abc", out),
    lambda out: k.fetch_md_cath("1a02F00", out),
    lambda out: k.fetch_foldcomp_database("tiny", out),
]


def test_nul_in_output_dir_is_refused(server, tmp_path):
    # Everything exists under the part before the NUL: a check cut there would
    # report success for files never written where the caller asked.
    real = tmp_path / "real"
    real.mkdir()
    for name in ["AF-P1-F1-model_v4.pdb", "1ABC.cif", "1a02F00.h5"] + ["tiny" + s for s in SUFFIXES]:
        (real / name).write_bytes(b"x")
    for fetch in ALL_FETCHES:
        with pytest.raises(RuntimeError, match="^Invalid output_dir: it contains a NUL character$"):
            fetch(str(real) + "\x00/elsewhere")
    assert server.requests == []
    assert sorted(os.listdir(tmp_path)) == ["real"]


@pytest.mark.parametrize("name_len", [229, 240, 255])
def test_final_names_up_to_the_file_name_limit(server, tmp_path, name_len):
    id_ = "L" * (name_len - len("AF--F1-model_v4.pdb"))
    name = f"AF-{id_}-F1-model_v4.pdb"
    assert len(name) == name_len
    server.serve("/files/" + name, (200, b"long"))
    path = k.fetch_afdb(id_, str(tmp_path))
    assert open(path, "rb").read() == b"long"
    assert os.listdir(tmp_path) == [name]
    # the database fetch names five files after one db_name
    db = "D" * (name_len - len(".lookup"))
    for s in SUFFIXES:
        server.serve("/foldcomp/" + db + s, (200, s.encode() or b"data"))
    assert k.fetch_foldcomp_database(db, str(tmp_path / "db")) == str(tmp_path / "db")
    assert sorted(os.listdir(tmp_path / "db")) == sorted(db + s for s in SUFFIXES)


def test_final_name_over_the_limit_fails_before_any_request(server, tmp_path):
    id_ = "L" * (256 - len("AF--F1-model_v4.pdb"))
    with pytest.raises(RuntimeError, match=f"^Failed to fetch AFDB {id_}: .*File name too long"):
        k.fetch_afdb(id_, str(tmp_path))
    assert server.requests == []
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("id_", ["ß1", "ﬁx1", "ŉ2", "1ǆ", "ΐ3", "1abc", "Ωx"])
def test_rcsb_ids_use_full_unicode_upper_case(server, tmp_path, id_):
    upper = id_.upper()  # Python's str.upper is the full Unicode mapping
    server.serve(f"/download/{upper}.cif", (200, b"cif"))
    path = k.fetch_rcsb(id_, str(tmp_path))
    assert path == str(tmp_path / f"{upper}.cif")
    assert [_requested(p) for p in server.requests] == [f"/download/{upper}.cif"]
    assert open(path, "rb").read() == b"cif"


@pytest.mark.parametrize("target", ["ftp://127.0.0.1:9/x.pdb", "file:///etc/hostname", "gopher://127.0.0.1/x"])
def test_redirect_to_a_refused_scheme_ends_at_once(server, tmp_path, target):
    server.serve("/files/AF-R-F1-model_v4.pdb", (302, b"", {"Location": target}))
    with pytest.raises(RuntimeError) as err:
        k.fetch_afdb("R", str(tmp_path))
    msg = str(err.value)
    assert msg.startswith("Failed to fetch AFDB R: ") and "Max retries" not in msg
    assert server.requests == ["/files/AF-R-F1-model_v4.pdb"]  # no retry
    assert os.listdir(tmp_path) == []


def test_retries_keep_the_last_cause(server, tmp_path, monkeypatch):
    # nothing listens on this port (bound, never listening)
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        monkeypatch.setenv("KALVANE_FETCH_BASE_URL", f"http://127.0.0.1:{sock.getsockname()[1]}")
        with pytest.raises(RuntimeError,
                           match=r"^Failed to fetch AFDB C: Max retries exceeded \(last error: .*connect.*\)$"):
            k.fetch_afdb("C", str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_stall_timeout_is_settable(server, tmp_path, monkeypatch):
    monkeypatch.setenv("KALVANE_FETCH_STALL_TIMEOUT", "1")
    server.serve("/files/AF-W-F1-model_v4.pdb", (STALL, b"", {}))
    with pytest.raises(RuntimeError,
                       match=r"^Failed to fetch AFDB W: Max retries exceeded \(last error: Operation too slow.*\)$"):
        k.fetch_afdb("W", str(tmp_path))
    assert len(server.requests) == 3
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("var", ["KALVANE_FETCH_CONNECT_TIMEOUT", "KALVANE_FETCH_STALL_TIMEOUT"])
@pytest.mark.parametrize("value", ["abc", "0", "-5", "nan", "1e400", "3s"])
def test_invalid_timeout_settings_are_refused(server, tmp_path, monkeypatch, var, value):
    monkeypatch.setenv(var, value)
    with pytest.raises(RuntimeError, match=f"Invalid {var} '{value}': expected a positive number of seconds"):
        k.fetch_afdb("P1", str(tmp_path))
    assert server.requests == []


@pytest.fixture(autouse=True)
def _sigint_raises_keyboard_interrupt():
    # A process started in the background by a non-interactive shell inherits SIGINT as
    # ignored, and Python then installs no handler: Ctrl-C tests need Python's own.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def _interrupt_when(event):
    def run():
        if event.wait(30):
            os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def test_ctrl_c_stops_a_stalled_download(server, tmp_path, monkeypatch):
    monkeypatch.setenv("KALVANE_FETCH_STALL_TIMEOUT", "120")
    server.serve("/files/AF-I-F1-model_v4.pdb", (STALL, b"", {}))
    _interrupt_when(server.stalled)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        k.fetch_afdb("I", str(tmp_path))
    # well before any time-out: the interrupt itself ended the call
    assert time.monotonic() - start < 30
    assert os.listdir(tmp_path) == []  # the temporary file is gone


def test_ctrl_c_stops_the_retry_pause(server, tmp_path):
    server.serve("/files/AF-J-F1-model_v4.pdb", (503, b""))
    first = threading.Event()
    original = server.requests

    class Seen(list):
        def append(self, item):
            super().append(item)
            first.set()

    server.requests = Seen(original)
    _interrupt_when(first)
    with pytest.raises(KeyboardInterrupt):
        k.fetch_afdb("J", str(tmp_path))
    assert len(server.requests) == 1  # stopped in the pause after the first attempt
    assert os.listdir(tmp_path) == []


_CHILD = """
import sys
from kalvane import _kalvaner as k
k.fetch_afdb("K", sys.argv[1])
"""


def _start_stalled_child(server, out):
    server.stalled.clear()
    env = dict(os.environ, KALVANE_FETCH_STALL_TIMEOUT="120")
    child = subprocess.Popen([sys.executable, "-c", _CHILD, out], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert server.stalled.wait(60), "the child never reached the server"
    return child


def test_temporaries_of_killed_downloads_are_removed(server, tmp_path):
    out = str(tmp_path)
    target = "AF-K-F1-model_v4.pdb"
    server.serve("/files/" + target, (STALL, b"", {}))
    dead = _start_stalled_child(server, out)
    dead.kill()
    dead.wait()
    leftovers = os.listdir(out)
    assert len(leftovers) == 1 and leftovers[0].startswith(target + ".tmp-")

    # a download still running in another process keeps its temporary file
    alive = _start_stalled_child(server, out)
    try:
        live = [f for f in os.listdir(out) if f not in leftovers]
        assert len(live) == 1
        server.serve("/files/" + target, (200, b"done"))
        path = k.fetch_afdb("K", out)
        assert open(path, "rb").read() == b"done"
        assert sorted(os.listdir(out)) == sorted([target] + live)  # the dead one's file is gone
    finally:
        alive.kill()
        alive.wait()
