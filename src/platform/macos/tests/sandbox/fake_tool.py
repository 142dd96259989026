#!/usr/bin/python3
# Stand-ins for the macOS tools the updater and its script call, for runs inside
# the test sandbox (a private mount and pid namespace whose /Applications, /Library,
# /var and /tmp are test folders). The tool is chosen by the name this file is called
# under. State lives under /var/fake (or $FAKE_STATE_DIR, for runs outside the sandbox):
#   calls.log      one JSON line per call: tool, argv, uid, own process group, stdio
#   switches.json  injected faults: [{"tool", "argv": [fnmatch patterns], "count" (-1 for
#                  always), "action": "fail" | "output" | "kill-job" | "kill-group" | "start", ...}]
#   launchd.json   the fake launch manager: signed-in "sessions", login-window "asid",
#                  "jobs" keyed by domain + "/" + label, each with pid and plist
#   runs.log       lines written by the test bundle programs, "pid=N pgid=N ... state=ready"
#   users          "name uid gid" lines; who      the output of `who`
import fcntl
import fnmatch
import json
import os
import plistlib
import signal
import subprocess
import sys
import time

tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]


def state_dir():
    """$FAKE_STATE_DIR; else, for a tool started with a clean environment outside the
    sandbox, the folder named by a file "fake-state" above the tool's path; else /var/fake."""
    if "FAKE_STATE_DIR" in os.environ:
        return os.environ["FAKE_STATE_DIR"]
    d = os.path.dirname(os.path.abspath(sys.argv[0]))
    while True:
        try:
            with open(os.path.join(d, "fake-state")) as f:
                return f.read().strip()
        except OSError:
            pass
        if d == os.path.dirname(d):
            return "/var/fake"
        d = os.path.dirname(d)


FAKE = state_dir()


def stdio():
    out = []
    for fd in (0, 1, 2):
        try:
            out.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            out.append("")
    return out


def log_call():
    entry = {"tool": tool, "argv": args, "uid": os.getuid(), "own_group": os.getpgrp() == os.getpid(),
             "stdio": stdio()}
    if tool == "bash":
        # What the script is started with (Python itself adds LC_CTYPE in the C locale).
        entry["env"] = sorted(f"{k}={v}" for k, v in os.environ.items() if k != "LC_CTYPE")
    with open(f"{FAKE}/calls.log", "a") as f:
        f.write(json.dumps(entry) + "\n")


class Locked:
    def __enter__(self):
        self.f = open(f"{FAKE}/lock", "a")
        fcntl.flock(self.f, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.f, fcntl.LOCK_UN)
        self.f.close()


def load(name, default):
    try:
        with open(f"{FAKE}/{name}") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def store(name, value):
    tmp = f"{FAKE}/{name}.tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=1)
    os.replace(tmp, f"{FAKE}/{name}")


def matching_rule():
    """The first injected fault for this call, its count taken down by one."""
    with Locked():
        rules = load("switches.json", [])
        for rule in rules:
            pats = rule["argv"]
            if rule["tool"] != tool or rule.get("count", 1) == 0 or len(pats) != len(args):
                continue
            if all(fnmatch.fnmatchcase(a, p) for a, p in zip(args, pats)):
                if rule.get("count", 1) > 0:
                    rule["count"] = rule.get("count", 1) - 1
                store("switches.json", rules)
                return rule
    return None


def users():
    out = {}
    try:
        with open(f"{FAKE}/users") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    out[parts[0]] = (int(parts[1]), int(parts[2]))
    except FileNotFoundError:
        pass
    return out


def gid_of(uid):
    for _, (u, g) in users().items():
        if u == uid:
            return g
    return 0


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rindex(")") + 2] != "Z"
    except (OSError, ValueError, IndexError):
        return False


def wait_ready(pid, limit=20.0):
    """Waits until the program started as `pid` (or a child in its group) says it is
    ready, or is gone: later checks then see a settled state."""
    end = time.monotonic() + limit
    needle = f"pgid={pid} "
    while time.monotonic() < end:
        try:
            with open(f"{FAKE}/runs.log") as f:
                if any(needle in line and "state=ready" in line for line in f):
                    return
        except FileNotFoundError:
            pass
        if not alive(pid):
            return
        time.sleep(0.01)


