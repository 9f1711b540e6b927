#!/usr/bin/env python3
"""What listening costs: CPU of every process and thread of the product while it listens, against
the listening floor (bench_listen_floor: the same audio road in a bare GTK + WebKitGTK page), both
measured here from /proc the same way, alternating, with the same sound playing. Also the idle
cost of the product's bar shown with nothing live, and the growth of private memory over a long
listening session with questions asked. Run inside scripts/session (bench/product.py calls it;
alone: python3 bench/listen_cpu.py --help).

Per round and variant: start it, switch on the system audio, wait WARM s, measure WINDOW s; then
switch on the microphone too, wait, measure again. The sound played all along is a speech-like buzz
(2 s on, 1 s off) into the speakers and into the virtual microphone, so the try-it back end hears
speech and the product's pages show transcripts, as in a meeting. CPU is the time each thread spent
on a CPU (/proc/<pid>/task/<tid>/schedstat) over the window, in % of one core; the sound server's
own time is shown beside the programs' since every stream of ours costs it work too.
"""
import argparse, json, math, os, re, shutil, signal, statistics, struct, subprocess, sys, tempfile
import threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import children_table as proc_table  # noqa: E402  one reading of /proc's tree

# ---------------------------------------------------------------- /proc


def tree(root):
    """The root and every live process under it."""
    kids, out, todo = proc_table(), [root], [root]
    while todo:
        for c, st in kids.get(todo.pop(), []):
            if st != "Z":
                out.append(c)
                todo.append(c)
    return out


def process_name(pid):
    try:
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None
    # The engine's helpers keep their names; our own programs are "ui".
    if exe.startswith("WebKit") or exe == "pulseaudio":
        return exe
    return "ui"


