"""A small HTTP server for the remote source's tests: it serves files with range requests
as a sound server does, and misbehaves on purpose where the path asks it to.

A request for /FAULT/NAME serves the file NAME with the fault FAULT (see FAULTS); the first
request for each fault (the opening one) is always answered soundly, so that each fault
meets reads after opening as well. Counts of requests per fault are kept in `requests`.
"""

import http.server
import re
import socket
import threading
import time
from collections import Counter

# What each fault does to the requests after the first.
FAULTS = {
    "ok": "answers soundly",
    "drop": "closes the connection halfway through the body, once each",
    "full200": "answers a range request with 200 and the whole file",
    "nocontentrange": "answers 206 without a Content-Range",
    "short": "sends a body shorter than the range, with a Content-Length to match",
    "shifted": "sends the bytes one further on under the Content-Range asked for",
    "otherrange": "sends a Content-Range one byte further on than asked",
    "etagflip": "has another ETag, as a file replaced on the server would",
    "grown": "gives a larger size in the Content-Range",
    "redirect": "redirects to the sound path",
    "flaky503": "answers 503 to the second and third requests",
    "always503": "answers 503",
    "forbidden": "answers 403",
    "stall": "sends the head and a few bytes, then nothing for 5 s",
}


class FaultServer:
    def __init__(self, files):
        self.files = files  # name -> bytes
        self.requests = Counter()
        self.dropped = set()
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.answer(self)

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()

    def url(self, fault, name):
        return f"http://127.0.0.1:{self.port}/{fault}/{name}"

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def answer(self, h):
        parts = h.path.strip("/").split("/", 1)
        if len(parts) != 2 or parts[1] not in self.files:
            return self.status(h, 404)
        fault, name = parts
        with self._lock:
            self.requests[fault] += 1
            count = self.requests[fault]
        data = self.files[name]
        etag = '"v1"'
        if count > 1:
            if fault == "redirect":
                h.send_response(302)
                h.send_header("Location", self.url("ok", name))
                h.send_header("Content-Length", "0")
                return h.end_headers()
            if fault == "forbidden" or fault == "always503" or (fault == "flaky503" and count in (2, 3)):
                return self.status(h, 403 if fault == "forbidden" else 503)
            if fault == "etagflip":
                etag = '"v2"'
        wanted = h.headers.get("If-Match")
        if wanted is not None and wanted != etag:
            return self.status(h, 412)
        first, last = self.range_of(h.headers.get("Range"), len(data))
        if first is None or (count > 1 and fault == "full200"):
            return self.send(h, 200, data, etag, None)
        body = data[first:last + 1]
        shown = (first, last)
        total = len(data)
        if count > 1:
            if fault == "short":
                body = body[: len(body) // 2]
            elif fault == "shifted":
                body = data[first + 1:last + 2].ljust(len(body), b"\0")
            elif fault == "otherrange":
                shown = (first + 1, last + 1)
            elif fault == "grown":
                total += 1
        content_range = None if count > 1 and fault == "nocontentrange" else f"bytes {shown[0]}-{shown[1]}/{total}"
        if count > 1 and fault == "drop" and (first, last) not in self.dropped:
            self.dropped.add((first, last))
            return self.send(h, 206, body, etag, content_range, cut=len(body) // 2)
        if count > 1 and fault == "stall":
            return self.send(h, 206, body, etag, content_range, stall=5)
        return self.send(h, 206, body, etag, content_range)

    @staticmethod
    def range_of(header, size):
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", header or "")
        if not match or (not match[1] and not match[2]):
            return None, None
        if not match[1]:
            return max(0, size - int(match[2])), size - 1
        return int(match[1]), min(size - 1, int(match[2]) if match[2] else size - 1)

    @staticmethod
    def status(h, code):
        h.send_response(code)
        h.send_header("Content-Length", "0")
        h.end_headers()

    @staticmethod
    def send(h, code, body, etag, content_range, cut=None, stall=None):
        h.send_response(code)
        h.send_header("Content-Length", str(len(body)))
        h.send_header("ETag", etag)
        h.send_header("Accept-Ranges", "bytes")
        if content_range:
            h.send_header("Content-Range", content_range)
        h.end_headers()
        try:
            if cut is not None:
                h.wfile.write(body[:cut])
                h.wfile.flush()
                h.connection.shutdown(socket.SHUT_RDWR)
                h.close_connection = True
                return
            if stall is not None:
                h.wfile.write(body[:100])
                h.wfile.flush()
                time.sleep(stall)
                h.close_connection = True
                return
            h.wfile.write(body)
        except OSError:
            h.close_connection = True
