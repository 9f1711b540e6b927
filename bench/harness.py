"""What bench/product.py measures programs with: a run from spawn to the program's word that its
page is painted (a line on its standard output, or a fetch of /loaded from the bench's own HTTP
server for a browser), the memory of every process the run started (PSS, summed over the whole
tree), and the end of the run by process id: SIGTERM, then SIGKILL of whatever of the tree is
left. The bench makes itself a child subreaper, so helpers that fork away from their parent
(web processes, a browser's zygote) stay in the tree and are counted and stopped.
"""
import http.server, json, os, queue, re, shlex, shutil, signal, socketserver, subprocess
import tempfile, threading, time, urllib.parse

# The peer: Chromium's app mode, measured when installed (scripts/setup --bench).
CHROMIUM = "/usr/lib/chromium/chromium"  # the program itself, not the /usr/bin shell wrapper
CHROMIUM_ARGS = ("--no-sandbox --no-first-run --no-default-browser-check --disable-sync "
                 "--disable-background-networking --disable-component-update "
                 "--password-store=basic --window-size=980,780 --user-data-dir={home}/profile "
                 "--app={url}")
# The floor's page, served to the browser by the bench's server.
PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor", "page")


class Settings:
    timeout = 30.0  # seconds a start may take
    idle = 5.0  # seconds after the start before memory is read
    log_dir = tempfile.gettempdir()


def enable_subreaper():
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


class Beacons:
    """The bench's HTTP server on 127.0.0.1: the floor's page, and /loaded, which a page fetches
    when it has painted."""

    def __init__(self, page_dir=PAGE_DIR):
        self.arrived = queue.Queue()
        beacons = self.arrived

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=page_dir, **kw)

            def do_GET(self):
                u = urllib.parse.urlsplit(self.path)
                if u.path in ("/loaded", "/favicon.ico"):
                    if u.path == "/loaded":
                        beacons.put(time.monotonic())
                    self.send_response(204)
                    self.end_headers()
                    return
                super().do_GET()

            def end_headers(self):
                self.send_header("Cache-Control", "no-store")
                super().end_headers()

            def log_message(self, *a):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/index.html"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def clear(self):
        while not self.arrived.empty():
            self.arrived.get_nowait()

    def close(self):
        self.server.shutdown()


def children_table():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        kids.setdefault(int(fields[1]), []).append((int(d), fields[0]))
    return kids


def descendants(root):
    """(pid, state) of every process under `root`."""
    kids, out, todo = children_table(), [], [root]
    while todo:
        for child in kids.get(todo.pop(), []):
            out.append(child)
            todo.append(child[0])
    return out


def memory_of(pid):
    """{pid, name, pss_kb, rss_kb} of one process, None once it is gone."""
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Rss", "Pss"):
                    values[key] = int(rest.split()[0])
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None
    kind = re.search(r"--type=(\S+)", cmdline)  # a browser's helper processes
    return {"pid": pid, "name": name + (":" + kind.group(1) if kind else ""),
            "pss_kb": values.get("Pss", 0), "rss_kb": values.get("Rss", 0)}


def tree_memory(root):
    return [m for m in (memory_of(pid) for pid, state in descendants(root) if state != "Z") if m]


def reap():
    """Waits for our ended children, and for orphans that came back to us as subreaper."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop_tree(p, me):
    """Ends a run: SIGTERM to the program, 10 s for it to go, then SIGKILL by process id to what is
    left of our tree. Gives how many were killed that way."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    end = time.monotonic() + 5
    while True:
        reap()
        left = [pid for pid, state in descendants(me) if state != "Z"]
        if not left:
            return 0
        if time.monotonic() > end:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.2)
            reap()
            return len(left)
        time.sleep(0.05)


def fresh_env(home, extra):
    env = dict(os.environ)
    env.update({"XDG_CONFIG_HOME": f"{home}/config", "XDG_CACHE_HOME": f"{home}/cache",
                "XDG_DATA_HOME": f"{home}/data"})
    env.update(extra)
    return env


def run_one(v, with_memory, beacons):
    """One start of variant `v` ({name, cmd, signal: "stdout:REGEX" | "http", env}) in fresh XDG
    folders: start_ms from spawn to its signal; with_memory: the tree's memory Settings.idle s
    later."""
    me = os.getpid()
    home = tempfile.mkdtemp(prefix=f"bench-{v['name']}.")
    argv = [a.format(url=beacons.url, home=home) for a in shlex.split(v["cmd"])]
    by_stdout = v["signal"].startswith("stdout:")
    beacons.clear()
    log = open(os.path.join(Settings.log_dir, f"{v['name']}.stderr.log"), "a")
    log.write(f"\n===== {time.strftime('%H:%M:%S')} memory={with_memory}: {' '.join(argv)}\n")
    log.flush()
    lines = queue.Queue()
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=fresh_env(home, v.get("env", {})), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE if by_stdout else subprocess.DEVNULL, stderr=log)
    if by_stdout:
        def pump():
            for raw in p.stdout:
                lines.put((time.monotonic(), raw.decode(errors="replace")))
            lines.put((time.monotonic(), None))
        threading.Thread(target=pump, daemon=True).start()
    res = {"variant": v["name"], "ok": False}
    try:
        if by_stdout:
            wanted = re.compile(v["signal"][len("stdout:"):])
            end = t0 + Settings.timeout
            while True:
                t1, line = lines.get(timeout=max(0.01, end - time.monotonic()))
                if line is None:
                    raise RuntimeError(f"ended ({p.wait()}) before it was painted")
                if wanted.search(line):
                    break
        else:
            t1 = beacons.arrived.get(timeout=Settings.timeout)
        res.update(ok=True, start_ms=(t1 - t0) * 1000)
        if with_memory:
            time.sleep(Settings.idle)
            procs = tree_memory(me)
            res.update(procs=procs, n_procs=len(procs),
                       pss_mb=sum(m["pss_kb"] for m in procs) / 1024,
                       rss_mb=sum(m["rss_kb"] for m in procs) / 1024)
    except queue.Empty:
        res["error"] = f"not painted within {Settings.timeout:g} s"
    except RuntimeError as e:
        res["error"] = str(e)
    finally:
        res["killed_leftovers"] = stop_tree(p, me)
        log.close()
        shutil.rmtree(home, ignore_errors=True)
    return res