def threads(pid):
    """{tid: (thread name, ns on a CPU)} of one process."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
        except (OSError, ValueError, IndexError):
            continue
        out[int(tid)] = (comm, ns)
    return out


def snapshot(pids):
    snap = {}
    for pid in pids:
        name = process_name(pid)
        if name is None:
            continue
        for tid, (comm, ns) in threads(pid).items():
            snap[(pid, tid)] = (name, comm, ns)
    return time.monotonic(), snap


def usage(a, b):
    """CPU between two snapshots, % of one core: {process: {"total", "threads": {name: %}}}.
    Threads of one name in one process are summed (a digit run in a name counts as one name)."""
    (t0, s0), (t1, s1) = a, b
    span = (t1 - t0) * 1e9
    out = {}
    for key, (name, comm, ns) in s1.items():
        before = s0.get(key)
        spent = ns - (before[2] if before else 0)  # a thread born in the window: all of it
        if spent <= 0:
            continue
        pct = 100.0 * spent / span
        proc = out.setdefault(name, {"total": 0.0, "threads": {}})
        proc["total"] += pct
        tname = re.sub(r"\d+", "#", comm)
        proc["threads"][tname] = proc["threads"].get(tname, 0.0) + pct
    return out


def session_pulse_pid():
    """The sound server of this session (others may run on the machine)."""
    mine = os.environ.get("XDG_RUNTIME_DIR", "")
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.path.basename(os.readlink(f"/proc/{d}/exe")) != "pulseaudio":
                continue
            with open(f"/proc/{d}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if f"XDG_RUNTIME_DIR={mine}".encode() in env:
            return int(d)
    return None


def private_dirty_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Private_Dirty:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def source_outputs():
    """Record streams open at the sound server."""
    r = subprocess.run(["pactl", "list", "short", "source-outputs"], capture_output=True, text=True)
    return [l for l in r.stdout.splitlines() if l.strip()]


def wait_until(cond, timeout, what):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.05)


# ---------------------------------------------------------------- the sound

def speech_like_wav(path, seconds=30):
    """16 kHz 16-bit mono: a 200 Hz sawtooth buzz at half scale (a voice's many harmonics) for 2 s,
    then 1 s of silence, over and over."""
    rate, frames = 16000, []
    for i in range(rate * seconds):
        t = i / rate
        on = (t % 3.0) < 2.0
        v = ((t * 200.0) % 1.0) * 2 - 1 if on else 0.0
        frames.append(int(v * 0.5 * 32767))
    data = struct.pack(f"<{len(frames)}h", *frames)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" +
                struct.pack("<I", len(data)) + data)


class Player:
    """Plays a file into the given sinks, over and over, while started."""

    def __init__(self, wav, sinks):
        self.wav, self.sinks, self.stopping, self.procs, self.threads = wav, sinks, True, {}, []

    def _loop(self, sink):
        while not self.stopping:
            p = subprocess.Popen(["paplay", "-d", sink, self.wav], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            self.procs[sink] = p
            p.wait()

    def start(self):
        if not self.stopping:
            return
        self.stopping = False
        self.threads = [threading.Thread(target=self._loop, args=(s,), daemon=True) for s in self.sinks]
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping = True
        for p in list(self.procs.values()):
            if p.poll() is None:
                p.terminate()
        for t in self.threads:
            t.join(timeout=5)
        self.threads = []

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------- the programs

class Run:
    """One program under measurement, started with its output read on a thread."""

    def __init__(self, argv, env, log):
        self.lines = []
        self.p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=log)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.p.stdout:
            self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def wait_line(self, prefix, timeout):
        try:
            wait_until(lambda: any(l.startswith(prefix) for l in self.lines) or
                       self.p.poll() is not None, timeout, prefix)
        except RuntimeError as e:
            raise RuntimeError(f"{e} (it printed: {' | '.join(self.lines[-5:])})")
        if not any(l.startswith(prefix) for l in self.lines):
            raise RuntimeError(f"exited ({self.p.returncode}) before {prefix!r}")

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        # The engine's processes end with the program; any left is ours to end, by PID.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            left = [pid for pid in tree(os.getpid())[1:] if process_name(pid) and
                    process_name(pid).startswith("WebKit")]
            if not left:
                break
            time.sleep(0.1)
        else:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass


def visible_windows(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                       capture_output=True, text=True)
    return sorted(r.stdout.split())


def click(xy):
    subprocess.run(["xdotool", "mousemove", str(xy[0]), str(xy[1])], check=True)
    time.sleep(0.1)
    subprocess.run(["xdotool", "click", "1"], check=True)


class Damage:
    """Counts what is drawn into a program's windows: the X server's damage reports (raw
    rectangles). With compositing off the engine sends each painted frame through the program
    into its window, at a cost per frame that hardly depends on its size."""

    def __init__(self, windows):
        import ctypes
        self.x = ctypes.CDLL("libX11.so.6")
        self.xd = ctypes.CDLL("libXdamage.so.1")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in ("XPending", "XSync", "XCloseDisplay", "XNextEvent"):
            getattr(self.x, f).argtypes = [ctypes.c_void_p] + ([ctypes.c_void_p] if f == "XNextEvent" else
                                                               [ctypes.c_int] if f == "XSync" else [])
        self.xd.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.xd.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        self.xd.XDamageCreate.restype = ctypes.c_ulong
        self.d = self.x.XOpenDisplay(None)
        if not self.d:
            raise RuntimeError("no display")
        ev, err = ctypes.c_int(), ctypes.c_int()
        if not self.xd.XDamageQueryExtension(self.d, ctypes.byref(ev), ctypes.byref(err)):
            raise RuntimeError("no damage extension")
        self.notify = ev.value  # XDamageNotify is the extension's first event
        self.buf = ctypes.create_string_buffer(192)  # an XEvent
        for w in windows:
            self.xd.XDamageCreate(self.d, int(w), 0)  # XDamageReportRawRectangles
        self.take()

    def take(self):
        """(reports, px) since the last take."""
        self.x.XSync(self.d, 0)
        n = px = 0
        while self.x.XPending(self.d):
            self.x.XNextEvent(self.d, self.buf)
            raw = self.buf.raw
            if struct.unpack_from("i", raw, 0)[0] == self.notify:
                w, h = struct.unpack_from("HH", raw, 68)  # XDamageNotifyEvent.area on 64-bit
                n, px = n + 1, px + w * h
        return n, px

    def close(self):
        self.x.XCloseDisplay(self.d)


def measure(pids, window, res=None, phase=None):
    """CPU of PIDS over WINDOW s; with RES and PHASE also what was drawn into the first one's
    visible windows, as RES[PHASE + "_frames"]: {"per_s": reports per s, "px_per_s": px per s}."""
    pulse = session_pulse_pid()
    watch = list(pids) + ([pulse] if pulse else [])
    dmg = None
    if res is not None:
        try:
            dmg = Damage(visible_windows(pids[0]))
        except (OSError, RuntimeError, AttributeError):
            dmg = None
    a = snapshot(watch)
    t0 = time.monotonic()
    n = px = 0
    while (left := window - (time.monotonic() - t0)) > 0:
        time.sleep(min(left, 1.0))
        if dmg:  # read them as they come: the server's queue for us is not unlimited
            k, p = dmg.take()
            n, px = n + k, px + p
    use = usage(a, snapshot(watch))
    if dmg:
        span = time.monotonic() - t0
        k, p = dmg.take()
        res[phase + "_frames"] = {"per_s": (n + k) / span, "px_per_s": (px + p) / span}
        dmg.close()
    return use


def programs_total(use):
    return sum(v["total"] for k, v in use.items() if k != "pulseaudio")


def silent_phase(args, player, pids):
    """Both sources with nothing playing: the road alone, no speech to show."""
    player.stop()
    try:
        time.sleep(args.warm)
        res = {}
        use = measure(pids, args.window, res, "silent")
        return use, res.get("silent_frames")
    finally:
        player.start()


def listen_floor(args, log, player):
    """The floor: system audio, then both sources, then both with nothing playing."""
    res = {"variant": "floor", "ok": False}
    before = len(source_outputs())
    run = Run([args.floor, "--sources=system"] + args.floor_args, dict(os.environ), log)
    try:
        run.wait_line("LISTENING sources=system", 60)
        time.sleep(args.warm)
        res["system"] = measure(tree(run.p.pid), args.window, res, "system")
        run.p.send_signal(signal.SIGHUP)
        run.wait_line("LISTENING sources=both", 60)
        wait_until(lambda: len(source_outputs()) >= before + 2, 20, "the microphone's stream")
        time.sleep(args.warm)
        res["both"] = measure(tree(run.p.pid), args.window, res, "both")
        res["silent"], res["silent_frames"] = silent_phase(args, player, tree(run.p.pid))
        res["ok"] = True
    except RuntimeError as e:
        res["error"] = str(e)
    finally:
        run.stop()
    return res


def product_env(args, home):
    env = dict(os.environ)
    env.update({"XDG_CONFIG_HOME": f"{home}/config", "XDG_CACHE_HOME": f"{home}/cache",
                "XDG_DATA_HOME": f"{home}/data", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
                "VANTRELO_REPORT_FIRST_PAINT": "1", "VANTRELO_SERVER_URL": args.server_url,
                "NO_AT_BRIDGE": "1"})
    return env


def start_product(args, log):
    """The signed-in product, its session started from the setup page (auto-listen is on, so the
    bar listens to the system audio from the start). Gives (run, home)."""
    home = tempfile.mkdtemp(prefix="bench-listen.")
    for d in ("config", "data"):
        src = os.path.join(args.prepared, d)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(home, d))
    before = len(source_outputs())
    run = Run([os.path.join(args.build, "vantrelo")], product_env(args, home), log)
    try:
        run.wait_line("LOADED ", 30)
        time.sleep(2)  # the signed-in page asks for the account, then shows its start bar
        shown = visible_windows(run.p.pid)
        click(args.start_xy)
        wait_until(lambda: visible_windows(run.p.pid) not in ([], shown), 15, "the bar after Start")
        wait_until(lambda: len(source_outputs()) >= before + 1, 20, "the system audio stream")
    except BaseException:
        run.stop()
        shutil.rmtree(home, ignore_errors=True)
        raise
    return run, home


def listen_product(args, log, player):
    res = {"variant": "product", "ok": False}
    try:
        run, home = start_product(args, log)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        res["error"] = str(e)
        return res
    try:
        before = len(source_outputs())
        time.sleep(args.warm)
        res["system"] = measure(tree(run.p.pid), args.window, res, "system")
        click(args.mic_xy)
        wait_until(lambda: len(source_outputs()) >= before + 1, 20, "the microphone's stream")
        time.sleep(args.warm)
        res["both"] = measure(tree(run.p.pid), args.window, res, "both")
        res["silent"], res["silent_frames"] = silent_phase(args, player, tree(run.p.pid))
        res["ok"] = True
    except (RuntimeError, subprocess.CalledProcessError) as e:
        res["error"] = str(e)
    finally:
        run.stop()
        shutil.rmtree(home, ignore_errors=True)
    return res


def idle_product(args, log, player=None):
    """The bar shown with nothing live, its session clock counting: listening, then the listen
    switch turned off, WARM s, then WINDOW s."""
    res = {"variant": "product", "ok": False}
    quiet = len(source_outputs())
    try:
        run, home = start_product(args, log)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        res["error"] = str(e)
        return res
    try:
        # The sound server shows the stream before the page has taken it up: a pause then stops a
        # start under way, so nothing was ever live and the session clock never started. A user's
        # bar has its clock counting once anything was live: wait for the page to be listening.
        time.sleep(args.warm)
        # ctrl+shift+l: the pause shortcut flips the listen switch off.
        subprocess.run(["xdotool", "key", "ctrl+shift+l"], check=True)
        wait_until(lambda: len(source_outputs()) <= quiet, 10, "listening to stop")
        time.sleep(args.warm)
        res["idle"] = measure(tree(run.p.pid), args.idle_window, res, "idle")
        res["ok"] = True
    except (RuntimeError, subprocess.CalledProcessError) as e:
        res["error"] = str(e)
    finally:
        run.stop()
        shutil.rmtree(home, ignore_errors=True)
    return res


def ask(n):
    """A question typed into the bar's composer (the "type" shortcut gives it the keys)."""
    subprocess.run(["xdotool", "key", "ctrl+shift+t"], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "type", "--delay", "4", f"Question {n}: how would you shard a queue?"],
                   check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)


