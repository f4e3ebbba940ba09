#!/usr/bin/python3
"""krvserver against nginx on loopback, side by side in one run.

A demo database is seeded, a krvserver is started on it and the demo
department logs in once. wrk then sends that department's DEPASTATUS poll,
a new connection per request as the desk makes them (bench/close.lua), first
to krvserver and then to an nginx serving a static file with the very bytes
of krvserver's reply, in alternating rounds. The figures are the median
requests per second of each, their ratio, and the p99 latency.

nginx runs from its own prefix and configuration in a temporary folder, on a
free port, as the calling user (as root, its workers drop to "nobody" as
nginx does by default); no system configuration is read or touched.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SEP = b"\xb9"  # the field separator in Windows-1252
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def envelope(call, command, params, tag, key):
    parts = [b"<a><c>%d</c>" % call]
    if command:
        parts.append(b"<d>" + command + b"</d>")
    if params:
        parts.append(b"<e>" + params + b"</e>")
    parts.append(b"<k>1001</k><l>1</l><m>DEMO</m><o>D</o><p>233</p>")
    parts.append(b"<q>" + tag + b"</q><r>" + key + b"</r></a>")
    return b"".join(parts)


def request_path(env):
    # The desk's encoding: blank to "+", "&" to 0xB8, "%" to 0xB6.
    env = env.replace(b" ", b"+").replace(b"&", b"\xb8").replace(b"%", b"\xb6")
    return b"/krv201.php?p=" + env


def fetch(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Connection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


def wait_port(port, proc, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start_krvserver(exe, db, log):
    proc = subprocess.Popen([exe, "serve", "--db", db, "--listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=log, text=True)
    end = time.time() + 15
    while time.time() < end:
        line = proc.stdout.readline()
        if not line:
            break
        m = re.search(r"listening on ([0-9.]+):(\d+)", line)
        if m:
            return proc, int(m.group(2))
    proc.kill()
    raise SystemExit("krvserver did not report its port")


def start_nginx(tmp, body):
    prefix = os.path.join(tmp, "nginx")
    www = os.path.join(prefix, "www")
    os.makedirs(os.path.join(prefix, "logs"))
    os.makedirs(www)
    os.makedirs(os.path.join(prefix, "temp"))
    with open(os.path.join(www, "krv201.php"), "wb") as f:
        f.write(body)
    for d in (tmp, prefix, www):
        os.chmod(d, 0o755)
    os.chmod(os.path.join(www, "krv201.php"), 0o644)
    port = free_port()
    conf = os.path.join(prefix, "nginx.conf")
    temp = os.path.join(prefix, "temp")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
worker_processes auto;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    default_type text/html;
    server {{
        listen 127.0.0.1:{port};
        root {www};
        location / {{ }}
    }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e",
                             os.path.join(prefix, "logs", "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port, proc):
        raise SystemExit("nginx did not start; see " + prefix + "/logs/error.log")
    return proc, port


def cpu_seconds(pid):
    """CPU time of a process and its children (nginx workers), in seconds."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def run_wrk(port, path, args, pid):
    env = dict(os.environ, KRV_BENCH_PATH=path.decode("latin-1"))
    cpu0 = cpu_seconds(pid)
    out = subprocess.run(
        ["wrk", "-t", str(args.threads), "-c", str(args.connections),
         "-d", f"{args.seconds}s", "--timeout", "5s", "-s", os.path.join(HERE, "close.lua"),
         f"http://127.0.0.1:{port}/"],
        env=env, capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pid) - cpu0
    m = re.search(r"KRVBENCH (.*)", out)
    if not m:
        raise SystemExit("wrk gave no figures:\n" + out)
    r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    # CPU time per request: on a busy machine a fairer measure of the work
    # each server does than requests per second, which follow the share of
    # the processors each gets.
    r["cpu_us"] = cpu * 1e6 / max(1, r["requests"])
    return r


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--krvserver", required=True)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--db", help="a postgresql:// URL instead of a temporary SQLite file")
    args = ap.parse_args()

    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed (./krv installs it)")

    tmp = tempfile.mkdtemp(prefix="krvbench-")
    server = nginx = None
    log = open(os.path.join(tmp, "krvserver.log"), "w")
    try:
        db = args.db or os.path.join(tmp, "bench.sqlite")
        subprocess.run([args.krvserver, "seed-demo", "--db", db], check=True,
                       stdout=subprocess.DEVNULL)
        server, sport = start_krvserver(args.krvserver, db, log)

        _, body = fetch(sport, request_path(envelope(1, b"", b"", b"", b"0")))
        m = re.search(rb"<2>(.*?)</2>", body)
        fields = m.group(1).split(SEP) if m else []
        if len(fields) < 5 or fields[0] != b"T":
            raise SystemExit(f"login refused: {body!r}")
        key, tag = fields[2], fields[4]
        path = request_path(envelope(5, b"DEPASTATUS", key, tag, key))
        head, body = fetch(sport, path)
        if b"<1>" not in body or b"<4>" in body:
            raise SystemExit(f"DEPASTATUS did not answer as expected: {head!r} {body!r}")

        nginx, nport = start_nginx(tmp, body)
        _, nbody = fetch(nport, b"/krv201.php")
        assert nbody == body, "nginx serves a different reply"

        print(f"DEPASTATUS reply: {len(body)} bytes {body!r}")
        print(f"wrk: {args.threads} thread(s), {args.connections} connections, "
              f"{args.seconds} s per run, {args.rounds} round(s), new connection per request")
        results = {"krvserver": [], "nginx": []}
        for i in range(args.rounds):
            for name, port, p, pid in (("krvserver", sport, path, server.pid),
                                       ("nginx", nport, b"/krv201.php", nginx.pid)):
                r = run_wrk(port, p, args, pid)
                results[name].append(r)
                print(f"  round {i + 1} {name:9s}: {r['rps']:9.0f} req/s  "
                      f"p50 {r['p50_us'] / 1000:6.2f} ms  p99 {r['p99_us'] / 1000:6.2f} ms  "
                      f"CPU {r['cpu_us']:5.1f} us/req  errors {r['errors']}")

        def med(name, key):
            return statistics.median(r[key] for r in results[name])

        srps, nrps = med("krvserver", "rps"), med("nginx", "rps")
        ratio = srps / nrps
        for name in ("krvserver", "nginx"):
            print(f"{name:9s} {med(name, 'rps'):.0f} req/s, p99 {med(name, 'p99_us') / 1000:.2f} ms,"
                  f" CPU {med(name, 'cpu_us'):.1f} us/req (medians)")
        print(f"CPU per request nginx/krvserver: "
              f"{med('nginx', 'cpu_us') / med('krvserver', 'cpu_us') * 100:.0f} %")
        print(f"ratio krvserver/nginx: {ratio * 100:.0f} % "
              f"({'meets' if ratio >= 0.5 else 'BELOW'} the 50 % target)")
        errors = sum(r["errors"] for r in results["krvserver"])
        if errors:
            print(f"krvserver runs had {errors} errors; see {tmp}/krvserver.log")
            return 1
        return 0
    finally:
        stop(server)
        stop(nginx)
        log.close()
        if not os.environ.get("KRV_BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
