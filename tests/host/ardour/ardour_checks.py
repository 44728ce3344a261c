#!/usr/bin/env python3
"""Ambertide in Ardour 7, headless, the way a musician uses it.

    ardour_checks.py <LV2|VST3> <built bundle> <work folder>

1. A new session on Ardour's dummy backend with a stereo track that plays a sound
   file (made here with sox), Ambertide inserted on it, its parameters set, FREEZE
   automated on at 3 s and off at 7.5 s, saved (two ardour7-lua processes).
2. ardour7-export renders the session in a process of its own. The export must be
   the input, bit for bit, up to the block that carries FREEZE on; then a sustained
   frozen texture without NaN, clipping or digital silence; then, once the release
   has faded, the input bit for bit again. The blocks by which each format moves
   the automation are measured and printed.
3. The session is opened again in a new process and saved as a snapshot: the
   plug-in's own state in it (not Ardour's controls, which Ardour does not read
   back from an LV2 plug-in) must hold the twelve values set in step 1.

Ardour sees only the bundle given, never an installed copy, and runs with a home,
configuration and cache of its own. Every Ardour process has a time limit and
nothing it starts outlives it.
"""
import base64
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 48000
SECONDS = 16
FRAMES = RATE * SECONDS
SESSION = "ambertide"
TRACK = "Sound"
# Frozen early, before the 8 s capture ring has been filled once, as a musician may;
# both times fall in the middle of a 1024-sample block. Ardour runs its plug-ins on
# silence before the export starts (the engine runs while the transport stands, and the
# export has a pre-roll), so the plug-in hears seconds of digital silence before the
# file: a drifting, reversed cloud frozen this early reaches back to where that silence
# came in, and must not play it as holes.
FREEZE_ON = 3 * RATE
FREEZE_OFF = 7 * RATE + RATE // 2
ENGAGE_FADE = RATE // 20        # the cloud fades in over 50 ms
ARDOUR_TIME_LIMIT = 180         # seconds, for any one Ardour process
EXPORT_TIME_LIMIT = 60          # seconds, for one export (which takes a few)
SUPERCLOCK_PER_SECOND = 282240000  # Ardour 7's unit of audio time in session files

GRAIN_SIZE_MS = 525.0

# (ID, plain value, the value as a 0..1 VST3 parameter). FREEZE is automated and the
# saved state holds its value at the session's start; MODE stays Manual and MIX at
# 100 % so that the unfrozen audio passes bit for bit.
PARAMETERS = [
    ("FREEZE", 0.0, 0.0),
    ("THRESHOLD", -30.0, 0.5),                           # -60..0 dB
    ("MODE", 0.0, 0.0),                                  # Manual, Threshold
    ("DRIFT", 25.0, 0.25),                               # 0..100 %
    ("MIX", 100.0, 1.0),                                 # 0..100 %
    ("GRAIN_SIZE", GRAIN_SIZE_MS, 0.5),                  # 50..1000 ms
    ("GRAIN_COUNT", 17.0, 0.5),                          # 2..32
    ("LFO_RATE", 2.0, ((2.0 - 0.01) / 9.99) ** 0.4),     # 0.01..10 Hz, skew 0.4
    ("LFO_DEPTH", 75.0, 0.75),                           # 0..100 %
    ("LFO_SHAPE", 1.0, 0.5),                             # Sine, Triangle, Random
    ("REVERSE", 1.0, 1.0),
    ("DETUNE", 12.5, 0.25),                              # 0..50 cents
]
RELEASE = math.floor((GRAIN_SIZE_MS / 1000 + 0.05) * RATE)  # the cloud fades out over a grain plus 50 ms

failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok:   " if ok else "FAIL: ") + what + (" (" + detail + ")" if detail else ""), flush=True)
    if not ok:
        failures += 1
    return ok


def log_tail(path, lines=25):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


