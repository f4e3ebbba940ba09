-- wrk keeps connections alive by default; the desk opens a new connection
-- for every request. "Connection: close" makes the server (and nginx) close
-- after each reply, and wrk then reconnects before the next request, so
-- every request pays for a TCP handshake and an accept, as in the field.
local path = os.getenv("KRV_BENCH_PATH")
if path ~= nil and path ~= "" then
  wrk.path = path
end
wrk.headers["Connection"] = "close"

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "KRVBENCH requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d " ..
    "p50_us=%d p99_us=%d max_us=%d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99), latency.max))
end
