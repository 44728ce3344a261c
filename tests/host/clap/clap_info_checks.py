#!/usr/bin/env python3
"""Runs clap-info, a CLAP host we did not write, on the built Ambertide.clap and checks
what it reports: the descriptor, the audio ports, the twelve parameters (names, ranges,
defaults, flags) and the state and GUI extensions.

    clap_info_checks.py <clap-info> <Ambertide.clap> <where to keep clap-info's JSON>
"""
import json
import os
import subprocess
import sys

# name -> (string ID, normalised default); the wrapper gives CLAP hosts JUCE's 0 to 1 scale
PARAMETERS = {
    "Freeze": ("FREEZE", 0.0), "Threshold": ("THRESHOLD", 1 / 3), "Mode": ("MODE", 0.0),
    "Drift": ("DRIFT", 0.0), "Mix": ("MIX", 1.0), "Grain Size": ("GRAIN_SIZE", 350 / 950),
    "Grain Count": ("GRAIN_COUNT", 0.2), "LFO Rate": ("LFO_RATE", 0.2994),
    "LFO Depth": ("LFO_DEPTH", 0.5), "LFO Shape": ("LFO_SHAPE", 0.0), "Reverse": ("REVERSE", 0.0),
    "Detune": ("DETUNE", 0.1),
}


def hashed_id(string_id):
    """What CLAP hosts store for a parameter: the 32-bit string hash h = 31 * h + c over
    the ID's characters. (VST3 hosts get the same hash with its top bit cleared.)"""
    h = 0
    for c in string_id.encode():
        h = (31 * h + c) & 0xFFFFFFFF
    return h

failures = []


def check(what, condition):
    print(("ok:   " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


def main():
    clap_info, plugin, output = sys.argv[1:4]
    if not os.access(clap_info, os.X_OK):
        print(f"FAIL: no clap-info at {clap_info}; scripts/bootstrap builds it", file=sys.stderr)
        return 1

    run = subprocess.run([clap_info, plugin],
                         capture_output=True, text=True, timeout=120)
    with open(output, "w") as f:
        f.write(run.stdout)
    check("clap-info exits cleanly", run.returncode == 0)
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError as error:
        print(f"FAIL: clap-info did not print JSON ({error}); stderr:\n{run.stderr}", file=sys.stderr)
        return 1

    plugins = report.get("plugins", [])
    check("one plug-in in the file", report.get("plugin_count") == 1 and len(plugins) == 1)
    if len(plugins) != 1:
        return 1
    descriptor = plugins[0].get("descriptor", {})
    check("ID audio.velmora.ambertide", descriptor.get("id") == "audio.velmora.ambertide")
    check("name Ambertide", descriptor.get("name") == "Ambertide")
    check("vendor Velmora Audio", descriptor.get("vendor") == "Velmora Audio")
    check("version 1.0.0", descriptor.get("version") == "1.0.0")
    check("features audio-effect and stereo", sorted(descriptor.get("features", [])) == ["audio-effect", "stereo"])

    extensions = plugins[0].get("extensions", {})

    ports = extensions.get("clap.audio-ports", {})
    for direction in ("input", "output"):
        listed = ports.get(f"{direction}-ports", [])
        check(f"one {direction} port", ports.get(f"{direction}-port-count") == 1 and len(listed) == 1)
        if listed:
            port = listed[0]
            flags = json.dumps(port.get("flags", ""))
            check(f"the {direction} port is stereo", port.get("channel-count") == 2 and port.get("port-type") == "stereo")
            check(f"the {direction} port is the main one", "CLAP_AUDIO_PORT_IS_MAIN" in flags)

    notes = extensions.get("clap.note-ports", {})
    check("no note ports", notes.get("input-port-count", 0) == 0 and notes.get("output-port-count", 0) == 0)

    params = extensions.get("clap.params", {})
    listed = params.get("param-info", [])
    check("twelve parameters", params.get("param-count") == 12 and len(listed) == 12)
    by_name = {p.get("name"): p for p in listed}
    check("the twelve names", set(by_name) == set(PARAMETERS))
    check("MIX is stored as 76348, GRAIN_COUNT as 0x93a1940b",
          hashed_id("MIX") == 76348 and hashed_id("GRAIN_COUNT") == 0x93A1940B)
    for name, (string_id, default) in PARAMETERS.items():
        p = by_name.get(name)
        if p is None:
            continue
        check(f"{name}: identifier hashed from {string_id}", p.get("id") == hex(hashed_id(string_id)))
        values = p.get("values", {})
        check(f"{name}: range 0 to 1", values.get("min") == 0 and values.get("max") == 1)
        check(f"{name}: default {default:.4f}", abs(values.get("default", -1) - default) < 1e-3)
        check(f"{name}: starts at its default", abs(values.get("current", -1) - default) < 1e-3)
        check(f"{name}: automatable", "auto" in p.get("flags", []))

    check("state extension", extensions.get("clap.state", {}).get("implemented") is True)
    gui = extensions.get("clap.gui", {})
    check("GUI extension, X11 embedded", gui.get("implemented") is True and "x11" in gui.get("api_supported", []))
    check("latency 0", extensions.get("clap.latency", {}).get("latency") == 0)
    check("tail 0", extensions.get("clap.tail", {}).get("tail") == 0)

    if failures:
        print(f"{len(failures)} check(s) failed; clap-info's report is in {output}", file=sys.stderr)
        return 1
    print(f"all clap-info checks passed; its report is in {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
