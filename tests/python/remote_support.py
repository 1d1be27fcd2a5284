"""A local S3-protocol server for the tests: moto in server mode on the
loopback interface, buckets on it, and a proxy in front of it that fails a
share of the requests (503 SlowDown, or a connection dropped mid-body).

Server and proxy run in child processes: the reader holds the interpreter
lock while it waits for samples, so a server in this process would stall.
Run as a script, this file is the proxy:
    python remote_support.py proxy UPSTREAM_PORT PORT FAIL_EVERY MODE PATTERN
"""

import http.client
import http.server
import itertools
import os
import re
import socket
import subprocess
import sys
import threading
import time
import uuid
from dataclasses import dataclass

LOOPBACK = "127.0.0.1"
REGION = "us-east-1"

# Credentials moto accepts; set for this process and inherited by children.
os.environ.setdefault("AWS_ACCESS_KEY_ID", "testing")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "testing")
os.environ.setdefault("AWS_DEFAULT_REGION", REGION)
os.environ["AWS_EC2_METADATA_DISABLED"] = "true"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return int(s.getsockname()[1])


def _wait_for_port(port: int, process: subprocess.Popen, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server process exited with {process.returncode}")
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {timeout} s")


class Server:
    """A child process serving HTTP on a loopback port."""

    def __init__(self, argv: list[str], port: int) -> None:
        self.port = port
        self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _wait_for_port(port, self.process)
        except BaseException:
            self.stop()
            raise

    @property
    def endpoint(self) -> str:
        return f"{LOOPBACK}:{self.port}"

    def stop(self) -> None:
        self.process.kill()
        self.process.wait()


def start_moto() -> Server:
    port = _free_port()
    return Server([sys.executable, "-m", "moto.server", "-H", LOOPBACK, "-p", str(port)], port)


def start_fault_proxy(upstream: Server, fail_every: int, mode: str = "mixed", pattern: str = "/shards/") -> Server:
    """A proxy to `upstream` failing every `fail_every`-th request whose
    "METHOD path" matches `pattern` (a regular expression). Modes: "mixed"
    alternates 503 SlowDown with a body cut off half-way; "deny" answers 403
    AccessDenied; "stall" sends half the body and then nothing more."""
    port = _free_port()
    argv = [sys.executable, os.path.abspath(__file__), "proxy", str(upstream.port), str(port), str(fail_every), mode,
            pattern]
    return Server(argv, port)


@dataclass(frozen=True)
class Bucket:
    """A fresh bucket: `uri` is its s3:// root, `options` the storage options
    that reach it (through `endpoint`)."""

    name: str
    endpoint: str

    @property
    def uri(self) -> str:
        return f"s3://{self.name}"

    @property
    def options(self) -> dict[str, str]:
        return {"endpoint_override": self.endpoint, "scheme": "http", "region": REGION}

    def through(self, server: Server) -> "Bucket":
        """The same bucket reached through another endpoint (a proxy)."""
        return Bucket(self.name, server.endpoint)

    def filesystem(self):
        import pyarrow.fs as pafs

        return pafs.S3FileSystem(
            endpoint_override=self.endpoint, scheme="http", region=REGION, allow_bucket_creation=True
        )


def make_bucket(server: Server) -> Bucket:
    bucket = Bucket("b" + uuid.uuid4().hex[:20], server.endpoint)
    bucket.filesystem().create_dir(bucket.name)
    return bucket


# --- the proxy (child process) ---------------------------------------------


def _error(code: str, message: str) -> bytes:
    return f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code><Message>{message}</Message></Error>'.encode()


def _serve_proxy(upstream_port: int, port: int, fail_every: int, mode: str, pattern: str) -> None:
    counter = itertools.count(1)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args: object) -> None:
            pass

        def _relay(self) -> None:
            if os.environ.get("BRIVANE_PROXY_LOG"):
                with open(os.environ["BRIVANE_PROXY_LOG"], "a") as log:
                    log.write(f"{self.command} {self.path} {dict(self.headers)}\n")
            if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                body = self._read_chunked()  # passed on as it came, still chunked
            else:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
            fail = ""
            if re.search(pattern, f"{self.command} {self.path}"):
                with lock:
                    n = next(counter)
                if n % fail_every == 0:
                    fail = mode if mode != "mixed" else ("slow" if (n // fail_every) % 2 else "cut")
            if fail in ("slow", "deny"):
                status, payload = (503, _error("SlowDown", "Please reduce your request rate.")) if fail == "slow" \
                    else (403, _error("AccessDenied", "Access Denied"))
                self.send_response(status)
                self.send_header("Content-Type", "application/xml")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
                return
            upstream = http.client.HTTPConnection(LOOPBACK, upstream_port, timeout=30)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection",)}
            upstream.request(self.command, self.path, body=body, headers=headers)
            response = upstream.getresponse()
            data = response.read()
            self.send_response(response.status)
            for key, value in response.getheaders():
                if key.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(key, value)
            # A HEAD answer carries the object's length, not that of its empty body.
            length = response.getheader("Content-Length", "0") if self.command == "HEAD" else str(len(data))
            self.send_header("Content-Length", length)
            self.end_headers()
            if fail in ("cut", "stall") and self.command == "GET" and len(data) > 1:
                # Half the body, then the connection goes (or hangs).
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                if fail == "stall":
                    time.sleep(3600)
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if self.command != "HEAD":
                self.wfile.write(data)
            upstream.close()

        def _read_chunked(self) -> bytes:
            raw = []
            while True:
                line = self.rfile.readline()
                raw.append(line)
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    break
                raw.append(self.rfile.read(size + 2))
            while True:  # trailers, up to the blank line
                line = self.rfile.readline()
                raw.append(line)
                if line in (b"\r\n", b"\n", b""):
                    return b"".join(raw)

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _relay

    server = http.server.ThreadingHTTPServer((LOOPBACK, port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "proxy":
        _serve_proxy(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6])
    else:
        sys.exit(__doc__)