class Runner:
    """Runs each program in a process group of its own, with a time limit, and ends
    whatever is left of that group when the program returns."""

    def __init__(self, work, env):
        self.work, self.env = work, env

    def attempt(self, argv, log, limit):
        """The program's exit status (negative: the signal that ended it), or None if it hung."""
        with open(log, "w") as out:
            process = subprocess.Popen(argv, env=self.env, cwd=self.work, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                status = process.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                status = None
            finally:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
        return status

    def __call__(self, step, name, argv, limit=ARDOUR_TIME_LIMIT, retries=0):
        """retries: how many times a program that crashed (ended by a signal) or hung is
        started again; each retry is printed."""
        log = os.path.join(self.work, name + ".log")
        started = time.monotonic()
        for attempt in range(retries + 1):
            status = self.attempt(argv, log, limit)
            if (status is not None and status >= 0) or attempt == retries:
                break
            print("      %s %s; trying again" % (os.path.basename(argv[0]),
                  "hung" if status is None else "was killed by signal %d" % -status))
            sys.stdout.flush()
        seconds = time.monotonic() - started
        with open(log, errors="replace") as f:
            text = f.read()
        ok = status == 0 and "Error:" not in text
        detail = "%.1f s" % seconds if ok else ("timed out after %d s" % limit if status is None
                                                else "exit status %s" % status)
        if not check(step, ok, detail):
            sys.stdout.write(log_tail(log))
        return ok, text


# ---------------------------------------------------------------- sound files
def read_float_wav(path):
    """(rate, channels, raw little-endian float32 frames) of a 32-bit float WAV."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(path + " is not a WAV file")
    position, fmt, frames = 12, None, None
    while position + 8 <= len(data):
        chunk, size = data[position:position + 4], struct.unpack_from("<I", data, position + 4)[0]
        body = data[position + 8:position + 8 + size]
        if chunk == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif chunk == b"data":
            frames = body
        position += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = fmt
    if bits != 32 or tag not in (3, 0xFFFE):
        raise ValueError(path + " does not hold 32-bit floats")
    return rate, channels, frames


def channels_of(raw, count):
    samples = struct.unpack("<%df" % (len(raw) // 4), raw)
    return [samples[c::count] for c in range(count)]


def first_difference(a, b, frame_bytes, start=0):
    """First frame from start on where a and b differ in any bit, or None."""
    step = 4096 * frame_bytes
    for offset in range(start * frame_bytes, min(len(a), len(b)), step):
        if a[offset:offset + step] != b[offset:offset + step]:
            for frame in range(offset // frame_bytes, (offset + step) // frame_bytes):
                at = frame * frame_bytes
                if a[at:at + frame_bytes] != b[at:at + frame_bytes]:
                    return frame
    return None


def last_difference(a, b, frame_bytes):
    """Last frame where a and b differ in any bit, or None."""
    frames = min(len(a), len(b)) // frame_bytes
    for frame in range(frames - 1, -1, -1):
        at = frame * frame_bytes
        if a[at:at + frame_bytes] != b[at:at + frame_bytes]:
            return frame
    return None


def longest_zero_run(samples):
    """(length, first index) of the longest run of exact zeros."""
    longest, start, run = 0, 0, 0
    for i, x in enumerate(samples):
        run = run + 1 if x == 0.0 else 0
        if run > longest:
            longest, start = run, i - run + 1
    return longest, start


def rms_db(samples):
    power = sum(x * x for x in samples) / max(1, len(samples))
    return 10 * math.log10(power) if power > 0 else -math.inf


# ---------------------------------------------------------------- the session
def place_sound_file(session_dir, wav):
    """Brings the stereo file into the session as an embedded import does: the file in
    the session's interchange folder, one source per channel, a whole-file region,
    the same region on the track's playlist at the start, and a session range
    around it. (ardour7-lua has no import call.)"""
    # Ardour names the interchange folder after the session's folder.
    audiofiles = os.path.join(session_dir, "interchange", os.path.basename(session_dir), "audiofiles")
    name = os.path.basename(wav)
    shutil.copyfile(wav, os.path.join(audiofiles, name))

    path = os.path.join(session_dir, SESSION + ".ardour")
    tree = ET.parse(path)
    session = tree.getroot()
    ids = iter(range(int(session.get("id-counter")) + 1, 1 << 62))
    length = FRAMES * SUPERCLOCK_PER_SECOND // RATE

    sources = []
    for channel in range(2):
        source = ET.SubElement(session.find("Sources"), "Source", {
            "name": name, "type": "audio", "flags": "", "id": str(next(ids)), "natural-position": "a0",
            "captured-for": "", "channel": str(channel), "origin": "", "gain": "1"})
        sources.append(source.get("id"))

    def add_region(parent, whole_file):
        region = {"name": os.path.splitext(name)[0], "whole-file": "1" if whole_file else "0",
                  "start": "a0", "length": "a%d@a0" % length, "sync-position": "a0",
                  "fade-in-active": "0", "fade-out-active": "0", "envelope-active": "0",
                  "scale-amplitude": "1", "id": str(next(ids)), "type": "audio", "channels": "2"}
        for channel, source in enumerate(sources):
            region["source-%d" % channel] = region["master-source-%d" % channel] = source
        ET.SubElement(parent, "Region", region)

    add_region(session.find("Regions"), True)
    track = next(r for r in session.iter("Route") if r.get("name") == TRACK)
    playlist = next(p for p in session.iter("Playlist") if p.get("id") == track.get("audio-playlist"))
    add_region(playlist, False)

    ET.SubElement(session.find("Locations"), "Location", {
        "id": str(next(ids)), "name": "session", "start": "a0", "end": "a%d" % length,
        "flags": "IsSessionRange", "locked": "0", "timestamp": "0", "cue": "0"})
    session.set("id-counter", str(next(ids)))
    tree.write(path, encoding="UTF-8", xml_declaration=True)


def juce_base64_decode(text):
    """JUCE's MemoryBlock::toBase64Encoding: "<size>.<chars>", six bits a character, low bits first."""
    size, chars = text.split(".", 1)
    alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
    value = 0
    for i, c in enumerate(chars):
        value |= alphabet.index(c) << (6 * i)
    return (value & ((1 << (8 * int(size))) - 1)).to_bytes(int(size), "little")


def plugin_values(state):
    """The parameter values in the plug-in's own state block (magic, length, XML)."""
    at = state.find(b"VC2!")
    if at < 0:
        raise ValueError("no Ambertide state in the block")
    length = struct.unpack_from("<I", state, at + 4)[0]
    root = ET.fromstring(state[at + 8:at + 8 + length].rstrip(b"\0"))
    return {p.get("id"): float(p.get("value")) for p in root.iter("PARAM")}


def saved_plugin_state(session_dir, snapshot, fmt):
    session = ET.parse(os.path.join(session_dir, snapshot + ".ardour")).getroot()
    processor = next(p for p in session.iter("Processor") if p.get("name") == "Ambertide")
    if fmt == "VST3":
        return base64.b64decode(processor.find("vst3").find("chunk").text)
    state_dir = processor.find("lv2").get("state-dir")
    with open(os.path.join(session_dir, "plugins", processor.get("id"), state_dir, "state.ttl")) as f:
        encoded = re.search(r':StateString>\s+"([^"]+)"', f.read()).group(1)
    return juce_base64_decode(encoded)


# ---------------------------------------------------------------- checks
def check_export(input_wav, export_wav, block, fmt):
    rate, count, dry = read_float_wav(input_wav)
    export_rate, export_count, wet = read_float_wav(export_wav)
    frame = 4 * count
    if not (check("the export is 48 kHz stereo, as long as the input",
                  (export_rate, export_count, len(wet)) == (rate, count, len(dry)),
                  "%d Hz, %d channels, %d frames" % (export_rate, export_count, len(wet) // max(1, 4 * export_count)))):
        return

    engaged = first_difference(dry, wet, frame)
    if not check("the export departs from the input when FREEZE goes on", engaged is not None):
        return
    offset = engaged - FREEZE_ON
    # (The first samples of the engage fade may still round to the input, so the
    # fade can start a few samples before the first difference.)
    print("      FREEZE on automated at %d, the output leaves the input at %d: %+d samples (host block %d)"
          % (FREEZE_ON, engaged, offset, block))
    check("bit-identical to the input before the block that carries FREEZE on", engaged >= FREEZE_ON - block,
          "first difference at %.4f s" % (engaged / rate))
    # JUCE 8.0.6 applies a VST3 parameter change at the start of the block that carries
    # it; an automated LV2 parameter reaches the plug-in with the block after it.
    if fmt == "VST3":
        check("FREEZE engages in the block that carries it, up to one block early", -block < offset <= 0,
              "%+d samples" % offset)
    else:
        check("FREEZE engages with the next block, up to one block late", 0 <= offset < block,
              "%+d samples" % offset)

    # The release fades the cloud out and the input in; the output is the input, bit for
    # bit, again once the fade has ended (or a little before, where the cloud's share
    # no longer changes a 32-bit sample).
    back = last_difference(dry, wet, frame) + 1
    print("      FREEZE off automated at %d, the input is back, bit for bit, from %d (the release fade is %d samples)"
          % (FREEZE_OFF, back, RELEASE))
    check("the input again, bit for bit, once the release has faded",
          FREEZE_OFF < back <= FREEZE_OFF + block + RELEASE, "from %.4f s" % (back / rate))

    # The frozen texture: from the end of the engage fade to the last block before the release.
    frozen_from, frozen_to = engaged + ENGAGE_FADE, FREEZE_OFF - block
    dry_channels, wet_channels = channels_of(dry, count), channels_of(wet, count)
    captured_db = rms_db([x for c in dry_channels for x in c[engaged - RATE:engaged]])
    for c in range(count):
        texture = wet_channels[c][frozen_from:frozen_to]
        side = "left" if c == 0 else "right"
        check("frozen %s: no NaN or infinity" % side, all(math.isfinite(x) for x in texture))
        peak = max(abs(x) for x in texture)
        check("frozen %s: no clipping" % side, peak < 1.0, "peak %.3f" % peak)
        zeros, at = longest_zero_run(texture)
        check("frozen %s: no digital silence (run of exact zeros under 1 ms)" % side, zeros < rate // 1000,
              "longest run %d samples = %.1f ms, from %.4f s" % (zeros, 1000.0 * zeros / rate,
                                                                 (frozen_from + at) / rate))
        window = rate // 20
        quietest = min(rms_db(texture[i:i + window]) for i in range(0, len(texture) - window + 1, window))
        check("frozen %s: sustained (every 50 ms within 30 dB of the captured level)" % side,
              quietest > captured_db - 30, "quietest %.1f dB, captured %.1f dB" % (quietest, captured_db))
        following = sum(1 for a, b in zip(texture, dry_channels[c][frozen_from:frozen_to]) if a == b)
        check("frozen %s: a texture of its own, not the live input" % side, following < len(texture) // 100,
              "%d samples equal to the input" % following)


def check_recall(session_dir, snapshot, fmt):
    try:
        values = plugin_values(saved_plugin_state(session_dir, snapshot, fmt))
    except (OSError, ValueError, StopIteration, AttributeError, ET.ParseError) as error:
        check("the reloaded plug-in's state can be read", False, str(error))
        return
    for parameter, plain, _ in PARAMETERS:
        value = values.get(parameter)
        check("recalled %s = %g" % (parameter, plain), value is not None and abs(value - plain) < 1e-3,
              "got %s" % value)


def make_sound_file(run, path):
    """Music-like, different on each side, never silent; -R: the same file every run."""
    return run("sound file made", "sox",
               ["sox", "-R", "-n", "-r", str(RATE), "-c", "2", "-b", "32", "-e", "floating-point", path,
                "synth", str(SECONDS), "sawtooth", "110:220", "triangle", "165:330",
                "synth", str(SECONDS), "pinknoise", "mix",
                "tremolo", "3", "40", "lowpass", "4000", "reverb", "30", "gain", "-n", "-6"], limit=60)[0]


def loaded_from(text, bundle):
    loaded = re.search(r"^loaded (.*)$", text, re.M)
    return loaded is not None and loaded.group(1).startswith(bundle + "/")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("LV2", "VST3"):
        sys.exit(__doc__)
    fmt, bundle, work = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    started = time.monotonic()
    missing = [t for t in ("ardour7-lua", "ardour7-export", "sox") if shutil.which(t) is None]
    if missing:
        check("Ardour and sox are installed", False, "no %s: run scripts/bootstrap" % ", ".join(missing))
        return 1

    shutil.rmtree(work, ignore_errors=True)
    home, nothing = os.path.join(work, "home"), os.path.join(work, "no-plugins")
    for folder in (home, nothing):
        os.makedirs(folder)

    # Ardour's settings, plug-in cache and search paths are this run's own.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
               LV2_PATH=os.path.dirname(bundle) if fmt == "LV2" else nothing,
               VST3_PATH=os.path.dirname(bundle) if fmt == "VST3" else nothing)
    run = Runner(work, env)
    session_dir = os.path.join(work, SESSION)
    input_wav, export_wav = os.path.join(work, "input.wav"), os.path.join(work, "export.wav")

    def lua(script, *args):
        return ["ardour7-lua", os.path.join(HERE, script), session_dir, SESSION, TRACK] + list(args)

    if not make_sound_file(run, input_wav):
        return 1

    if fmt == "VST3":
        # Ardour lists a VST3 only once its scanner has seen it.
        scan = Runner(work, dict(env, LD_LIBRARY_PATH="/usr/lib/ardour7"))
        ok, text = scan("VST3 scanned", "scan", ["/usr/lib/ardour7/ardour-vst3-scanner", "-f", bundle], 60)
        if not check("the scanner finds Ambertide", ok and "Found Plugin: Ambertide" in text):
            return 1

    if not run("session created", "create", lua("create_session.lua"))[0]:
        return 1
    place_sound_file(session_dir, input_wav)

    values = ["%s=%r" % (p, plain if fmt == "LV2" else normalised) for p, plain, normalised in PARAMETERS[1:]]
    ok, text = run("plug-in inserted, parameters set, FREEZE automated, saved", "insert",
                   lua("insert_plugin.lua", fmt, str(FRAMES), str(FREEZE_ON), str(FREEZE_OFF), *values))
    if not ok:
        return 1
    check("Ardour loaded the plug-in from the build tree", loaded_from(text, bundle))
    # The dummy backend's block, which ardour7-export runs with too.
    block = int(re.search(r"host block size (\d+)", text).group(1))

    # ardour7-export 7.3 itself now and then crashes while freeing its export channels,
    # or hangs, also for a session without any plug-in (about one export in ten here).
    if run("exported by ardour7-export", "export",
           ["ardour7-export", "-b", "float", "-o", export_wav, session_dir, SESSION],
           limit=EXPORT_TIME_LIMIT, retries=2)[0]:
        check_export(input_wav, export_wav, block, fmt)

    ok, text = run("session reopened in a new process and saved as a snapshot", "reopen",
                   lua("reopen_session.lua", fmt, "recalled"))
    if ok:
        check("the reopened session loads the plug-in from the build tree", loaded_from(text, bundle))
        check("the FREEZE automation came back", "FREEZE automation: 3 points, state Play" in text)
        check_recall(session_dir, "recalled", fmt)

    print("%s in Ardour: %d failures, %.1f s" % (fmt, failures, time.monotonic() - started))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
