-- Each call sends a register and the unregister of the same app, pipelined on one connection,
-- so the pair stays in order and no app is left behind. Names and VIPs are unique per thread.
local tid = 0
local n = 0
local counter = 0
function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
end
function init(args)
  tid = wrk.thread:get("tid")
end
function request()
  n = n + 1
  local name = string.format("w%d-%d", tid, n)
  local vip = string.format("198.19.%d.%d/32", tid, n % 256)
  local port = 40000 + (tid * 256 + n % 256) % 20000
  local reg = wrk.format("GET", string.format(
    "/register?name=%s&vip=%s&monitor=port:tcp:%d", name, vip, port))
  local unreg = wrk.format("GET", "/unregister?name=" .. name)
  return reg .. unreg
end