def start(argv, uid, cwd=None):
    if uid != 0:
        argv = ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={gid_of(uid)}", "--clear-groups", "--"] + argv
    null = subprocess.DEVNULL
    p = subprocess.Popen(argv, stdin=null, stdout=null, stderr=null, start_new_session=True,
                         cwd=cwd if cwd and os.path.isdir(cwd) else "/")
    wait_ready(p.pid)
    return p.pid


def kill_group(pid, sig):
    try:
        os.killpg(pid, sig)
    except OSError:
        pass


def stop_job(job):
    pid = job.get("pid")
    if not pid:
        return
    kill_group(pid, signal.SIGTERM)
    end = time.monotonic() + 10
    while alive(pid) and time.monotonic() < end:
        time.sleep(0.01)
    kill_group(pid, signal.SIGKILL)


def fail(msg, status=1):
    sys.stderr.write(msg + "\n")
    sys.exit(status)


# --- launchctl

def job_uid(domain):
    parts = domain.split("/")
    if parts[0] in ("gui", "user"):
        return int(parts[1])
    return 0


def domain_exists(state, domain):
    parts = domain.split("/")
    if domain == "system":
        return True
    if len(parts) == 2 and parts[0] == "gui":
        return parts[1].isdigit() and int(parts[1]) != 0 and int(parts[1]) in state["sessions"]
    if len(parts) == 2 and parts[0] == "user":
        return parts[1].isdigit() and (int(parts[1]) == 0 or int(parts[1]) in state["sessions"])
    if len(parts) == 2 and parts[0] == "login":
        return state.get("asid") is not None and parts[1] == str(state["asid"])
    return False


def read_plist(path):
    try:
        with open(path, "rb") as f:
            return plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError) as e:
        fail(f"Load failed: {path}: {e}", 5)


def load_job(domain, path):
    plist = read_plist(path)
    label = plist.get("Label")
    with Locked():
        state = load("launchd.json", {"sessions": [], "asid": None, "jobs": {}})
        if not domain_exists(state, domain):
            fail(f"Bootstrap failed: 125: Domain does not support specified action ({domain})", 125)
        key = f"{domain}/{label}"
        if key in state["jobs"]:
            fail(f"Bootstrap failed: 5: Input/output error ({key} already loaded)", 5)
        pid = start(list(plist.get("ProgramArguments", [])), job_uid(domain), plist.get("WorkingDirectory"))
        state["jobs"][key] = {"pid": pid, "plist": path}
        store("launchd.json", state)


def remove_job(key):
    with Locked():
        state = load("launchd.json", {"sessions": [], "asid": None, "jobs": {}})
        job = state["jobs"].pop(key, None)
        if job is None:
            fail(f"Boot-out failed: 3: No such process ({key})", 3)
        stop_job(job)
        store("launchd.json", state)


def session_domain(opts, state):
    if "-S" in opts:
        if opts[opts.index("-S") + 1] != "LoginWindow" or state.get("asid") is None:
            fail("Load failed: 134: Service cannot load in requested session", 134)
        return f"login/{state['asid']}"
    return "system"


def launchctl():
    if not args:
        fail("usage: launchctl <subcommand> ...", 64)
    sub, rest = args[0], args[1:]
    state = load("launchd.json", {"sessions": [], "asid": None, "jobs": {}})
    if sub == "bootstrap" and len(rest) == 2:
        load_job(rest[0], rest[1])
    elif sub == "bootout" and len(rest) == 1:
        remove_job(rest[0])
    elif sub in ("load", "unload") and rest:
        path, opts = rest[-1], rest[:-1]
        domain = session_domain(opts, state)
        if sub == "load":
            load_job(domain, path)
        else:
            remove_job(f"{domain}/{read_plist(path).get('Label')}")
    elif sub == "print" and len(rest) == 1:
        target = rest[0]
        job = state["jobs"].get(target)
        if job is not None:
            label = target.rsplit("/", 1)[1]
            running = alive(job["pid"])
            print(f"{label} = {{\n\tactive count = {1 if running else 0}\n\tpath = {job['plist']}\n"
                  f"\tstate = {'running' if running else 'not running'}\n")
            if running:
                print(f"\tpid = {job['pid']}")
            print("}")
        elif domain_exists(state, target):
            print(f"{target} = {{\n\ttype = {target.split('/')[0]}")
            if target == "user/0" and state.get("asid") is not None:
                print(f"\tasid = {state['asid']}")
            print("}")
        else:
            fail(f'Could not find service "{target}" in domain', 113)
    elif sub == "asuser" and len(rest) >= 2:
        uid = int(rest[0])
        argv = rest[1:]
        if uid != 0:
            argv = ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={gid_of(uid)}", "--clear-groups", "--"] + argv
        sys.exit(subprocess.call(argv))
    else:
        fail(f"Unrecognized subcommand: {' '.join(args)}", 64)