def growth_product(args, log, player):
    """Both sources for MINUTES while QUESTIONS are asked evenly over the run: private memory
    (Private_Dirty) of every process, sampled every 30 s."""
    res = {"variant": "product", "ok": False, "samples": []}
    try:
        run, home = start_product(args, log)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        res["error"] = str(e)
        return res
    try:
        before = len(source_outputs())
        click(args.mic_xy)
        wait_until(lambda: len(source_outputs()) >= before + 1, 20, "the microphone's stream")
        time.sleep(args.warm)
        span = args.growth_minutes * 60
        gap = span / max(1, args.growth_questions)
        t0 = time.monotonic()
        asked, next_sample = 0, 0.0

        def sample(t):
            pids = tree(run.p.pid)
            res["samples"].append({"t": t, "asked": asked, "kb": {
                name: sum(private_dirty_kb([p]) for p in pids if process_name(p) == name)
                for name in {process_name(p) for p in pids} if name}})

        while (now := time.monotonic() - t0) < span:
            if now >= next_sample:
                sample(now)
                next_sample += 30
            if asked < args.growth_questions and now >= asked * gap:
                ask(asked + 1)
                asked += 1
            time.sleep(0.2)
        sample(time.monotonic() - t0)
        res["asked"] = asked
        res["ok"] = True
    except (RuntimeError, subprocess.CalledProcessError) as e:
        res["error"] = str(e)
    finally:
        run.stop()
        shutil.rmtree(home, ignore_errors=True)
    return res


