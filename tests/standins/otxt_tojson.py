#!/usr/bin/python3
"""Stand-in for the text-to-JSON script that ships beside the daemon.

    otxt_tojson.py -c TYPE  < command output

Reads a command's text output on standard input and writes exactly one JSON
value for the message type TYPE on standard output, followed by a newline.
The daemon relies on nothing else: it sends the value as the "msg" of a
message of that type. Unknown types, and text that a converter cannot read,
still give one JSON object ({"type", "text"} plus "error" when a converter
failed), so the daemon never meets output that is not JSON.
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


def nvidia_smi(text):
    return xml_to_obj(ET.fromstring(text))


def bandwidth(text):
    rows = [r for r in csv.reader(io.StringIO(text)) if r]
    return {"rows": rows}


CONVERTERS = {
    "meminfo2": meminfo,
    "lscpu2": key_values,
    "uname2": uname,
    "df2": df_table,
    "ContainerStats2": stats_table,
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
        except Exception as e:  # one JSON value whatever the input
            value = {"type": args.mode, "text": text, "error": str(e)}
    sys.stdout.write(json.dumps(value, ensure_ascii=False, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
