-- wrk: POSTs the benchmarks' /wakeup event, each with a unique id (round, thread number and
-- count) so that a log can be checked for lost and duplicated events. The round is wrk's
-- first argument after "--" ("0" without one).
local next_id = 0
function setup(thread)
  next_id = next_id + 1
  thread:set("tid", next_id)
end
function init(args)
  n = 0
  round = args[1] or "0"
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  n = n + 1
  return wrk.format(nil, "/wakeup", nil,
    '{"event":"dispatch","repo":"qrvl/kolta","issue":42,"intent":"fix the flaky test","id":"' .. round .. '-' .. tid .. '-' .. n .. '"}')
end
