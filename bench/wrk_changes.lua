-- wrk load of peer changes: each thread takes its share of the keys in the file named after "--"
-- and sends POST of key k, DELETE of key k, POST of key k+1, ... Run it with one connection per
-- thread (-tN -cN): a thread's connections run at the same time, and a DELETE on one of them
-- could overtake its POST on another.
-- Usage: wrk -tN -cN -s wrk_changes.lua URL -- KEYFILE N
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  local path, nthreads = args[1], tonumber(args[2])
  posts, deletes = {}, {}
  local i = 0
  for line in io.lines(path) do
    if i % nthreads == id then
      local key, encoded, network = line:match("(%S+) (%S+) (%S+)")
      posts[#posts + 1] = wrk.format("POST", "/peer", nil,
        '{"publicKey":"' .. key .. '","allowedIps":["' .. network .. '"]}')
      deletes[#deletes + 1] = wrk.format("DELETE", "/peer?public_key=" .. encoded)
    end
    i = i + 1
  end
  sent = 0
end

function request()
  sent = sent + 1
  local k = math.floor((sent - 1) / 2) % #posts + 1
  if sent % 2 == 1 then return posts[k] end
  return deletes[k]
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRKJSON {"requests":%d,"duration_us":%d,"connect":%d,"read":%d,"write":%d,' ..
    '"status":%d,"timeout":%d,"p50_us":%d,"p99_us":%d}\n',
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