def growth_rows(g):
    """Private_Dirty after the first minute, at the middle and at the end, MB, per process."""
    if not g or not g.get("ok") or len(g["samples"]) < 3:
        return []
    s = g["samples"]
    first = next((x for x in s if x["t"] >= 60), s[1])
    mid = min(s, key=lambda x: abs(x["t"] - s[-1]["t"] / 2))
    last = s[-1]
    out = []
    for name in sorted(last["kb"]):
        a, m, b = (x["kb"].get(name, 0) / 1024 for x in (first, mid, last))
        out.append((name, a, m, b))
    return out


def run_all(args, log):
    """Alternating rounds of floor and product while the sound plays; then the idle bar."""
    wav = os.path.join(args.out, "speech-like.wav")
    speech_like_wav(wav)
    results = []
    with Player(wav, ["speaker", "micfeed"]) as player:
        for i in range(args.listen_rounds):
            for fn in (listen_floor, listen_product):
                r = fn(args, log, player)
                r["i"] = i
                results.append(r)
                note(r)
    for i in range(args.idle_rounds):
        r = idle_product(args, log)
        r["i"] = i
        results.append(r)
        note(r)
    if args.growth_minutes > 0:
        with Player(wav, ["speaker", "micfeed"]) as player:
            r = growth_product(args, log, player)
        r["phase"] = "growth"
        results.append(r)
        if r["ok"]:
            print(f"listen growth: {r['asked']} questions, " + ", ".join(
                f"{n} {a:.1f} -> {b:.1f} MB" for n, a, _, b in growth_rows(r)), file=sys.stderr, flush=True)
        else:
            print(f"listen growth FAILED {r.get('error')}", file=sys.stderr, flush=True)
    return results


