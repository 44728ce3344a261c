-- Opens the session, checks the track holds the sound file, inserts Ambertide
-- (LV2 or VST3) before the fader, sets its parameters, writes the FREEZE
-- automation and saves.
--   ardour7-lua insert_plugin.lua <session folder> <session name> <track name>
--       <LV2|VST3> <length in samples> <freeze on at> <freeze off at> ID=value...
-- Values are the ones Ardour's controls take: plain for LV2, normalised for VST3.
local folder, name, track_name, format = arg[1], arg[2], arg[3], arg[4]
local length, freeze_on, freeze_off = tonumber(arg[5]), tonumber(arg[6]), tonumber(arg[7])

assert(AudioEngine:set_backend("None (Dummy)", "", ""), "Ardour has no dummy backend")
assert(load_session(folder, name), "Ardour could not open the session")
print("host block size " .. Session:get_block_size())

local track = Session:route_by_name(track_name):to_track()
assert(not track:isnil(), "no track " .. track_name)
local playlist = track:playlist()
assert(playlist:n_regions() == 1, "the track holds " .. playlist:n_regions() .. " regions")
for region in playlist:region_list():iter() do
  assert(region:position():samples() == 0 and region:length():samples() == length,
         "the region is not the whole sound file at the session's start")
  assert(region:to_audioregion():n_channels() == 2, "the region is not stereo")
end

-- The one Ambertide of this format that Ardour knows.
local plugin_type = format == "VST3" and ARDOUR.PluginType.VST3 or ARDOUR.PluginType.LV2
local found
for info in ARDOUR.LuaAPI.list_plugins():iter() do
  if info.name == "Ambertide" and info.type == plugin_type then
    assert(found == nil, "Ardour lists more than one Ambertide " .. format)
    found = info
  end
end
assert(found, "Ardour does not list Ambertide as " .. format)

local processor = ARDOUR.LuaAPI.new_plugin(Session, found.unique_id, found.type, "")
assert(not processor:isnil(), "Ardour could not instantiate Ambertide " .. format)
assert(track:add_processor_by_index(processor, 0, nil, true), "Ardour could not insert the plug-in")

-- The plug-in's code that Ardour loaded: it must be the one from the build tree.
for line in io.lines("/proc/self/maps") do
  local path = line:match("(/%S*[Aa]mbertide%.so)$")
  if path then print("loaded " .. path) break end
end

-- Ardour names the controls after the parameters' names: "Grain Size" is GRAIN_SIZE.
local automatable = processor:to_automatable()
local controls = {}
for parameter in automatable:all_automatable_params():iter() do
  local control = automatable:automation_control(parameter, false)
  local id = string.upper(control:desc().label):gsub(" ", "_")
  controls[id] = control
end

for i = 8, #arg do
  local id, value = arg[i]:match("^([A-Z_]+)=(.+)$")
  assert(controls[id], "Ardour shows no control for " .. tostring(id))
  controls[id]:set_value(tonumber(value), PBD.GroupControlDisposition.NoGroup)
end
-- Ardour hands LV2 parameter changes to the plug-in in its next process cycles:
-- let a few run, or the state saved below would not have them yet.
assert(ARDOUR.LuaAPI.wait_for_process_callback(8, 5000), "Ardour's engine does not run")

-- FREEZE off, on at freeze_on, off again at freeze_off: steps, not ramps.
local freeze = controls["FREEZE"]
local on, off = freeze:upper(), freeze:lower()
local events = freeze:alist():list()
events:set_interpolation(Evoral.InterpolationStyle.Discrete)
events:clear_list()
events:add(Temporal.timepos_t(0), off, false, false)
events:add(Temporal.timepos_t(freeze_on), on, false, false)
events:add(Temporal.timepos_t(freeze_off), off, false, false)
freeze:set_automation_state(ARDOUR.AutoState.Play)
print("FREEZE automation: " .. events:size() .. " points")

Session:save_state("", false, false, false, false, false)
close_session()
