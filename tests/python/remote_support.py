"""A local S3-protocol server for the tests: moto in server mode on the
loopback interface, buckets on it, and a proxy in front of it that fails a
share of the requests (503 SlowDown, or a connection dropped mid-body).

Server and proxy run in child processes: the reader holds the interpreter
lock while it waits for samples, so a server in this process would stall.
Run as a script, this file is the proxy:
    python remote_support.py proxy UPSTREAM_PORT PORT_FILE FAIL_EVERY MATCH
"""

import http.client
import http.server
import itertools
import os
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


def start_fault_proxy(upstream: Server, fail_every: int, match: str = "/shards/") -> Server:
    """A proxy to `upstream` failing every `fail_every`-th request whose path
    contains `match`, alternately with 503 SlowDown and a dropped connection."""
    port = _free_port()
    argv = [sys.executable, os.path.abspath(__file__), "proxy", str(upstream.port), str(port), str(fail_every), match]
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


def _serve_proxy(upstream_port: int, port: int, fail_every: int, match: str) -> None:
    counter = itertools.count(1)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args: object) -> None:
            pass

        def _relay(self) -> None:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            fail = 0
            if match in self.path:
                with lock:
                    n = next(counter)
                if n % fail_every == 0:
                    fail = 1 + (n // fail_every) % 2
            if fail == 1:
                payload = b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>SlowDown</Code>' \
                          b"<Message>Please reduce your request rate.</Message></Error>"
                self.send_response(503)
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
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if fail == 2 and self.command == "GET" and len(data) > 1:
                # Half the body, then the connection goes.
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if self.command != "HEAD":
                self.wfile.write(data)
            upstream.close()

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _relay

    server = http.server.ThreadingHTTPServer((LOOPBACK, port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "proxy":
        _serve_proxy(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        sys.exit(__doc__)
