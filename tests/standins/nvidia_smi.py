#!/usr/bin/python3
"""Stand-in for NVIDIA's nvidia-smi, for a machine without GPUs.

Tests copy or link it as "nvidia-smi" into a bin directory of their own that
comes first on PATH. Its behaviour comes from a scenario file beside the name
it was started under (nvidia_smi.json in that directory), because sudo resets
the environment; NVIDIA_SMI_SCENARIO names another file. Every call is
appended, as one JSON array of its arguments per line, to the record file
(nvidia_smi_calls.log beside the scenario unless the scenario names one).

Scenario (every key optional):
  {
    "gpus": [{"uuid": "GPU-...", "bus_id": "00000000:10:00.0", "minor": 0,
              "name": "NVIDIA GeForce GTX 1650 SUPER"}, ...],
    "driver_version": "580.95.05", "cuda_version": "13.0",
    "attached_gpus": "2",          # text of <attached_gpus> (default: len(gpus))
    "nvlink": "...",               # output of `nvlink -s` (default: 25 GB/s links)
    "mode": "ok" | "hang" | "exit" | "nodevices",
    "exit_code": 9,                # for "exit" (message: "message" key)
    "message": "...",              # printed before exiting in "exit" mode
    "hang_seconds": 3600,
    "commands": {"-x -q": {"mode": "hang"}, "-L": {...}}  # per-command overrides,
                                   # keyed by the arguments joined by blanks
  }

Commands: `-x -q` (XML report), `-L` (one line per GPU), `nvlink -s`,
`-pm 1` and `-pm ENABLED`, `-i ID -q`, `--query-gpu=FIELDS --format=csv...`.
Modes: "hang" sleeps (so a caller's time limit must end it), "exit" prints the
message and exits with exit_code, "nodevices" prints "No devices were found"
and exits with 6, as the real tool does without a driver.
"""
import json
import os
import sys
import time
from xml.sax.saxutils import escape

DEFAULT_GPUS = [
    {"uuid": "GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4", "bus_id": "00000000:10:00.0", "minor": 0,
     "name": "NVIDIA GeForce GTX 1650 SUPER"},
    {"uuid": "GPU-1dcd4781-c68a-b48d-e220-61f43d609a17", "bus_id": "00000000:21:00.0", "minor": 1,
     "name": "NVIDIA GeForce GTX 1650 SUPER"},
]


def here():
    return os.path.dirname(os.path.abspath(sys.argv[0]))


def load_scenario():
    path = os.environ.get("NVIDIA_SMI_SCENARIO") or os.path.join(here(), "nvidia_smi.json")
    try:
        with open(path) as f:
            return json.load(f), os.path.dirname(os.path.abspath(path))
    except FileNotFoundError:
        return {}, here()


def record(scen, base, args):
    path = scen.get("record") or os.path.join(base, "nvidia_smi_calls.log")
    with open(path, "a") as f:
        f.write(json.dumps(args) + "\n")


def xml_report(scen, gpus):
    attached = scen.get("attached_gpus", str(len(gpus)))
    out = ['<?xml version="1.0" ?>', "<nvidia_smi_log>",
           "\t<driver_version>%s</driver_version>" % escape(scen.get("driver_version", "580.95.05")),
           "\t<cuda_version>%s</cuda_version>" % escape(scen.get("cuda_version", "13.0")),
           "\t<attached_gpus>%s</attached_gpus>" % escape(attached)]
    for i, g in enumerate(gpus):
        out += ['\t<gpu id="%s">' % escape(g.get("bus_id", "")),
                "\t\t<product_name>%s</product_name>" % escape(g.get("name", "NVIDIA GeForce GTX 1650 SUPER")),
                "\t\t<display_active>Disabled</display_active>",
                "\t\t<uuid>%s</uuid>" % escape(g.get("uuid", "")),
                "\t\t<minor_number>%s</minor_number>" % g.get("minor", i),
                "\t\t<pci>",
                "\t\t\t<pci_bus_id>%s</pci_bus_id>" % escape(g.get("bus_id", "")),
                "\t\t\t<pci_gpu_link_info><pcie_gen><current_link_gen>3</current_link_gen></pcie_gen>"
                "<link_widths><current_link_width>%sx</current_link_width></link_widths></pci_gpu_link_info>"
                % g.get("pci_width", 16),
                "\t\t</pci>",
                "\t\t<fb_memory_usage><total>4096 MiB</total><used>381 MiB</used><free>3715 MiB</free></fb_memory_usage>",
                "\t\t<utilization><gpu_util>0 %</gpu_util></utilization>",
                "\t\t<temperature><gpu_temp>%s C</gpu_temp><gpu_temp_max_threshold>93 C</gpu_temp_max_threshold></temperature>"
                % g.get("temp", 36),
                "\t\t<gpu_power_readings><power_draw>0.00 W</power_draw><max_power_limit>100.00 W</max_power_limit></gpu_power_readings>",
                "\t\t<clocks><graphics_clock>1704 MHz</graphics_clock></clocks>",
                "\t\t<max_clocks><graphics_clock>2130 MHz</graphics_clock></max_clocks>",
                "\t</gpu>"]
    out.append("</nvidia_smi_log>")
    return "\n".join(out) + "\n"