def note(r):
    if not r["ok"]:
        print(f"listen {r['variant']:8s} FAILED {r.get('error')}", file=sys.stderr, flush=True)
        return
    parts = [f"{k} {programs_total(r[k]):5.1f} %" for k in ("system", "both", "silent", "idle") if k in r]
    print(f"listen {r['variant']:8s} " + "  ".join(parts), file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the tables

def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def summary(results):
    """{(variant, phase): {"total": median %, "procs": {proc: median %}, "threads": {(proc, thread):
    median %}}} over the rounds."""
    out = {}
    for variant in ("floor", "product"):
        for phase in ("system", "both", "silent", "idle"):
            rs = [r[phase] for r in results if r["variant"] == variant and r["ok"] and phase in r]
            if not rs:
                continue
            procs = sorted({p for r in rs for p in r})
            threads = sorted({(p, t) for r in rs for p in r for t in r[p]["threads"]})
            out[(variant, phase)] = {
                "total": med([programs_total(r) for r in rs]),
                "procs": {p: med([r.get(p, {}).get("total", 0.0) for r in rs]) for p in procs},
                "threads": {pt: med([r.get(pt[0], {}).get("threads", {}).get(pt[1], 0.0) for r in rs])
                            for pt in threads},
                "n": len(rs)}
    return out


PHASES = (("system", "system audio alone, speech playing"),
          ("both", "both sources, speech playing"),
          ("silent", "both sources, nothing playing (the road alone)"))


def frames_rows(results, phase):
    """What was drawn into the windows in a phase: damage reports per s and their px per s,
    median over the rounds, product beside floor."""
    def med_of(variant, key):
        return med([r[phase + "_frames"][key] for r in results
                    if r["variant"] == variant and r["ok"] and r.get(phase + "_frames")])
    out = []
    for key, what in (("per_s", "repaints drawn into the windows per s"), ("px_per_s", "px of them per s")):
        p, f = med_of("product", key), med_of("floor", key)
        if p is not None or f is not None:
            out.append((f"  {phase}: {what} (X damage)", p, f, p / f if p and f else None, ""))
    return out


def rows(results):
    """Rows of the one table: (title, product, floor, ratio, budget verdict); product and floor
    are median % of one core over the rounds, of all the program's processes (the sound server
    on its own row, not counted)."""
    s = summary(results)
    out = []
    for phase, title in PHASES:
        p, f = s.get(("product", phase)), s.get(("floor", phase))
        if not p:
            continue
        ratio = p["total"] / f["total"] if f and f["total"] else None
        verdict = []
        if ratio is not None:
            verdict.append(f"≤ 1.2 × floor: {'held' if ratio <= 1.2 else 'OVER'}")
        if phase != "system":
            verdict.append(f"≤ 15 %: {'held' if p['total'] <= 15 else 'OVER'}")
        out.append((f"listening, {title}: CPU of all processes, % of a core",
                    p["total"], f["total"] if f else None, ratio, "; ".join(verdict)))
        for proc in sorted(set(p["procs"]) | set(f["procs"] if f else {})):
            pv, fv = p["procs"].get(proc), f["procs"].get(proc) if f else None
            label = "the sound server (not counted above)" if proc == "pulseaudio" else proc
            out.append((f"  {phase}: {label}", pv, fv, pv / fv if pv and fv else None, ""))
        out += frames_rows(results, phase)
    idle = s.get(("product", "idle"))
    if idle:
        out.append(("idle, the bar shown, nothing live: CPU of all processes, % of a core",
                    idle["total"], None, None, f"≤ 0.5 %: {'held' if idle['total'] <= 0.5 else 'OVER'}"))
        for proc, v in sorted(idle["procs"].items()):
            label = "the sound server (not counted above)" if proc == "pulseaudio" else proc
            out.append((f"  idle: {label}", v, None, None, ""))
        out += frames_rows(results, "idle")
    growth = next((r for r in results if r.get("phase") == "growth"), None)
    for name, first, mid, last in growth_rows(growth):
        out.append((f"growth over {growth['asked']} questions in a {growth['samples'][-1]['t'] / 60:.0f}-minute "
                    f"listening run: Private_Dirty of {name}, MB at 1 min / middle / end",
                    None, None, None, f"{first:.1f} / {mid:.1f} / {last:.1f} (second half {last - mid:+.1f})"))
    return out


def thread_table(results, phase="both", least=0.2):
    """Where the time goes, per process and thread, product beside floor."""
    s = summary(results)
    lines = [f"| process: thread ({dict(PHASES).get(phase, phase)}) | product, % of a core | floor, % of a core |",
             "|---|---|---|"]
    p, f = s.get(("product", phase), {"threads": {}}), s.get(("floor", phase), {"threads": {}})
    keys = sorted(set(p["threads"]) | set(f["threads"]),
                  key=lambda k: -max(p["threads"].get(k, 0), f["threads"].get(k, 0)))
    for k in keys:
        pv, fv = p["threads"].get(k, 0.0), f["threads"].get(k, 0.0)
        if max(pv, fv) < least:
            continue
        lines.append(f"| {k[0]}: {k[1]} | {pv:.1f} | {fv:.1f} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--server-url", required=True)
    ap.add_argument("--prepared", required=True, help="a signed-in HOME of bench_drive")
    ap.add_argument("--start-xy", required=True, help="X,Y of the setup page's Start (bench_drive)")
    ap.add_argument("--mic-xy", required=True, help="X,Y of the bar's microphone switch (bench_drive)")
    ap.add_argument("--floor", help="bench_listen_floor (default: in BUILD/bench)")
    ap.add_argument("--floor-args", default="", help="extra arguments for the floor")
    ap.add_argument("--listen-rounds", type=int, default=2)
    ap.add_argument("--idle-rounds", type=int, default=1)
    ap.add_argument("--warm", type=float, default=5.0)
    ap.add_argument("--window", type=float, default=15.0)
    ap.add_argument("--idle-window", type=float, default=30.0)
    ap.add_argument("--growth-minutes", type=float, default=10.0, help="0: no memory growth run")
    ap.add_argument("--growth-questions", type=int, default=100)
    ap.add_argument("--only", choices=["floor", "product", "idle", "growth"], help="one kind of run only")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    args.start_xy = [int(v) for v in args.start_xy.split(",")]
    args.mic_xy = [int(v) for v in args.mic_xy.split(",")]
    args.floor = args.floor or os.path.join(args.build, "bench", "bench_listen_floor")
    args.floor_args = args.floor_args.split()
    os.makedirs(args.out, exist_ok=True)
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    with open(os.path.join(args.out, "listen.stderr.log"), "a") as log:
        if args.only:
            wav = os.path.join(args.out, "speech-like.wav")
            speech_like_wav(wav)
            fn = {"floor": listen_floor, "product": listen_product, "idle": idle_product,
                  "growth": growth_product}[args.only]
            with Player(wav, ["speaker", "micfeed"]) as player:
                results = []
                for i in range(args.listen_rounds):
                    r = fn(args, log, player)
                    r["i"] = i
                    if args.only == "growth":
                        r["phase"] = "growth"
                    results.append(r)
                    note(r) if args.only != "growth" else None
        else:
            results = run_all(args, log)
    with open(os.path.join(args.out, "listen.json"), "w") as f:
        json.dump(results, f, indent=1)
    for title, p, fl, ratio, verdict in rows(results):
        fmt = lambda v: "n/a" if v is None else f"{v:.2f}"
        print(f"| {title} | {fmt(p)} | {fmt(fl)} | {fmt(ratio)} | {verdict} |")
    for phase, _ in PHASES:
        print()
        print(thread_table(results, phase))
    return 0


if __name__ == "__main__":
    sys.exit(main())
