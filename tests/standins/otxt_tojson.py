#!/usr/bin/python3
"""Stand-in for the text-to-JSON script that ships beside the daemon.

    otxt_tojson.py -c TYPE  < command output

Reads a command's text output on standard input and writes exactly one JSON
value for the message type TYPE on standard output, followed by a newline.
The daemon relies on nothing else: it sends the value as the "msg" of a
message of that type. Unknown types, and text that a converter cannot read,
still give one JSON object ({"type", "text"} plus "error" when a converter
failed). The one exception is nvidia_smi2 with no input at all (nvidia-smi
missing or cut off by its time limit): nothing is printed and the status is 1,
so the daemon keeps its last GPU report.
"""
import argparse
import csv
import io
import json
import re
import sys
import xml.etree.ElementTree as ET


def key_values(text, sep=":"):
    out = {}
    for line in text.splitlines():
        if sep not in line:
            continue
        k, v = line.split(sep, 1)
        k = k.strip()
        if k:
            out[k] = v.strip()
    return out


def number(text):
    try:
        return int(text)
    except ValueError:
        try:
            return float(text)
        except ValueError:
            return text


def meminfo(text):
    out = {}
    for k, v in key_values(text).items():
        parts = v.split()
        out[k] = number(parts[0]) if parts else v
    return out


def df_table(text):
    """df: blank-separated columns; the last header, "Mounted on", is two words."""
    lines = [l for l in text.splitlines() if l.strip()]
    if not lines:
        return []
    cols = lines[0].split()
    if cols[-2:] == ["Mounted", "on"]:
        cols = cols[:-2] + ["Mounted on"]
    return [dict(zip(cols, l.split(None, len(cols) - 1))) for l in lines[1:]]


def stats_table(text):
    """docker stats: columns separated by runs of two or more blanks."""
    lines = [l for l in text.splitlines() if l.strip()]
    if not lines:
        return []
    cols = re.split(r" {2,}", lines[0].strip())
    return [dict(zip(cols, re.split(r" {2,}", l.strip()))) for l in lines[1:]]


SIZE_UNITS = {"B": 1, "kB": 1e3, "KB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12,
              "KiB": 1024, "MiB": 1024 ** 2, "GiB": 1024 ** 3, "TiB": 1024 ** 4}


def size_bytes(text):
    """docker's sizes ("1.2kB", "648B", "3.5MiB") as a number of bytes."""
    m = re.fullmatch(r"\s*([0-9.]+)\s*([A-Za-z]*)\s*", text)
    if not m or m.group(2) not in SIZE_UNITS:
        raise ValueError("not a size: %r" % text)
    return float(m.group(1)) * SIZE_UNITS[m.group(2)]


def container_stats(text):
    """docker container stats --no-stream NAME: one object with docker's
    columns, plus "eth0_bwd" (received) and "eth0_bwu" (sent) in bytes from
    the "NET I/O" column ("RECEIVED / SENT")."""
    rows = stats_table(text)
    if len(rows) != 1:
        raise ValueError("expected one instance, got %d" % len(rows))
    row = rows[0]
    received, sent = row["NET I/O"].split("/")
    row["eth0_bwd"] = size_bytes(received)
    row["eth0_bwu"] = size_bytes(sent)
    return row


def dmidecode(text):
    sections = []
    cur = None
    for line in text.splitlines():
        if line.startswith("Handle "):
            cur = {"handle": line.strip(), "title": "", "fields": {}}
            sections.append(cur)
        elif cur is not None and line and not line.startswith("\t") and not cur["title"]:
            cur["title"] = line.strip()
        elif cur is not None and line.startswith("\t") and ":" in line:
            k, v = line.strip().split(":", 1)
            cur["fields"][k.strip()] = v.strip()
    return sections


def lshw(text):
    items = []
    cur = None
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("*-"):
            cur = {"id": s[2:]}
            items.append(cur)
        elif cur is not None and ":" in s:
            k, v = s.split(":", 1)
            cur[k.strip()] = v.strip()
    return items


def hdparm(text):
    m = re.search(r"Timing buffered disk reads:\s*(.+?)\s*=\s*([0-9.]+)\s*(\S+)", text)
    if not m:
        return {"text": text}
    return {"timing": m.group(1), "rate": float(m.group(2)), "unit": m.group(3)}


def dd(text):
    m = re.search(r"(\d+) bytes.*copied, ([0-9.,]+) s, ([0-9.,]+) (\S+)", text)
    if not m:
        return {"text": text}
    return {"bytes": int(m.group(1)), "seconds": float(m.group(2).replace(",", ".")),
            "rate": float(m.group(3).replace(",", ".")), "unit": m.group(4)}


def uname(text):
    parts = text.split()
    return {"text": text.strip(), "kernel": parts[0] if parts else "",
            "hostname": parts[1] if len(parts) > 1 else "", "release": parts[2] if len(parts) > 2 else ""}