def list_lines(gpus):
    return "".join("GPU %d: %s (UUID: %s)\n" % (i, g.get("name", "NVIDIA GeForce GTX 1650 SUPER"), g.get("uuid", ""))
                   for i, g in enumerate(gpus))


def nvlink_text(gpus):
    out = []
    for i, g in enumerate(gpus):
        out.append("GPU %d: %s (UUID: %s)" % (i, g.get("name", ""), g.get("uuid", "")))
        out.append("\t Link 0: 25 GB/s")
        out.append("\t Link 1: 25 GB/s")
    return "\n".join(out) + "\n"


def find_gpu(gpus, ident):
    for i, g in enumerate(gpus):
        if ident in (str(i), g.get("uuid"), g.get("bus_id")):
            return g
    return None


def query(gpus, fields, ident):
    names = [f for f in fields.split(",") if f]
    sel = gpus if ident is None else [g for g in [find_gpu(gpus, ident)] if g]
    values = {"pci.bus_id": "bus_id", "uuid": "uuid", "name": "name", "minor_number": "minor"}
    return "".join(", ".join(str(g.get(values.get(n, n), "")) for n in names) + "\n" for g in sel)


def main():
    args = sys.argv[1:]
    scen, base = load_scenario()
    record(scen, base, args)
    gpus = scen.get("gpus", DEFAULT_GPUS)
    behaviour = dict(scen)
    behaviour.update(scen.get("commands", {}).get(" ".join(args), {}))
    mode = behaviour.get("mode", "ok")
    if mode == "hang":
        sys.stdout.flush()
        time.sleep(float(behaviour.get("hang_seconds", 3600)))
        return 0
    if mode == "exit":
        sys.stdout.write(behaviour.get("message", ""))
        return int(behaviour.get("exit_code", 9))
    if mode == "nodevices":
        sys.stdout.write("No devices were found\n")
        return 6
    if args[:2] == ["-x", "-q"]:
        sys.stdout.write(xml_report(behaviour, gpus))
    elif args[:1] == ["-L"]:
        sys.stdout.write(list_lines(gpus))
    elif args[:2] == ["nvlink", "-s"]:
        sys.stdout.write(behaviour.get("nvlink", nvlink_text(gpus)))
    elif args[:1] == ["-pm"] and len(args) == 2:
        for i, g in enumerate(gpus):
            sys.stdout.write("Persistence mode is already Enabled for GPU %s.\n" % g.get("bus_id", ""))
        sys.stdout.write("All done.\n")
    elif args[:1] == ["-i"] and len(args) >= 3 and args[2] == "-q":
        g = find_gpu(gpus, args[1])
        if g is None:
            sys.stdout.write("No devices were found\n")
            return 6
        sys.stdout.write("GPU %s\n    Product Name : %s\n    GPU UUID : %s\n    Minor Number : %s\n"
                         % (g.get("bus_id", ""), g.get("name", ""), g.get("uuid", ""), g.get("minor", 0)))
    elif any(a.startswith("--query-gpu=") for a in args):
        fields = next(a for a in args if a.startswith("--query-gpu="))[len("--query-gpu="):]
        ident = args[args.index("-i") + 1] if "-i" in args[:-1] else None
        sys.stdout.write(query(gpus, fields, ident))
    else:
        sys.stdout.write("nvidia-smi stand-in: unknown arguments %s\n" % " ".join(args))
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
