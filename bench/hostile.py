#!/usr/bin/python3
"""Hostile clients against krvserver on loopback, with a desk at work beside
them: what the desk sees and what the server spends. Bounded: every attack
runs for --seconds.

    bench/hostile.py build/bin/krvserver [OTHER_KRVSERVER] [--seconds N] [ATTACK...]

With a second binary each attack runs against both, one after the other, and
the table shows them side by side. Attacks: calm (none: the desk's figures
on this machine, the baseline for the others), spent (24 addresses x 64
connections that send a malformed request and never close), guess (password
guessing from 2,000 addresses, 8 threads, against three servers on one
PostgreSQL database), single (the same from one address), cancel (guessing
the cancellation password), logins (50 logins at once beside working desks),
trickle (32 connections sending a byte at a time).
"""

import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SEP = "\u00b9"
COMPANY, DEPT, PASSWORD = "1001", "1", "DEMO"


# --- the desk's side of the protocol --------------------------------------

def envelope(call, command="", params="", password=PASSWORD, tag="", key="0"):
    e = "<a><c>%d</c>" % call
    if command:
        e += "<d>%s</d>" % command
    if params:
        e += "<e>%s</e>" % params.replace("'", "\u00b4").replace("\\", "/")
    e += "<k>%s</k><l>%s</l><m>%s</m><o>D</o><p>233</p><q>%s</q><r>%s</r></a>" % (
        COMPANY, DEPT, password, tag, key)
    return e


def request(env):
    url = env.replace(" ", "+").replace("&", "\u00b8").replace("%", "\u00b6")
    text = "GET /krv201.php?p=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection:   Keep -Alive\r\n\r\n" % url
    return text.encode("cp1252")


def exchange(port, data, source="127.0.0.1", timeout=15.0):
    """One connection: the request, the reply until the server closes.
    Gives (seconds, reply text) or (seconds, None) when the desk gave up."""
    start = time.monotonic()
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(data)
        got = b""
        while b"!+!+!+" not in got and b"ERROR</TITLE>" not in got.upper():
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return time.monotonic() - start, got.decode("cp1252", "replace")
    except OSError:
        return time.monotonic() - start, None
    finally:
        s.close()


def first(tag, text):
    a = text.find("<%s>" % tag)
    b = text.find("</%s>" % tag, a)
    return text[a + len(tag) + 2:b] if a >= 0 and b > a else ""


class Desk:
    def __init__(self, port, source):
        self.port, self.source, self.tag, self.key = port, source, "", "0"

    def login(self, password=PASSWORD):
        secs, reply = exchange(self.port, request(envelope(1, password=password)), self.source)
        fields = first("2", reply or "").split(SEP)
        if len(fields) >= 5 and fields[0] == "T":
            self.key, self.tag = fields[2], fields[4]
            return secs, True
        return secs, False

    def call(self, command, params):
        env = envelope(5, command, params, tag=self.tag, key=self.key)
        return exchange(self.port, request(env), self.source)

    def poll(self):
        secs, reply = self.call("DEPASTATUS", self.key)
        ok = reply is not None and "<3>" in reply and "Innloggingen" not in reply
        return secs, ok


# --- servers --------------------------------------------------------------

