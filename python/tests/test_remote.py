"""Archives read over HTTP: a real nginx serving them to qev-check, qev-unpack, qev-mount,
the Python module and fsspec, each matching the local bytes and within its request
budget; a server that ignores ranges; and a server that misbehaves in every way the
remote source must survive without one wrong byte reaching a caller."""

import errno
import json
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import fsspec
import pytest

import qev
from http_faults import FAULTS, FaultServer

TITLE = "0005000010101D00_v64"
RUN = {"capture_output": True, "text": True, "timeout": 120}


def build_tree(root):
    """A title whose bytes are half random (stored raw) and half compressible."""
    files = {
        f"{TITLE}/content/random.bin": os.urandom(3_000_000),
        f"{TITLE}/content/zeros.bin": bytes(1_500_000),
        f"{TITLE}/content/empty.bin": b"",
        f"{TITLE}/meta/meta.xml": b"<menu>title</menu>\n" * 40,
    }
    for i in range(40):
        files[f"{TITLE}/content/small/{i:02}.txt"] = os.urandom(2000).hex().encode()
    for path, data in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_bytes(data)
    return files


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The tree, and archives of it (plain, and with a recovery record) in a served folder."""
    top = tmp_path_factory.mktemp("remote")
    tree = top / "tree"
    files = build_tree(tree)
    www = top / "www"
    www.mkdir()
    pack = os.environ["QEV_PACK"]
    subprocess.run([pack, tree, www / "games.qev", "-q"], check=True, **RUN)
    subprocess.run([pack, tree, www / "kept.qev", "-q", "--recovery", "5"], check=True, **RUN)
    return top, files


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def nginx(served):
    top, _ = served
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(binary, os.X_OK):
        pytest.skip("nginx is not installed (Debian's nginx-light), so no archive can be served over HTTP")
    port = free_port()
    log = top / "access.log"
    conf = top / "nginx.conf"
    # As root, its workers would read as nobody, whom the test's private folders keep out.
    user = "user root;" if os.geteuid() == 0 else ""
    conf.write_text(f"""
{user}
worker_processes 1;
daemon off;
pid {top}/nginx.pid;
error_log {top}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format ranges '$status $http_range $body_bytes_sent';
  access_log {log} ranges;
  client_body_temp_path {top}/body;
  proxy_temp_path {top}/proxy;
  fastcgi_temp_path {top}/fastcgi;
  uwsgi_temp_path {top}/uwsgi;
  scgi_temp_path {top}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {top}/www;
  }}
}}
""")
    process = subprocess.Popen([binary, "-c", str(conf), "-p", str(top)], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            break
        except OSError:
            if process.poll() is not None:
                pytest.skip(f"nginx cannot start here: {process.stdout.read().decode(errors='replace')}")
            time.sleep(0.05)
    else:
        process.kill()
        pytest.skip("nginx did not start listening within 5 s")

    class Served:
        base = f"http://127.0.0.1:{port}"

        @staticmethod
        def log():
            """Each request nginx answered since the last call: (status, range, bytes)."""
            lines = log.read_text().splitlines() if log.exists() else []
            log.write_text("")
            return [(int(s), r, int(n)) for s, r, n in (line.split(" ") for line in lines)]

    time.sleep(0.05)
    Served.log()
    yield Served
    process.terminate()
    process.wait(timeout=10)


def size_of(served, name):
    return (served[0] / "www" / name).stat().st_size


@pytest.mark.parametrize("name", ["games.qev", "kept.qev"])
def test_check_reads_each_byte_once(served, nginx, name):
    nginx.log()
    run = subprocess.run([os.environ["QEV_CHECK"], f"{nginx.base}/{name}", "--no-progress"], **RUN)
    assert run.returncode == 0, run.stderr
    assert "every block checked" in run.stdout
    requests = nginx.log()
    assert all(status == 206 for status, _, _ in requests), requests
    fetched = sum(n for _, _, n in requests)
    # One request opens it (tables and integrity record lie in the file's last MiB); the
    # first chunk's worth of that tail, cut to align, is all that is fetched twice.
    assert requests[0][1] == "bytes=-1048576"
    assert fetched <= size_of(served, name) + 256 * 1024
    assert len(requests) <= 12


def test_check_listing_and_json_match_the_local_file(served, nginx):
    local = served[0] / "www" / "kept.qev"
    for options in (["--list"], ["--list", "--json"], ["--json"]):
        remote = subprocess.run([os.environ["QEV_CHECK"], f"{nginx.base}/kept.qev", *options], **RUN)
        here = subprocess.run([os.environ["QEV_CHECK"], local, *options], **RUN)
        assert remote.returncode == here.returncode == 0, remote.stderr
        if options == ["--json"]:
            a, b = json.loads(remote.stdout), json.loads(here.stdout)
            assert a.pop("archive") == f"{nginx.base}/kept.qev" and b.pop("archive") == str(local)
            assert a == b
        else:
            assert remote.stdout == here.stdout


def test_unpack_writes_the_local_bytes(served, nginx, tmp_path):
    nginx.log()
    top, files = served
    dest = tmp_path / "out"
    run = subprocess.run([os.environ["QEV_UNPACK"], f"{nginx.base}/games.qev", dest, "--no-progress"], **RUN)
    assert run.returncode == 0, run.stderr
    written = {p.relative_to(dest).as_posix(): p.read_bytes() for p in dest.rglob("*") if p.is_file()}
    assert written == files
    fetched = sum(n for _, _, n in nginx.log())
    assert fetched <= size_of(served, "games.qev") + 256 * 1024
    # A path selection, and the folder named after the URL's last name when DEST is left out.
    run = subprocess.run([os.environ["QEV_UNPACK"], f"{nginx.base}/games.qev?sig=x"], cwd=tmp_path, **RUN)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "games" / TITLE / "meta" / "meta.xml").read_bytes() == files[f"{TITLE}/meta/meta.xml"]
    nginx.log()


def test_python_and_fsspec_read_every_file(served, nginx):
    _, files = served
    with qev.open(f"{nginx.base}/kept.qev") as archive:
        for path, data in files.items():
            assert archive.read_bytes(path) == data, path
    fs = fsspec.filesystem("qev", fo=f"{nginx.base}/games.qev")
    assert sorted(fs.find("")) == sorted(files)
    for path, data in files.items():
        assert fs.cat_file(path) == data, path
    nginx.log()


def test_mount_reads_each_file_in_one_request(served, nginx, tmp_path):
    mount = os.environ.get("QEV_MOUNT")
    if not mount or not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
        pytest.skip("FUSE is not available here (no qev-mount, /dev/fuse or fusermount3)")
    _, files = served
    point = tmp_path / "mnt"
    point.mkdir()
    nginx.log()
    run = subprocess.run([mount, f"{nginx.base}/games.qev", point], **RUN)
    if run.returncode != 0 and "fuse" in run.stderr.lower():
        pytest.skip(f"FUSE mounts are not allowed here: {run.stderr.strip()}")
    assert run.returncode == 0, run.stderr
    try:
        opening = nginx.log()
        assert len(opening) <= 2
        big = f"{TITLE}/content/random.bin"
        assert (point / big).read_bytes() == files[big]
        # Its blocks lie in one run: one request fetches them all.
        assert len(nginx.log()) == 1
        for path, data in files.items():
            assert (point / path).read_bytes() == data, path
    finally:
        subprocess.run(["fusermount3", "-u", point], **RUN)
    nginx.log()


def test_a_server_without_ranges_is_refused(served):
    www = served[0] / "www"
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                               "--directory", www], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        url = f"http://127.0.0.1:{port}/games.qev"
        for command in ([os.environ["QEV_CHECK"], url], [os.environ["QEV_UNPACK"], url, served[0] / "never"]):
            run = subprocess.run(command, **RUN)
            assert run.returncode == 1
            assert run.stderr == f"Error: Cannot read {url}: the server ignores range requests\n"
        with pytest.raises(qev.Error, match="ignores range requests"):
            qev.open(url)
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.fixture(scope="module")
def faults(served):
    www = served[0] / "www"
    server = FaultServer({n: (www / n).read_bytes() for n in ("games.qev", "kept.qev")})
    yield server
    server.close()


# Each fault: what qev-check says of it (None: it passes), and whether Python reads every
# file soundly, or the error it raises.
OUTCOMES = {
    "ok": (None, None),
    "drop": (None, None),
    "redirect": (None, None),
    "flaky503": (None, None),
    "full200": ("the server ignores range requests", "ignores range requests"),
    "nocontentrange": ("the server ignores range requests", "ignores range requests"),
    "short": ("the server's answer ended early", "ended early"),
    "otherrange": ("the server sent other bytes than were asked for", "other bytes"),
    "etagflip": ("the archive changed on the server since it was opened", "changed on the server"),
    "grown": ("the archive changed on the server since it was opened", "changed on the server"),
    "always503": ("the server answered 503 (Service Unavailable)", "503"),
    "forbidden": ("the server answered 403 (Forbidden)", "403"),
}


@pytest.mark.parametrize("fault", sorted(OUTCOMES))
def test_faults_give_the_sound_outcome(served, faults, fault):
    assert fault in FAULTS
    _, files = served
    said, raised = OUTCOMES[fault]
    url = faults.url(fault, "games.qev")
    faults.requests[fault] = 0
    faults.dropped.clear()
    run = subprocess.run([os.environ["QEV_CHECK"], url, "--no-progress"], **RUN)
    if said is None:
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode == 1
        assert run.stderr.startswith(f"Error: Cannot read {url}: {said}") and run.stderr.count("\n") == 1
        assert run.stdout == ""
    faults.requests[fault] = 0
    faults.dropped.clear()
    archive = qev.open(url, retries=3)
    try:
        if raised is None:
            for path, data in files.items():
                assert archive.read_bytes(path) == data, path
        else:
            with pytest.raises(qev.Error, match=raised) as error:
                for path in files:
                    archive.read_bytes(path)
            assert error.value.errno == (errno.ESTALE if "changed" in raised else errno.EIO)
    finally:
        archive.close()


def test_shifted_bytes_never_reach_a_caller(served, faults):
    # The head is right and the body is not: only the blocks' proof can tell, and it does.
    url = faults.url("shifted", "games.qev")
    faults.requests["shifted"] = 0
    run = subprocess.run([os.environ["QEV_CHECK"], url, "--no-progress"], **RUN)
    assert run.returncode == 1 and "does not match" in run.stdout + run.stderr
    faults.requests["shifted"] = 0
    with qev.open(url) as archive:
        with pytest.raises(qev.Error):
            for path in served[1]:
                archive.read_bytes(path)


def test_a_stalled_transfer_ends_at_its_timeout(faults):
    faults.requests["stall"] = 0
    started = time.monotonic()
    with qev.open(faults.url("stall", "games.qev"), stall_timeout=1) as archive:
        with pytest.raises(qev.Error, match="stalled for 1 s"):
            archive.read_bytes(f"{TITLE}/content/random.bin")
    assert time.monotonic() - started < 4.5


def test_credentials_are_never_shown(nginx):
    url = nginx.base.replace("http://", "http://user:hunter2@") + "/missing.qev?X-Amz-Signature=deadbeef"
    shown = f"{nginx.base}/missing.qev"
    for command in ([os.environ["QEV_CHECK"], url], [os.environ["QEV_UNPACK"], url, "/nonexistent/dest"]):
        run = subprocess.run(command, **RUN)
        assert run.returncode == 1
        assert run.stderr == f"Error: Cannot read {shown}: the server answered 404 (Not Found)\n"
    with pytest.raises(qev.Error) as error:
        qev.open(url)
    assert "hunter2" not in str(error.value) and "deadbeef" not in str(error.value)
    with qev.open(url.replace("/missing.qev", "/games.qev")) as archive:
        assert repr(archive) == f"<qev.Archive '{nginx.base}/games.qev'>"
    nginx.log()
