#!/usr/bin/python3
"""Stand-ins for the host tools the NVIDIA layer runs around docker's runtime
configuration: sudo, systemctl and a docker wrapper. Tests link this file
under those names into a bin directory of their own that comes first on PATH;
the name it was started under picks the tool.

Scenario: host_tools.json beside that name (sudo would reset the
environment); every call is appended, as a JSON array of [tool, args...], to
host_tools_calls.log beside it.

  {
    "systemctl": "ok" | "fail" | "silent",
        # ok: restart "applies" docker_config: docker info then reports the
        #     runtimes it names; fail: exit 1; silent: the engine stops
        #     answering (docker info fails from then on)
    "docker_config": "/abs/path/daemon.json",
    "docker_info": {...} | "hang" | "fail",   # what `docker info` answers
    "run_output": "...",                      # what `docker run` prints
    "run_status": 0,
    "pull": {"id": "sha256:...", "digest": "sha256:..."} | "fail",
        # the image a `docker pull REF` fetches (then `docker image inspect
        # ... REF` shows it: its id, and REF's repository at that digest),
        # or a pull the registry refuses
    "pull_until": "/abs/path"
        # a pull that lasts until this file exists (at most ten minutes)
  }

sudo runs the rest of its arguments with the caller's PATH; docker passes
every other command to the real client (the first docker on PATH that is
not in this directory).
"""
import json
import os
import shutil
import sys
import time


def here():
    return os.path.dirname(os.path.abspath(sys.argv[0]))


def scenario_path():
    return os.path.join(here(), "host_tools.json")


def load():
    try:
        with open(scenario_path()) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def save(scen):
    tmp = scenario_path() + ".tmp"
    with open(tmp, "w") as f:
        json.dump(scen, f)
    os.replace(tmp, scenario_path())


def record(tool, args):
    with open(os.path.join(here(), "host_tools_calls.log"), "a") as f:
        f.write(json.dumps([tool] + args) + "\n")


def real(program):
    own = here()
    path = os.pathsep.join(p for p in os.environ.get("PATH", "").split(os.pathsep)
                           if p and os.path.abspath(p) != own)
    found = shutil.which(program, path=path)
    if not found:
        sys.stderr.write("%s: not found\n" % program)
        sys.exit(127)
    return found


def sudo(args):
    if not args:
        return 1
    os.execvp(args[0], args)


def systemctl(args):
    scen = load()
    mode = scen.get("systemctl", "ok")
    if args[:2] != ["restart", "docker"]:
        return 0
    if mode == "fail":
        sys.stderr.write("Job for docker.service failed.\n")
        return 1
    if mode == "silent":
        scen["docker_info"] = "fail"
        save(scen)
        return 0
    info = scen.get("docker_info")
    if not isinstance(info, dict):
        info = {}
    try:
        with open(scen["docker_config"]) as f:
            conf = json.load(f)
        runtimes = {k: {"path": v.get("path", "")} for k, v in conf.get("runtimes", {}).items()}
    except (KeyError, OSError, ValueError, AttributeError):
        runtimes = {}
    info["Runtimes"] = dict(runtimes, runc={"path": "runc"})
    scen["docker_info"] = info
    save(scen)
    return 0


def docker(args):
    scen = load()
    if args[:1] == ["info"]:
        info = scen.get("docker_info", "real")
        if info == "hang":
            time.sleep(3600)
            return 0
        if info == "fail":
            sys.stderr.write("Cannot connect to the Docker daemon\n")
            return 1
        if isinstance(info, dict):
            sys.stdout.write(json.dumps(info) + "\n")
            return 0
    pull = scen.get("pull")
    if args[:1] == ["pull"] and pull is not None:
        ref = args[-1]
        until = scen.get("pull_until")
        deadline = time.monotonic() + 600
        while until and not os.path.exists(until) and time.monotonic() < deadline:
            time.sleep(0.02)
        if pull == "fail":
            sys.stderr.write("Error response from daemon: pull access denied for %s\n" % ref)
            return 1
        sys.stdout.write("%s: Pulling from stand-in\nDigest: %s\nStatus: Downloaded newer image for %s\n"
                         % (ref.split(":")[-1], pull["digest"], ref))
        return 0
    if args[:2] == ["image", "inspect"] and isinstance(pull, dict):
        ref = args[-1]
        repo = ref.rsplit(":", 1)[0] if ":" in ref.rsplit("/", 1)[-1] else ref
        sys.stdout.write(json.dumps({"id": pull["id"], "digests": [repo + "@" + pull["digest"]]}) + "\n")
        return 0
    if args[:1] == ["run"] and "run_output" in scen:
        sys.stdout.write(scen["run_output"])
        return int(scen.get("run_status", 0))
    os.execv(real("docker"), ["docker"] + args)


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    record(tool, args)
    if tool == "sudo":
        return sudo(args)
    if tool == "systemctl":
        return systemctl(args)
    if tool == "docker":
        return docker(args)
    sys.stderr.write("host_tools.py: unknown tool %s\n" % tool)
    return 2


if __name__ == "__main__":
    sys.exit(main())