class PgCluster:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="/tmp/krvhpg-")
        bins = sorted(d for d in os.listdir("/usr/lib/postgresql"))
        self.bin = "/usr/lib/postgresql/%s/bin" % bins[-1]
        os.chown(self.dir, *self._owner())
        data = self.dir + "/data"
        self._run("initdb", "-D", data, "-U", "krv", "-A", "trust", "--no-sync", "-E", "UTF8",
                  "--locale=C")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        with open(data + "/postgresql.conf", "a") as f:
            f.write("\nlisten_addresses='127.0.0.1'\nport=%d\nunix_socket_directories='%s'\n"
                    "fsync=off\nsynchronous_commit=off\nmax_connections=200\n" % (self.port, self.dir))
        self._run("pg_ctl", "-D", data, "-w", "-l", self.dir + "/log", "start")
        self._run("createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", "krv", "krv")
        self.url = "postgresql://krv@127.0.0.1:%d/krv" % self.port

    def _owner(self):
        if os.getuid() != 0:
            return os.getuid(), os.getgid()
        import pwd
        p = pwd.getpwnam("postgres")
        return p.pw_uid, p.pw_gid

    def _run(self, tool, *args):
        cmd = [self.bin + "/" + tool] + list(args)
        if os.getuid() == 0:
            cmd = ["runuser", "-u", "postgres", "--"] + cmd
        subprocess.run(cmd, check=True, cwd=self.dir, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def close(self):
        try:
            self._run("pg_ctl", "-D", self.dir + "/data", "-m", "immediate", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class Servers:
    """count krvserver processes of one binary on one database."""

    def __init__(self, binary, db, count=1):
        subprocess.run([binary, "seed-demo", "--db", db], check=True, stdout=subprocess.DEVNULL)
        self.procs, self.ports = [], []
        for _ in range(count):
            p = subprocess.Popen([binary, "serve", "--db", db, "--listen", "127.0.0.1:0", "--quiet"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            line = p.stdout.readline()
            self.procs.append(p)
            self.ports.append(int(line.strip().rsplit(":", 1)[1]))
        self.port = self.ports[0]

    def cpu(self):
        total = 0.0
        for p in self.procs:
            with open("/proc/%d/stat" % p.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return total

    def close(self):
        for p in self.procs:
            p.terminate()
            p.wait()


def fresh_db(pg):
    if pg:
        cluster = PgCluster()
        return cluster.url, cluster.close
    d = tempfile.mkdtemp(prefix="krvhostile-")
    return d + "/orders.db", lambda: shutil.rmtree(d, ignore_errors=True)


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def ms(x):
    return "%.1f ms" % (x * 1000) if x == x else "-"


# --- attacks --------------------------------------------------------------

def spent(binary, seconds):
    """24 addresses (each in a network of its own) x 64 connections, each a
    malformed request, never closed (opened anew when the server closes it);
    a desk exchanges meanwhile."""
    db, drop = fresh_db(False)
    srv = Servers(binary, db)
    stop = threading.Event()

    def flood(source):
        socks = []  # [socket, sent]
        while not stop.is_set():
            socks = [e for e in socks if not _closed(e[0])]
            while len(socks) < 64 and not stop.is_set():
                s = socket.socket()
                s.setblocking(False)
                s.bind((source, 0))
                try:
                    s.connect(("127.0.0.1", srv.port))
                except BlockingIOError:
                    pass
                socks.append([s, False])
            time.sleep(0.02)
            for e in socks:
                if not e[1]:
                    try:
                        e[0].send(b"XX\r\n\r\n")
                        e[1] = True
                    except OSError:
                        pass
        for e in socks:
            e[0].close()

    desk = Desk(srv.port, "127.0.1.2")
    desk.login()
    cpu0 = srv.cpu()
    threads = [threading.Thread(target=flood, args=("127.0.%d.1" % (10 + i),)) for i in range(24)]
    for t in threads:
        t.start()
    time.sleep(1)
    times, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        secs, ok = desk.poll()
        times.append(secs)
        failed += not ok
    stop.set()
    for t in threads:
        t.join()
    cpu = srv.cpu() - cpu0
    srv.close()
    drop()
    return {"desk exchanges": len(times), "desk p50": ms(pct(times, .5)),
            "desk p99": ms(pct(times, .99)), "desk max": ms(max(times)),
            "desk over 1 s": sum(t > 1 for t in times), "desk failed": failed,
            "server CPU s": "%.2f" % cpu}


def _closed(s):
    """Whether the server let the connection go; the client itself never
    closes it: after the server's end of input it keeps writing, which the
    server's final close answers with a reset."""
    try:
        if s.recv(4096, socket.MSG_DONTWAIT) == b"":
            s.send(b"X")
        return False
    except BlockingIOError:
        return False
    except OSError:
        s.close()
        return True


def guessing(binary, seconds, servers, addresses, cancel=False, threads=8):
    db, drop = fresh_db(servers > 1 or os.environ.get("KRV_HOSTILE_PG") == "1")
    srv = Servers(binary, db, servers)
    desk = Desk(srv.port, "127.0.1.2")
    desk.login()
    # The guessers of the cancellation password hold the department's login.
    insider = Desk(srv.port, "127.0.2.2")
    insider.login()
    stop = threading.Event()
    counts = {"wrong": 0, "other": 0}
    lock = threading.Lock()

    def guess(t):
        i = 0
        while not stop.is_set():
            n = (t * 7919 + i) % addresses
            source = "127.%d.%d.%d" % (10 + n // 65536, n // 256 % 256, n % 256 or 1)
            port = srv.ports[i % len(srv.ports)]
            if cancel:
                env = envelope(5, "DEPACAN", "999999" + SEP + "G%d" % i, tag=insider.tag,
                               key=insider.key)
            else:
                env = envelope(1, password="G%d-%d" % (t, i))
            _, reply = exchange(port, request(env), source, timeout=20)
            i += 1
            if reply is None or stop.is_set():
                continue
            wrong = "Feil firma-ID" in reply or "Feil passord" in reply
            with lock:
                counts["wrong" if wrong else "other"] += 1

    cpu0 = srv.cpu()
    threads = [threading.Thread(target=guess, args=(t,)) for t in range(threads)]
    start = time.monotonic()
    for t in threads:
        t.start()
    polls, logins = [], []
    end = start + seconds
    n = 0
    while time.monotonic() < end:
        if n % 20 == 10:
            secs, ok = Desk(srv.ports[n % len(srv.ports)], "127.0.1.2").login()
            logins.append(secs if ok else float("inf"))
        else:
            secs, _ = desk.poll() if not cancel else desk.call("XDISC", "1" + SEP + "0")
            polls.append(secs)
        n += 1
        time.sleep(0.05)
    elapsed = time.monotonic() - start
    stop.set()
    cpu = srv.cpu() - cpu0
    srv.close()
    for t in threads:
        t.join()
    drop()
    what = "XDISC" if cancel else "poll"
    return {"wrong-password answers/s": "%.1f" % (counts["wrong"] / elapsed),
            "other answers/s": "%.1f" % (counts["other"] / elapsed),
            "desk login p50": ms(pct(logins, .5)),
            "desk login max": ms(max(logins)) if logins else "-",
            what + " p50": ms(pct(polls, .5)), what + " p99": ms(pct(polls, .99)),
            "server cores": "%.2f" % (cpu / elapsed)}


def logins(binary, seconds):
    db, drop = fresh_db(False)
    srv = Servers(binary, db)
    working = [Desk(srv.port, "127.0.1.%d" % (2 + i)) for i in range(3)]
    for d in working:
        d.login()
    burst = [threading.Thread(target=lambda: Desk(srv.port, "127.0.3.3").login())
             for _ in range(50)]
    start = time.monotonic()
    for t in burst:
        t.start()
    for t in burst:
        t.join()
    took = time.monotonic() - start
    still = sum(d.poll()[1] for d in working)
    srv.close()
    drop()
    return {"burst of 50 logins took": ms(took),
            "working desks still logged in": "%d of %d" % (still, len(working))}


def _drip(port, data, until, sent):
    """8 connections of one process, each sent a byte in turn, as fast as
    the loop goes; one cut off or answered is opened anew."""
    conns = []
    count = 0
    while time.time() < until:
        while len(conns) < 8:
            s = socket.socket()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                s.connect(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            s.setblocking(False)
            conns.append([s, 0])
        for c in list(conns):
            try:
                if c[1] < len(data):
                    c[0].send(data[c[1]:c[1] + 1])
                    c[1] += 1
                    count += 1
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            c[0].close()
            conns.remove(c)
    with sent.get_lock():
        sent.value += count


def trickle(binary, seconds):
    """32 connections from 4 processes, each sending a request a byte at a
    time as fast as it can, until the server cuts it off."""
    import multiprocessing
    db, drop = fresh_db(False)
    srv = Servers(binary, db)
    # A request line that never ends within the deadline: what is measured
    # is the reading, not a password check at the end of each request.
    data = b"GET /krv201.php?p=" + b"x" * 60000
    cpu0 = srv.cpu()
    start = time.monotonic()
    sent = multiprocessing.Value("q", 0)
    procs = [multiprocessing.Process(target=_drip,
                                     args=(srv.port, data, time.time() + seconds, sent))
             for _ in range(4)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    elapsed = time.monotonic() - start
    cpu = srv.cpu() - cpu0
    srv.close()
    drop()
    return {"bytes sent a second": "%d" % (sent.value / elapsed),
            "server cores": "%.2f" % (cpu / elapsed),
            "server CPU per 1,000 bytes": ms(cpu / max(1, sent.value) * 1000)}


ATTACKS = {
    "spent": spent,
    "guess": lambda b, s: guessing(b, s, 3, 2000),
    # The same desk and servers with nobody guessing: what the machine gives.
    "calm": lambda b, s: guessing(b, s, 3, 2000, threads=0),
    "single": lambda b, s: guessing(b, s, 3, 1),
    "cancel": lambda b, s: guessing(b, s, 1, 2000, cancel=True),
    "logins": logins,
    "trickle": trickle,
}


def main():
    args = sys.argv[1:]
    seconds = 15
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    binaries = [a for a in args if os.path.sep in a]
    attacks = [a for a in args if a not in binaries] or list(ATTACKS)
    if not binaries:
        sys.exit(__doc__)
    for attack in attacks:
        results = [ATTACKS[attack](b, seconds) for b in binaries]
        print("\n" + attack)
        for key in results[0]:
            print("  %-32s" % key + "".join("%22s" % r.get(key, "-") for r in results))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
