-- A new 48 kHz session on Ardour's dummy backend with one empty stereo track.
--   ardour7-lua create_session.lua <session folder> <session name> <track name>
local folder, name, track_name = arg[1], arg[2], arg[3]

assert(AudioEngine:set_backend("None (Dummy)", "", ""), "Ardour has no dummy backend")
assert(create_session(folder, name, 48000), "Ardour could not create the session")

local tracks = Session:new_audio_track(2, 2, nil, 1, track_name,
                                       ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
assert(tracks:size() == 1, "Ardour did not add the track")
local track = tracks:front()
assert(track:name() == track_name, "the track is called " .. track:name())

-- Ardour connects new tracks to the master bus from a thread of its own, which
-- may not have run yet when the session is saved: connect them here.
local master = Session:master_out()
for channel = 0, 1 do
  local output, bus_input = track:output():audio(channel), master:input():audio(channel)
  output:connect(bus_input:name())
  assert(output:connected_to(bus_input:name()), "the track is not connected to the master bus")
end

Session:save_state("", false, false, false, false, false)
close_session()
