#!/usr/bin/python3
"""krvserver against nginx on loopback, side by side in one run.

A demo database is seeded, a krvserver is started on it and the demo
department logs in once. wrk then sends that department's DEPASTATUS poll,
a new connection per request as the desk makes them (bench/close.lua), to
krvserver and to an nginx serving a static file with the very bytes of
krvserver's reply, in alternating rounds. Then 1,000 undelivered orders are
added in bulk and the same is done with the department's UNDELIV list.

The figures are medians over the rounds: requests per second, p99 latency,
reply megabytes per second, and the CPU time each server process spent per
request (utime + stime from /proc over the run, nginx's master and workers
together, krvserver's threads together). On a shared machine CPU per
request is the fairer figure: requests per second follow the share of the
processors each server happens to get.

Like for like, both servers serve with one worker by default (nginx
worker_processes 1, krvserver --workers 1): each then handles a connection
from accept to close on one thread, and neither pays for more workers than
the machine has cores. --workers and --nginx-workers change that.

--baseline runs a second krvserver build (on a copy of the same database) in
the same rounds, for a before and after.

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


def start_krvserver(exe, db, log, workers):
    proc = subprocess.Popen([exe, "serve", "--db", db, "--listen", "127.0.0.1:0",
                             "--workers", str(workers), "--quiet"],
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


def start_nginx(tmp, body, workers):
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
worker_processes {workers};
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


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Target:
    """One server under test: where it listens, what to ask, whom to bill."""

    def __init__(self, name, port, path, proc, body):
        self.name, self.port, self.path, self.proc, self.body = name, port, path, proc, body
        self.runs = []


def compare(title, targets, args, cpu_target=None):
    """wrk against every target in turn, the order reversed every other
    round so that neither always runs right after the other."""
    print(f"\n{title}: reply {len(targets[0].body)} bytes; wrk {args.threads} thread(s), "
          f"{args.connections} connections, {args.seconds} s per run, {args.rounds} round(s), "
          f"a new connection per request; load {load()}")
    for i in range(args.rounds):
        for t in (targets if i % 2 == 0 else list(reversed(targets))):
            r = run_wrk(t.port, t.path, args, t.proc.pid)
            r["mbps"] = r["rps"] * len(t.body) / 1e6
            t.runs.append(r)
            print(f"  round {i + 1} {t.name:9s}: {r['rps']:8.0f} req/s {r['mbps']:7.2f} MB/s  "
                  f"p50 {r['p50_us'] / 1000:6.2f} ms  p99 {r['p99_us'] / 1000:6.2f} ms  "
                  f"CPU {r['cpu_us']:6.1f} us/req  errors {r['errors']}")

    def med(t, key):
        return statistics.median(r[key] for r in t.runs)

    print(f"  medians (load {load()}):")
    nginx = targets[-1]
    for t in targets:
        print(f"    {t.name:9s} {med(t, 'rps'):8.0f} req/s {med(t, 'mbps'):7.2f} MB/s  "
              f"p99 {med(t, 'p99_us') / 1000:6.2f} ms  CPU {med(t, 'cpu_us'):6.1f} us/req")
    for t in targets[:-1]:
        ratio = med(t, 'cpu_us') / med(nginx, 'cpu_us')
        verdict = ""
        if cpu_target:
            verdict = f" ({'within' if ratio <= cpu_target else 'ABOVE'} {cpu_target} x)"
        print(f"    {t.name}/nginx: CPU per request {ratio:.2f} x{verdict}, "
              f"requests per second {med(t, 'rps') / med(nginx, 'rps') * 100:.0f} %")
    return sum(r["errors"] for t in targets[:-1] for r in t.runs)


# Made-up undelivered orders, printed already so that the poll's figures
# stay as they were; the texts have the lengths and letters of real ones.
STREETS = ["Storgata", "Kirkeveien", "Bjørnstjerne Bjørnsons gate", "Løkkeveien", "Åsveien",
           "Fjordgata", "Ørneveien", "Sjøgata"]
NAMES = ["Ola Nordmann", "Kari Hansen", "Åse Johansen", "Bjørn Larsen", "Øystein Berg"]
PAYMENTS = ["Kontant", "Kort", "Vipps", "Faktura"]


def bulk_orders_sql(department, count):
    def q(text):
        return "'" + text.replace("'", "''") + "'"

    now = int(time.time())
    rows = []
    for i in range(count):
        created = now - 30 * (count - i)
        day = int(time.strftime("%Y%m%d", time.localtime(created)))
        amount = 4900 + 15900 * (1 + i % 3)
        rows.append(f"({department}, {created}, {day}, {q(NAMES[i % len(NAMES)])}, "
                    f"{q(STREETS[i % len(STREETS)] + ' ' + str(1 + i % 117))}, "
                    f"'9{1000000 + i * 7919 % 8999999}', 'A{1 + i % 8}', "
                    f"{q(PAYMENTS[i % len(PAYMENTS)])}, '', 4900, {amount}, 1)")
    return ("BEGIN;\n"
            "INSERT INTO orders (department, created, day, customer, address, phone, mapref,"
            " payment, comment, delivery_ore, amount_ore, printed) VALUES\n"
            + ",\n".join(rows) + ";\n"
            "INSERT INTO order_items (order_id, line, quantity, text, price_ore)"
            " SELECT o.id, 1, 1 + o.id % 3, 'Pizza Margherita', 15900 FROM orders o"
            " WHERE NOT EXISTS (SELECT 1 FROM order_items i WHERE i.order_id = o.id);\n"
            f"UPDATE departments SET list_version = list_version + 1 WHERE id = {department};\n"
            "COMMIT;\n")


def seed_undelivered(db, department, wanted):
    """Tops the department's undelivered orders up to wanted, in one
    transaction beside the running servers."""
    count_sql = ("SELECT COUNT(*) FROM orders WHERE department = %d AND delivered_at IS NULL"
                 " AND cancelled_at IS NULL" % department)
    if db.startswith("postgres"):
        env = dict(os.environ, PGCLIENTENCODING="UTF8")
        have = int(subprocess.run(["psql", "-At", db, "-c", count_sql], env=env, check=True,
                                  capture_output=True, text=True).stdout)
        sql = bulk_orders_sql(department, max(0, wanted - have))
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", db], input=sql, env=env,
                       check=True, capture_output=True, text=True)
    else:
        import sqlite3
        con = sqlite3.connect(db, timeout=30, isolation_level=None)
        have = con.execute(count_sql).fetchone()[0]
        con.executescript(bulk_orders_sql(department, max(0, wanted - have)))
        con.close()


def login(port):
    _, body = fetch(port, request_path(envelope(1, b"", b"", b"", b"0")))
    m = re.search(rb"<2>(.*?)</2>", body)
    fields = m.group(1).split(SEP) if m else []
    if len(fields) < 5 or fields[0] != b"T":
        raise SystemExit(f"login refused: {body!r}")
    return fields[2], fields[4]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--krvserver", required=True)
    ap.add_argument("--baseline", help="another krvserver build to measure in the same rounds")
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--workers", type=int, default=1, help="krvserver --workers (default 1)")
    ap.add_argument("--nginx-workers", default="1", help="nginx worker_processes (default 1)")
    ap.add_argument("--undelivered", type=int, default=1000,
                    help="orders in the UNDELIV list (0 leaves it out)")
    ap.add_argument("--db", help="a postgresql:// URL instead of a temporary SQLite file")
    args = ap.parse_args()

    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed (./krv installs it)")
    if args.baseline and args.db:
        raise SystemExit("--baseline needs its own copy of the database: SQLite only")

    tmp = tempfile.mkdtemp(prefix="krvbench-")
    servers = []
    nginx = None
    log = open(os.path.join(tmp, "krvserver.log"), "w")
    try:
        db = args.db or os.path.join(tmp, "bench.sqlite")
        subprocess.run([args.krvserver, "seed-demo", "--db", db], check=True,
                       stdout=subprocess.DEVNULL)
        builds = [("krvserver", args.krvserver, db)]
        if args.baseline:
            base_db = os.path.join(tmp, "baseline.sqlite")
            subprocess.run([args.baseline, "seed-demo", "--db", base_db], check=True,
                           stdout=subprocess.DEVNULL)
            builds.append(("baseline", args.baseline, base_db))

        dep, und = [], []
        for name, exe, path in builds:
            proc, port = start_krvserver(exe, path, log, args.workers)
            servers.append(proc)
            key, tag = login(port)
            poll = request_path(envelope(5, b"DEPASTATUS", key, tag, key))
            head, body = fetch(port, poll)
            if b"<1>" not in body or b"<4>" in body:
                raise SystemExit(f"DEPASTATUS did not answer as expected: {head!r} {body!r}")
            # The first poll claims the order waiting to be printed; the
            # next ones, as in the benchmark, find none.
            _, body = fetch(port, poll)
            dep.append(Target(name, port, poll, proc, body))
            und.append((name, port, path, proc, key, tag))

        nginx, nport = start_nginx(tmp, dep[0].body, args.nginx_workers)
        www = os.path.join(tmp, "nginx", "www")
        _, nbody = fetch(nport, b"/krv201.php")
        assert nbody == dep[0].body, "nginx serves a different reply"
        dep.append(Target("nginx", nport, b"/krv201.php", nginx, nbody))

        print(f"krvserver --workers {args.workers}, nginx worker_processes {args.nginx_workers}; "
              f"{os.cpu_count()} processors")
        errors = compare("DEPASTATUS", dep, args, cpu_target=1.3)

        if args.undelivered > 0:
            targets = []
            for name, port, path, proc, key, tag in und:
                seed_undelivered(path, int(key), args.undelivered)
                req = request_path(envelope(2, b"UNDELIV", key, tag, key))
                _, body = fetch(port, req)
                rows = body.count(b"<2>")
                if rows != args.undelivered or b"<4>" in body:
                    raise SystemExit(f"UNDELIV gave {rows} rows: {body[:300]!r}")
                targets.append(Target(name, port, req, proc, body))
            with open(os.path.join(www, "undeliv.php"), "wb") as f:
                f.write(targets[0].body)
            os.chmod(os.path.join(www, "undeliv.php"), 0o644)
            _, nbody = fetch(nport, b"/undeliv.php")
            assert nbody == targets[0].body, "nginx serves a different list"
            targets.append(Target("nginx", nport, b"/undeliv.php", nginx, nbody))
            errors += compare(f"UNDELIV of {args.undelivered} orders", targets, args)

        if errors:
            print(f"krvserver runs had {errors} errors; see {tmp}/krvserver.log")
            return 1
        return 0
    finally:
        for s in servers:
            stop(s)
        stop(nginx)
        log.close()
        if not os.environ.get("KRV_BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
