-- wrk script for bench/run. With BENCH_PUT_BYTES set, every request is a PUT of that many bytes
-- to a path of its own, /put/<BENCH_TAG>-<thread>-<n>, or with BENCH_PUT_SHARED=N too, to one of
-- N paths every connection shares, /put/<BENCH_TAG>-shared-<n mod N>; otherwise wrk's plain GET
-- of the URL.
-- done() prints one line, "BENCH key=value ...", which bench/run reads.
local put_bytes = tonumber(os.getenv("BENCH_PUT_BYTES") or "")
local put_shared = tonumber(os.getenv("BENCH_PUT_SHARED") or "")
local tag = os.getenv("BENCH_TAG") or "run"
local thread_count = 0

function setup(thread)
  thread_count = thread_count + 1
  thread:set("id", thread_count)
end

if put_bytes then
  local body = string.rep("b", put_bytes)
  local n = 0
  -- Defined only for PUT, so that GET stays a static request that wrk builds once.
  function request()
    n = n + 1
    if put_shared then
      return wrk.format("PUT", string.format("/put/%s-shared-%d", tag, n % put_shared), nil, body)
    end
    return wrk.format("PUT", string.format("/put/%s-%d-%d", tag, id, n), nil, body)
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f " ..
    "connect_errors=%d read_errors=%d write_errors=%d timeouts=%d non2xx=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000,
    e.connect, e.read, e.write, e.timeout, e.status))
end
