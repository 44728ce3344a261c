-- Opens the saved session in a fresh process, checks the plug-in and its FREEZE
-- automation came back, and saves a snapshot: Ardour asks the plug-in for its
-- state again, so the snapshot holds what the reloaded plug-in itself reports.
--   ardour7-lua reopen_session.lua <session folder> <session name> <track name>
--       <LV2|VST3> <snapshot name>
local folder, name, track_name, format, snapshot = arg[1], arg[2], arg[3], arg[4], arg[5]

assert(AudioEngine:set_backend("None (Dummy)", "", ""), "Ardour has no dummy backend")
assert(load_session(folder, name), "Ardour could not open the session")

local track = Session:route_by_name(track_name)
assert(not track:isnil(), "no track " .. track_name)
local processor = track:nth_plugin(0)
assert(not processor:isnil(), "the track has no plug-in any more")
local plugin = processor:to_insert():plugin(0)
assert(plugin:name() == "Ambertide", "the track's plug-in is " .. plugin:name())
assert(processor:to_insert():type() == (format == "VST3" and ARDOUR.PluginType.VST3 or ARDOUR.PluginType.LV2),
       "the plug-in came back in another format")

for line in io.lines("/proc/self/maps") do
  local path = line:match("(/%S*[Aa]mbertide%.so)$")
  if path then print("loaded " .. path) break end
end

local automatable = processor:to_automatable()
for parameter in automatable:all_automatable_params():iter() do
  local control = automatable:automation_control(parameter, false)
  if control:desc().label == "Freeze" then
    print("FREEZE automation: " .. control:alist():list():size() .. " points, state "
          .. (control:automation_state() == ARDOUR.AutoState.Play and "Play" or "not Play"))
  end
end

Session:save_state(snapshot, false, false, false, false, false)
close_session()
