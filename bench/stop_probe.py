"""One measurement for bench/server_stop.sh: starts `nimbra-local serve`, optionally leaves one
idle keep-alive client connected, sends SIGTERM and prints the milliseconds until the process
has exited, then its exit status.

    python3 bench/stop_probe.py SERVER DATA_DIR DURABILITY idle|none
"""
import os
import re
import signal
import socket
import subprocess
import sys
import time

server, data, durability, client = sys.argv[1:5]
log = os.path.join(data + ".out")
with open(log, "wb") as out, open(data + ".err", "wb") as err:
    proc = subprocess.Popen([server, "serve", "--data-dir", data, "--listen", "127.0.0.1:0",
                             "--durability", durability], stdout=out, stderr=err)
deadline = time.monotonic() + 60
port = None
while port is None:
    with open(log) as f:
        m = re.search(r"listening on http://[^:]+:(\d+)", f.read())
    if m:
        port = int(m.group(1))
    elif proc.poll() is not None or time.monotonic() > deadline:
        sys.exit("nimbra-local did not start: " + open(data + ".err").read())
    else:
        time.sleep(0.02)

conn = None
if client == "idle":
    # One request on a keep-alive connection, its whole answer read, then the connection idles.
    conn = socket.create_connection(("127.0.0.1", port))
    conn.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = conn.recv(65536)
        if not chunk:
            sys.exit("the server closed the connection before answering")
        answer += chunk
    head, body = answer.split(b"\r\n\r\n", 1)
    m = re.search(rb"(?i)content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(body) < length:
        body += conn.recv(65536)
    if re.search(rb"(?i)connection:\s*close", head):
        sys.exit("the server did not keep the connection open")
time.sleep(0.3)  # let the server settle into waiting (for the client's next request, or for one)

started = time.perf_counter()
proc.send_signal(signal.SIGTERM)
try:
    status = proc.wait(timeout=30)
except subprocess.TimeoutExpired:
    proc.kill()
    status = "killed-after-30s"
took = time.perf_counter() - started
if conn is not None:
    conn.close()
print(f"{took * 1000:.1f} {status}")