# --- the others

def ditto():
    if len(args) != 2:
        fail("usage: ditto src dst", 1)
    os.execv("/usr/bin/cp", ["cp", "-a", "--", args[0], args[1]])


def hdiutil():
    if args[:1] == ["attach"] and "-mountpoint" in args:
        mount = args[args.index("-mountpoint") + 1]
        sys.exit(subprocess.call(["/usr/bin/tar", "-xf", args[-1], "-C", mount]))
    if args[:1] == ["detach"] and len(args) >= 2:
        for entry in os.listdir(args[1]):
            subprocess.call(["/usr/bin/rm", "-rf", "--", os.path.join(args[1], entry)])
        return
    fail("hdiutil: unsupported use", 1)


def plistbuddy():
    if len(args) == 3 and args[0] == "-c" and args[1].startswith("Print :"):
        key = args[1][len("Print :"):]
        try:
            with open(args[2], "rb") as f:
                value = plistlib.load(f)[key]
        except (OSError, KeyError, plistlib.InvalidFileException, ValueError):
            fail(f'Print: Entry, ":{key}", Does Not Exist', 1)
        print(value)
        return
    fail("PlistBuddy: unsupported use", 1)


def who():
    try:
        with open(f"{FAKE}/who") as f:
            sys.stdout.write(f.read())
    except FileNotFoundError:
        pass


def id_tool():
    if len(args) == 2 and args[0] == "-u":
        entry = users().get(args[1])
        if entry is None:
            fail(f"id: {args[1]}: no such user", 1)
        print(entry[0])
        return
    # In the sandbox the fake itself stands at /usr/bin/id; the system's is under /host-usr.
    real = "/host-usr/bin/id" if os.path.exists("/host-usr/bin/id") else "/usr/bin/id"
    os.execv(real, ["id"] + args)


def sleep_tool():
    scale = float(os.environ.get("FAKE_SLEEP_SCALE", "0.01"))
    time.sleep(max(0.0, float(args[0]) * scale) if args else 0)


def passthrough():
    # In the sandbox the fake itself stands at the tool's system path.
    real = f"/host-usr/bin/{tool}"
    os.execv(real if os.path.exists(real) else f"/usr/bin/{tool}", [tool] + args)


def fake_start():
    """fake-start UID ARGV...: starts a program detached as UID, once it is ready."""
    start(args[1:], int(args[0]))


TOOLS = {"launchctl": launchctl, "ditto": ditto, "hdiutil": hdiutil, "PlistBuddy": plistbuddy,
         "who": who, "id": id_tool, "open": lambda: None, "xattr": lambda: None,
         "sleep": sleep_tool, "mv": passthrough, "chown": passthrough, "chmod": passthrough,
         "fake-start": fake_start,
         # Only for tests outside the sandbox, where the update script must not run.
         "bash": lambda: None}


def main():
    log_call()
    rule = matching_rule()
    if rule is not None:
        action = rule.get("action", "fail")
        if action == "fail":
            fail(f"{tool}: injected failure", rule.get("status", 1))
        if action == "output":
            sys.stdout.write(rule.get("text", ""))
            sys.exit(rule.get("status", 0))
        if action == "kill-job":
            job = load("launchd.json", {"jobs": {}})["jobs"].get(rule["target"])
            if job:
                kill_group(job["pid"], signal.SIGKILL)
                end = time.monotonic() + 10
                while alive(job["pid"]) and time.monotonic() < end:
                    time.sleep(0.01)
        if action == "kill-group":
            # The caller's whole process group (the update script's), as a crash would end it.
            os.killpg(os.getpgrp(), signal.SIGKILL)
        if action == "start":
            start(rule["start"], rule.get("uid", 0))
    TOOLS[tool]()


if __name__ == "__main__":
    main()