def xml_to_obj(elem):
    children = list(elem)
    if not children:
        return (elem.text or "").strip()
    out = dict(elem.attrib)
    for c in children:
        v = xml_to_obj(c)
        if c.tag in out:
            if not isinstance(out[c.tag], list):
                out[c.tag] = [out[c.tag]]
            out[c.tag].append(v)
        else:
            out[c.tag] = v
    return out


class NoInput(Exception):
    """Nothing to convert: the script prints nothing and fails, as a real
    parser's traceback would, so the caller keeps what it had."""


def lead_number(text, default=0.0):
    m = re.match(r"\s*(-?[0-9]+(?:\.[0-9]+)?)", text or "")
    return float(m.group(1)) if m else default


def nvidia_smi(text):
    """nvidia-smi -x -q: the GPU report keys; an error text becomes "ERROR"."""
    if not text.strip():
        raise NoInput()
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        return {"ERROR": text.strip()}
    out = {"driver_version": root.findtext("driver_version", ""),
           "cuda_version": root.findtext("cuda_version", ""),
           "gpu_util": {}, "gpu_temp": {}, "vmem_usage": {}, "inserts": [],
           "pci_and_minor_no_info": [], "uuid_idx_mapping": {}}
    for idx, g in enumerate(root.findall("gpu")):
        key = str(idx)
        total = lead_number(g.findtext("fb_memory_usage/total"))
        free = lead_number(g.findtext("fb_memory_usage/free"))
        used = lead_number(g.findtext("fb_memory_usage/used"))
        temp = lead_number(g.findtext("temperature/gpu_temp"))
        out["gpu_util"][key] = lead_number(g.findtext("utilization/gpu_util"))
        out["gpu_temp"][key] = temp
        out["vmem_usage"][key] = used / 1024.0
        out["inserts"].append({
            "idx": idx,
            "product_name": g.findtext("product_name", ""),
            "totalram": int(total), "freeram": int(free),
            "display_active": g.findtext("display_active", "") == "Enabled",
            "pci_gen": int(lead_number(g.findtext("pci/pci_gpu_link_info/pcie_gen/current_link_gen"))),
            "pci_width": int(lead_number(g.findtext("pci/pci_gpu_link_info/link_widths/current_link_width"))),
            "gpu_maxclock": lead_number(g.findtext("max_clocks/graphics_clock")) / 1000.0,
            "gpu_curclock": lead_number(g.findtext("clocks/graphics_clock")) / 1000.0,
            "cur_power": lead_number(g.findtext("gpu_power_readings/power_draw")),
            "max_power": lead_number(g.findtext("gpu_power_readings/max_power_limit")),
            "cur_temp": temp,
            "max_temp": lead_number(g.findtext("temperature/gpu_temp_max_threshold")),
        })
        out["pci_and_minor_no_info"].append({
            "pci_bus_id": g.findtext("pci/pci_bus_id", g.get("id", "")),
            "minor_number": int(lead_number(g.findtext("minor_number"))),
        })
        uuid = g.findtext("uuid", "")
        if uuid:
            out["uuid_idx_mapping"][uuid] = idx
    return out


BANDWIDTH_KEYS = {"H2D": "bw_cpu_dev", "D2H": "bw_dev_cpu", "D2D": "bw_dev_ram"}


def bandwidth(text):
    """bandwidthTest --csv: rows, and the three transfer rates in GB/s."""
    rows = [r for r in csv.reader(io.StringIO(text)) if r]
    out = {"rows": rows}
    for r in rows:
        m = re.match(r"\s*bandwidthTest-(H2D|D2H|D2D)", r[0])
        rate = next((re.search(r"=\s*([0-9.]+)", c) for c in r[1:] if "Bandwidth" in c), None)
        if m and rate:
            out[BANDWIDTH_KEYS[m.group(1)]] = float(rate.group(1))
    return out


CONVERTERS = {
    "meminfo2": meminfo,
    "lscpu2": key_values,
    "uname2": uname,
    "df2": df_table,
    "ContainerStats2": container_stats,
    "dmidecode2": dmidecode,
    "lshw_disk2": lshw,
    "hdparm_timing2": hdparm,
    "dd_timing2": dd,
    "nvidia_smi2": nvidia_smi,
    "bandwidthTest2": bandwidth,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("-c", dest="mode", required=True)
    args = p.parse_args()
    text = sys.stdin.buffer.read().decode("utf-8", errors="replace")
    conv = CONVERTERS.get(args.mode)
    if conv is None:
        value = {"type": args.mode, "text": text}
    else:
        try:
            value = conv(text)
        except NoInput:
            sys.stderr.write("otxt_tojson.py: no input for %s\n" % args.mode)
            sys.exit(1)
        except Exception as e:  # one JSON value whatever the input
            value = {"type": args.mode, "text": text, "error": str(e)}
    sys.stdout.write(json.dumps(value, ensure_ascii=False, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
