#!/usr/bin/env python3
"""The product's benchmarks in one run, against the web-view floor (bench_floor: a bare GTK +
WebKitGTK window showing a small page) and, when installed, Chromium's app mode showing the same
page, printed as one table. Run by bench/product.sh inside scripts/session.

- start: spawn -> setup page painted (the product's first start, signed out; the floor's page,
  and the same page in Chromium), the three alternating, one after another in each round;
- idle memory: PSS summed over every process of the tree after load + IDLE s; the product signed
  in, at rest at its setup page, then with both windows loaded and listening (the bar after
  Start, IDLE s later), the peers with their one page;
- the `ipc` round trip: the product's page command against the floor's script message reply;
- a streamed answer's paints in the real overlay page (product only: the peers have no overlay);
- the conversation store and answer stream benchmarks (Google Benchmark);
- listening (bench/listen_cpu.py): CPU per process and thread of the product listening to the
  system audio and to both sources, against the listening floor (the same audio road in a bare
  page, bench_listen_floor) and the bar's idle cost; on request (--growth-minutes), private
  memory over a long listening run with questions asked.
Product and peers are started, measured and stopped by the same code (bench/harness.py).
"""
import argparse, json, os, re, shutil, statistics, subprocess, sys, tempfile, time
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as H  # noqa: E402
import listen_cpu  # noqa: E402


def spread(xs):
    xs = [x for x in xs if x is not None]
    if not xs:
        return None
    return (statistics.median(xs), min(xs), max(xs), len(xs))


def fmt(s, digits=0):
    if s is None:
        return "n/a"
    med, lo, hi, n = s
    f = f"{{:.{digits}f}}"
    return f"{f.format(med)} ({f.format(lo)}-{f.format(hi)})"


def visible_windows(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                       capture_output=True, text=True)
    return sorted(r.stdout.split())


def product_memory_run(v, prepared, start_xy, log):
    """The signed-in product: wait for the setup page, press Start, idle, sum the tree's PSS."""
    me = os.getpid()
    tmp = tempfile.mkdtemp(prefix="bench-product.")
    for d in ("config", "data"):
        src = os.path.join(prepared, d)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(tmp, d))
    env = dict(os.environ)
    env.update({"XDG_CONFIG_HOME": f"{tmp}/config", "XDG_CACHE_HOME": f"{tmp}/cache",
                "XDG_DATA_HOME": f"{tmp}/data"})
    env.update(v["env"])
    lines = []
    res = {"variant": v["name"], "ok": False}
    p = subprocess.Popen([v["cmd"]], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=log)

    def pump():
        for raw in p.stdout:
            lines.append(raw.decode(errors="replace"))
    threading.Thread(target=pump, daemon=True).start()
    try:
        end = time.monotonic() + H.Settings.timeout
        while not any(l.startswith("LOADED ") for l in lines):
            if time.monotonic() > end or p.poll() is not None:
                raise RuntimeError("no LOADED line")
            time.sleep(0.02)
        # The signed-in page asks for the account, then shows its start bar; the app at rest
        # there, before any session, is measured as the peers are: after load and the idle time.
        time.sleep(max(2.0, H.Settings.idle))
        at_rest = H.tree_memory(me)
        res["pss_setup_mb"] = sum(m["pss_kb"] for m in at_rest) / 1024
        before = visible_windows(p.pid)
        subprocess.run(["xdotool", "mousemove", str(start_xy[0]), str(start_xy[1])], check=True)
        time.sleep(0.1)
        subprocess.run(["xdotool", "click", "1"], check=True)
        end = time.monotonic() + 15
        while True:
            now = visible_windows(p.pid)
            if now and now != before:
                break
            if time.monotonic() > end:
                raise RuntimeError("the bar did not open after Start")
            time.sleep(0.05)
        time.sleep(H.Settings.idle)
        procs = H.tree_memory(me)
        res.update(ok=True, procs=procs, n_procs=len(procs),
                   pss_mb=sum(m["pss_kb"] for m in procs) / 1024,
                   rss_mb=sum(m["rss_kb"] for m in procs) / 1024)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        res["error"] = str(e)
    finally:
        res["killed_leftovers"] = H.stop_tree(p, me)
        shutil.rmtree(tmp, ignore_errors=True)
    return res


def parse_kv(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line)}


# The overlay paint cases (bench_overlay_paint): an answer of each size and kind in 2,000
# chunks, in the product with the page process's optimising JIT off (as it runs) and on, and
# in a bare web view that appends the same chunks as text.
PAINT_CASES = [
    ("50 KB mixed", ["stream", "mixed", "51200", "2000"]),
    ("500 KB mixed", ["stream", "mixed", "512000", "2000"]),
    ("4 MB mixed", ["stream", "mixed", "4194304", "2000"]),
    ("500 KB one paragraph", ["stream", "words", "512000", "2000"]),
    ("100 KB without spaces", ["stream", "nospace", "102400", "2000"]),
    ("300 KB without spaces", ["stream", "nospace", "307200", "2000"]),
    ("1 MB without spaces", ["stream", "nospace", "1048576", "2000"]),
    ("4,000 KB without spaces", ["stream", "nospace", "4096000", "2000"]),
]
# The same answers stored and opened again (product only: the bare view has no history).
REOPEN_CASES = [
    ("300 KB without spaces", ["reopen", "nospace", "307200"]),
    ("1 MB without spaces", ["reopen", "nospace", "1048576"]),
    ("4,000 KB without spaces", ["reopen", "nospace", "4096000"]),
]
# Answers whose lines name again an inline tag left open before them (inline code after an open
# `<code>`, `<b>` after an open `<b>`), and the same answers without the tag, in pieces of 7
# characters (product only): the page's CPU with the tag is held to about twice without it.
TAGGED_CASES = [
    ("100 KB of inline code after an open `<code>`", "code", 102400),
    ("400 KB of inline code after an open `<code>`", "code", 409600),
    ("100 KB of `<b>` after an open `<b>`", "bold", 102400),
    ("400 KB of `<b>` after an open `<b>`", "bold", 409600),
]
# Answers with no break opportunity, held to the bare view given the same text.
NOSPACE_CASES = ("300 KB without spaces", "1 MB without spaces", "4,000 KB without spaces")
PAINT_PAGES = [("product", {}), ("product, DFG on", {"JSC_useDFGJIT": "true"}), ("floor", None)]


def run_paint(args, env):
    """{case: {page: [results]}}, plus the questions and history runs. Without args.overlay only
    the 50 KB answer, in the product as shipped and in the bare view, for the main table."""
    paint_bin = os.path.join(args.build, "bench", "bench_overlay_paint")
    out = {"stream": {}, "questions": {}, "history": {}, "reopen": {}, "tagged": {}}
    if not os.path.exists(paint_bin):
        return out
    for i in range(args.paint_runs):
        for label, argv in PAINT_CASES:
            if (i > 0 or not args.overlay) and label != "50 KB mixed":
                continue  # the long answers once; the 50 KB one for its spread
            for page, extra in PAINT_PAGES:
                if not args.overlay and page not in ("product", "floor"):
                    continue
                cmd = [paint_bin] + argv + (["floor"] if extra is None else [])
                e = dict(env, **(extra or {}))
                for l in run_lines(cmd, "PAINT ", e):
                    out["stream"].setdefault(label, {}).setdefault(page, []).append(parse_kv(l))
                print(f"paint  {label:22s} {page:16s} done", file=sys.stderr, flush=True)
    for label, kind, size in TAGGED_CASES if args.overlay else ():
        for variant in (kind, kind + "-untagged"):
            argv = ["stream", variant, str(size), str(size // 7)]
            for l in run_lines([paint_bin] + argv, "PAINT ", env):
                which = "without" if variant.endswith("-untagged") else "with"
                out["tagged"].setdefault(label, {}).setdefault(which, []).append(parse_kv(l))
        print(f"paint  {label} done", file=sys.stderr, flush=True)
    for page, extra in PAINT_PAGES[:2] if args.overlay else ():
        e = dict(env, **extra)
        for label, argv in REOPEN_CASES:
            for l in run_lines([paint_bin] + argv, "PAINT ", e):
                out["reopen"].setdefault(label, {}).setdefault(page, []).append(parse_kv(l))
        for l in run_lines([paint_bin, "history"], "PAINT ", e):
            out["history"].setdefault(page, []).append(parse_kv(l))
        for l in run_lines([paint_bin, "questions", str(args.questions)], "PAINT ", e):
            out["questions"].setdefault(page, []).append(parse_kv(l))
        print(f"paint  history, questions {page} done", file=sys.stderr, flush=True)
    return out


def print_paint_table(paint):
    """The overlay's answer figures: product (JIT off, as shipped), product with DFG on, bare view."""
    pages = [p for p, _ in PAINT_PAGES]
    head = "| answer in the overlay | product (DFG off) | product (DFG on) | bare web view | budget |"
    out = [head, "|---|---|---|---|---|"]

    def cell(case, page, key, digits=1):
        rows = paint["stream"].get(case, {}).get(page, [])
        return fmt(spread([r.get(key) for r in rows]), digits)

    rows = [
        ("50 KB mixed", "p99_ms", "50 KB in 2,000 chunks: repaint p99, ms", "<= 16"),
        ("50 KB mixed", "worst_frame_ms", "50 KB: longest stall (worst gap between frames), ms", "<= 50"),
        ("50 KB mixed", "echo_worst_ms", "50 KB: a key into the composer to its painted echo, worst, ms", "<= 100"),
    ]
    for case in ("500 KB one paragraph", "100 KB without spaces", "4 MB mixed"):
        rows.append((case, "worst_frame_ms", f"{case}: longest stall, ms", "<= 100"))
        rows.append((case, "echo_worst_ms", f"{case}: key echo, worst, ms", "<= 100"))
    for case in NOSPACE_CASES:
        cap = " and <= 250" if case.startswith("1 MB") else ""
        rows.append((case, "worst_frame_ms", f"{case}: longest stall, ms", f"<= 1.5 x bare view{cap}"))
        rows.append((case, "echo_worst_ms", f"{case}: key echo, worst, ms", f"<= 1.5 x bare view{cap}"))
    for case in ("50 KB mixed", "500 KB mixed", "4 MB mixed"):
        rows.append((case, "page_cpu_ms", f"{case}: page process CPU over the answer, ms", "linear in size"))
    for case, key, title, budget in rows:
        out.append(f"| {title} | " + " | ".join(cell(case, p, key) for p in pages) + f" | {budget} |")
    for case, _ in REOPEN_CASES:
        for key, what in (("worst_frame_ms", "longest stall"), ("echo_worst_ms", "key echo, worst")):
            vals = [fmt(spread([r.get(key) for r in paint["reopen"].get(case, {}).get(p, [])]), 1)
                    for p in pages[:2]]
            budget = "<= 250" if case.startswith("1 MB") else ""
            out.append(f"| {case}, opened from the store: {what}, ms | {vals[0]} | {vals[1]} | n/a | {budget} |")
    for case, _, _ in TAGGED_CASES:
        runs = paint.get("tagged", {}).get(case, {})
        tag, bare = (spread([r.get("page_cpu_ms") for r in runs.get(k, [])]) for k in ("with", "without"))
        ratio = (f"{tag[0] / bare[0]:.2f} x: " + ("held" if tag[0] <= 2 * bare[0] else "OVER")
                 if tag and bare and bare[0] else "n/a")
        out.append(f"| {case}, in 7-character pieces: page CPU with the tag / without it, ms | "
                   f"{fmt(tag)} / {fmt(bare)} ({ratio}) | n/a | n/a | <= 2 x without |")
        echo = [fmt(spread([r.get("echo_worst_ms") for r in runs.get(k, [])]), 1) for k in ("with", "without")]
        out.append(f"| {case}: key echo, worst, with the tag / without it, ms | {echo[0]} / {echo[1]} | n/a | n/a | |")
    for run, key, title, budget in (
            ("questions", "first_page_ms", "a question at the start: page time, ms", ""),
            ("questions", "last_page_ms", "a question at the end of the run: page time, ms", "same as at the start"),
            ("questions", "first_cpu_ms", "a question at the start: page CPU, ms", ""),
            ("questions", "last_cpu_ms", "a question at the end: page CPU, ms", "same as at the start"),
            ("questions", "pss_after_mb", "page process PSS after the questions, MB", ""),
            ("questions", "pss_empty_chat_mb", "page process PSS after an empty chat is shown, MB", ""),
            ("questions", "left_alive", "elements and records of the conversation left, still reachable once collected", "0"),
            ("history", "open_ms", "open a 1,000-message conversation: click to first rows painted, ms", "<= 200"),
            ("history", "older_page2_ms", "\"Show older conversations\" to page 2, ms", "flat"),
            ("history", "older_page13_ms", "... to page 13, ms", "flat"),
            ("history", "older_page25_ms", "... to page 25, ms", "flat"),
            ("history", "worst_frame_ms", "history: longest stall (worst gap between frames), ms", "<= 100")):
        vals = [fmt(spread([r.get(key) for r in paint[run].get(p, [])]), 1) for p in pages[:2]]
        out.append(f"| {title} | {vals[0]} | {vals[1]} | n/a | {budget} |")
    print("\n".join(out))


def run_lines(cmd, prefix, env=None):
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    H.reap()  # web processes orphaned to us (we are their subreaper)
    return [l for l in r.stdout.splitlines() if l.startswith(prefix)]


# What the Google benchmarks measure, for the table.
BENCHMARK_TITLES = {
    "BM_WarmList/1000": "store: a page of 50 of 1,000 conversations, ms",
    "BM_WarmList/10000": "store: a page of 50 of 10,000 conversations, ms",
    "BM_WarmList/50000": "store: a page of 50 of 50,000 conversations, ms",
    "BM_FirstList/1000": "store: the first page after a start, 1,000 conversations, ms",
    "BM_FirstList/10000": "store: the first page after a start, 10,000 conversations, ms",
    "BM_FirstList/50000": "store: the first page after a start, 50,000 conversations, ms",
    "BM_FirstListAfterAKill/1000": "store: the first page after a killed run, 1,000 conversations, ms",
    "BM_FirstListAfterAKill/10000": "store: the first page after a killed run, 10,000 conversations, ms",
    "BM_FirstListAfterAKill/50000": "store: the first page after a killed run, 50,000 conversations, ms",
    "BM_AppendAmongConversations/1000": "store: append a message among 1,000 conversations, ms",
    "BM_AppendAmongConversations/10000": "store: append a message among 10,000 conversations, ms",
    "BM_AppendAmongConversations/50000": "store: append a message among 50,000 conversations, ms",
    "BM_AppendToConversationOf/1000": "store: append to a 1,000-message conversation, ms",
    "BM_AppendToConversationOf/10000": "store: append to a 10,000-message conversation, ms",
    "BM_TitleOf400KiBOfImageLinks": "store: title of a 400 KiB question, ms",
    "BM_ChunkToPush": "stream: 5,000 answer chunks from bytes to page push, ms",
    "BM_StreamedAnswer5000/real_time": "stream: a 5,000-chunk answer over HTTP, stored, ms",
    "BM_PartialAnswerStore/1000/real_time":
        "stream: a running answer's text stored in a 1,000-message conversation, ms",
    "BM_PartialAnswerStore/10000/real_time":
        "stream: a running answer's text stored in a 10,000-message conversation, ms",
    "BM_OfferThatStartsAStore/real_time": "stream: a text offered that starts such a store, ms",
}


def parse_listen(lines):
    """The listening bench's lines as rows: {phase, what, p1, p50, p99} (ms)."""
    rows = []
    for line in lines:
        phase = re.search(r"phase=(\w+)", line)
        if not phase:
            continue
        if line.startswith("LISTEN spacing"):
            for part in line.split("|")[:2]:
                kv = parse_kv(part)
                where = "read" if "read:" in part else "page"
                rows.append({"phase": phase.group(1), "what": f"spacing:{where}",
                             "p1": kv.get("p1_ms"), "p50": kv.get("p50_ms"), "p99": kv.get("p99_ms")})
        elif line.startswith("LISTEN latency"):
            kv = parse_kv(line.split("|")[0])
            rows.append({"phase": phase.group(1), "what": "latency", "p1": None,
                         "p50": kv.get("p50_ms"), "p99": kv.get("p99_ms")})
    return rows


def google_benchmark(program, reps):
    """name -> spread of the real time per iteration (ms) over the repetitions."""
    r = subprocess.run([program, "--benchmark_format=json", f"--benchmark_repetitions={reps}"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return {}
    times = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        times.setdefault(b["run_name"], []).append(b["real_time"] * scale)
    return {k: spread(v) for k, v in times.items()}


def print_table(runs, rt, paint, gb, args, listen=(), listening=()):
    """The one table, from the raw results."""
    def budget(*checks):
        """' (limit: held; limit: OVER)' for the checks whose figure was measured: each is
        (limit's words, figure or None, whether the figure holds it)."""
        said = [f"{words}: {'held' if holds(value) else 'OVER'}" for words, value, holds in checks
                if value is not None]
        return f" ({'; '.join(said)})" if said else ""

    def number(text):
        try:
            return float(text)
        except (TypeError, ValueError):
            return None

    def sel(name, phase, key):
        return [r.get(key) for r in runs if r["variant"] == name and r["phase"] == phase and r["ok"]]

    names = ["product", "floor", "chromium"]
    start = {n: spread(sel(n, "start", "start_ms")) for n in names}
    pss = {n: spread(sel(n, "mem", "pss_mb")) for n in names}
    # The peers' one page at rest against the product at rest at its setup page.
    pss_rest = {n: spread(sel(n, "mem", "pss_setup_mb" if n == "product" else "pss_mb")) for n in names}
    procs = {n: spread(sel(n, "mem", "n_procs")) for n in names}

    def ratio(a, b):
        return f"{a[0] / b[0]:.2f}" if a and b else "n/a"

    def col(d, n, digits=0):
        return fmt(d.get(n), digits)

    def pairwise(other):
        """Median of the product's start over the peer's in the same round."""
        rs = []
        for i in range(args.rounds):
            a = [r["start_ms"] for r in runs if r["variant"] == "product" and r["phase"] == "start" and r["i"] == i and r["ok"]]
            b = [r["start_ms"] for r in runs if r["variant"] == other and r["phase"] == "start" and r["i"] == i and r["ok"]]
            if a and b:
                rs.append(a[0] / b[0])
        return f"{statistics.median(rs):.2f}" if rs else "n/a"

    head = "| measure | product | web-view floor | Chromium app | product / floor | product / Chromium |"
    out = [head, "|---|---|---|---|---|---|"]
    # Each row with a budget says whether this run held it, as the listening rows do.
    def within(limit):
        return lambda v: v <= limit

    start_vs = (pairwise("floor"), pairwise("chromium"))
    out.append(f"| start to the setup page painted, ms"
               + budget(("≤ 1.05 × floor", number(start_vs[0]), within(1.05)),
                        ("≤ 0.9 × Chromium", number(start_vs[1]), within(0.9)))
               + f" | {col(start, 'product')} | {col(start, 'floor')} | "
               f"{col(start, 'chromium')} | {start_vs[0]} | {start_vs[1]} |")
    for title, d in (("idle memory in a session (both windows loaded, listening), PSS of all processes, MB", pss),
                     ("idle memory at rest (the product at its setup page, signed in, before Start), MB", pss_rest)):
        vs = (ratio(d.get("product"), d.get("floor")), ratio(d.get("product"), d.get("chromium")))
        out.append(f"| {title}"
                   + budget(("≤ 1.15 × floor", number(vs[0]), within(1.15)),
                            ("≤ 0.65 × Chromium", number(vs[1]), within(0.65)))
                   + f" | {col(d, 'product', 1)} | {col(d, 'floor', 1)} | {col(d, 'chromium', 1)} | "
                   f"{vs[0]} | {vs[1]} |")
    out.append(f"| processes | {col(procs, 'product')} | {col(procs, 'floor')} | {col(procs, 'chromium')} | | |")
    for key, title in (("p50_us", "`ipc` round trip p50, µs"), ("p99_us", "`ipc` round trip p99, µs")):
        p, f_ = spread([x.get(key) for x in rt["product"]]), spread([x.get(key) for x in rt["floor"]])
        limit = (budget(("≤ 1.2 × floor", number(ratio(p, f_)), within(1.2))) if key == "p50_us"
                 else budget(("≤ 3,000", p[0] if p else None, within(3000))))
        out.append(f"| {title}{limit} | {fmt(p)} | {fmt(f_)} | n/a | {ratio(p, f_)} | n/a |")
    fifty = paint.get("stream", {}).get("50 KB mixed", {}) if isinstance(paint, dict) else {}
    for key, title, limit in (("worst_frame_ms", "streamed answer (50 KB, 2,000 chunks): worst frame, ms", 50),
                              ("p99_ms", "streamed answer: repaint p99, ms", 16)):
        p = spread([x.get(key) for x in fifty.get("product", [])])
        f_ = spread([x.get(key) for x in fifty.get("floor", [])]) if key != "p99_ms" else None
        held = budget((f"≤ {limit}", p[0] if p else None, within(limit)))
        out.append(f"| {title}{held} | {fmt(p, 1)} | {fmt(f_, 1)} | n/a | {ratio(p, f_)} | n/a |")
    titles = {"spacing:read": "audio block spacing as read, p1 / p50 / p99 ms",
              "spacing:page": "audio block spacing in the page, p1 / p50 / p99 ms",
              "latency": "audio read to speech socket, p50 / p99 ms"}
    for row in listen:
        vals = "/".join(f"{row[k]:.1f}" for k in ("p1", "p50", "p99") if row.get(k) is not None)
        held = ""
        if row["what"] == "spacing:read" and row.get("p1") is not None and row.get("p99") is not None:
            # Every block 60 ± 5 ms apart: the spread's both ends inside it.
            held = budget(("60 ± 5", (row["p1"], row["p99"]), lambda v: v[0] >= 55 and v[1] <= 65))
        elif row["what"] == "latency":
            # While an answer streams the road may take longer; before and after, it is idle.
            limit = 300 if row["phase"] == "answering" else 250
            held = budget((f"p99 ≤ {limit}", row.get("p99"), within(limit)))
        out.append(f"| {titles[row['what']]}, {row['phase']}{held} | {vals} | n/a | n/a | n/a | n/a |")
    # The store's and stream's budgets, per operation.
    store_limits = {"BM_WarmList/10000": ("≤ 10", 10.0), "BM_AppendToConversationOf/1000": ("≤ 30", 30.0),
                    "BM_ChunkToPush": ("≤ 1 a chunk", 5000 * 1.0)}
    for name in sorted(gb, key=lambda n: BENCHMARK_TITLES.get(n, n)):
        held = ""
        if name in store_limits and gb[name]:
            words, limit = store_limits[name]
            held = budget((words, gb[name][0], within(limit)))
        out.append(f"| {BENCHMARK_TITLES.get(name, name + ', ms')}{held} | {fmt(gb[name], 2)} | n/a | n/a | n/a | n/a |")
    # Listening: the floor column is the listening floor (the same audio road in a bare page).
    cell = lambda v: "n/a" if v is None else f"{v:.2f}"
    for title, p, fl, ratio, verdict in listen_cpu.rows(listening):
        what = f"{title} ({verdict})" if verdict else title
        out.append(f"| {what} | {cell(p)} | {cell(fl)} | n/a | {cell(ratio)} | n/a |")
    print("\n".join(out))
    if isinstance(paint, dict) and (paint.get("questions") or len(paint.get("stream", {})) > 1):
        print()
        print_paint_table(paint)
    if listening:
        print("\nThe floor column of the listening rows is the listening floor (bench_listen_floor). "
              "Where listening's time goes, per process and thread:")
        for phase, _ in listen_cpu.PHASES:
            print()
            print(listen_cpu.thread_table(listening, phase))
    print(f"\nmedian (min-max); start ratios are the median of the rounds' own ratios; {args.rounds} start rounds, {args.mem_rounds} memory rounds "
          f"(idle {args.idle:g} s), {args.rt_runs} round-trip runs, {getattr(args, 'paint_runs', args.rt_runs)} paint runs, {args.reps} repetitions "
          f"of the store and stream benchmarks. The product's memory in a session has both windows "
          f"loaded and listening; the peers show one page. Raw results: {args.out}")
    stages = getattr(args, "stages_s", None)
    if stages:
        print("Time taken: " + ", ".join(f"{k} {v / 60:.1f} min" for k, v in stages.items())
              + f"; {sum(stages.values()) / 60:.1f} min in all.")
    load = getattr(args, "load", None)
    if load:
        # Other work on the machine moves absolute times; say how busy it was.
        print(f"Machine load (1-minute load average over {load['cores']} cores): "
              f"{load['start']:.1f} at the start, {load['end']:.1f} at the end.")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--floor", help="the web-view floor program (default: BUILD/bench/bench_floor)")
    ap.add_argument("--server-url", required=True, help="the try-it back end the product talks to")
    ap.add_argument("--rounds", type=int, default=5, help="start-time rounds (product, floor, Chromium)")
    ap.add_argument("--mem-rounds", type=int, default=3)
    ap.add_argument("--rt-runs", type=int, default=25,
                    help="round-trip runs of each: the p50 here flips between ~200 and ~400 us "
                         "every few hundred calls, within one process, so it takes many short runs")
    ap.add_argument("--paint-runs", type=int, default=3)
    ap.add_argument("--questions", type=int, default=600, help="questions of the overlay's question run")
    ap.add_argument("--only", choices=["all", "paint"], default="all",
                    help="paint: only the overlay's answer figures (one run of them, as they are compared)")
    ap.add_argument("--overlay", action="store_true",
                    help="also the overlay's whole answer table: long answers, the optimising JIT "
                         "on, the question run and the history (implied by --only paint)")
    ap.add_argument("--reps", type=int, default=3, help="repetitions of the Google benchmarks")
    ap.add_argument("--idle", type=float, default=5.0)
    ap.add_argument("--listen-bursts", type=int, default=30,
                    help="bursts of the listening bench per phase (0: leave it out)")
    ap.add_argument("--listen-rounds", type=int, default=2,
                    help="rounds of the listening CPU runs (floor, product) (0: leave them out)")
    ap.add_argument("--listen-window", type=float, default=15.0, help="seconds measured per listening phase")
    ap.add_argument("--growth-minutes", type=float, default=0.0,
                    help="length of the long listening run with questions asked, which reads the "
                         "growth of private memory (default 0: left out)")
    ap.add_argument("--growth-questions", type=int, default=100)
    ap.add_argument("--out", required=True, help="folder for raw results and the programs' logs")
    ap.add_argument("--table", action="store_true", help="print the table of OUT/product.json again")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.table:
        with open(os.path.join(args.out, "product.json")) as f:
            raw = json.load(f)
        for k, v in raw.get("settings", {}).items():
            setattr(args, k, v)
        print_table(raw["runs"], raw["rt"], raw["paint"], raw["benchmarks"], args,
                    raw.get("listen", []), raw.get("listening", []))
        return 0

    load_at_start = os.getloadavg()[0]
    args.floor = args.floor or os.path.join(args.build, "bench", "bench_floor")
    H.Settings.idle = args.idle
    H.Settings.log_dir = args.out
    H.enable_subreaper()  # web processes and browser helpers stay ours, to be counted and stopped
    beacons = H.Beacons()
    stages = {}
    stage_t0 = [time.monotonic()]

    def stage_done(name):
        now = time.monotonic()
        stages[name] = round(now - stage_t0[0], 1)
        stage_t0[0] = now
        print(f"-- {name}: {stages[name]:.0f} s", file=sys.stderr, flush=True)

    product = {"name": "product", "cmd": os.path.join(args.build, "vantrelo"), "signal": "stdout:^LOADED ",
               "env": {"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "VANTRELO_REPORT_FIRST_PAINT": "1",
                       "VANTRELO_SERVER_URL": args.server_url, "NO_AT_BRIDGE": "1"}}
    floor = {"name": "floor", "cmd": args.floor, "signal": "stdout:^LOADED ",
             "env": {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}}
    chromium = {"name": "chromium", "cmd": f"{H.CHROMIUM} {H.CHROMIUM_ARGS}", "signal": "http", "env": {}}
    variants = [product, floor] + ([chromium] if os.path.exists(H.CHROMIUM) else [])
    if len(variants) < 3:
        print(f"-- Chromium not installed ({H.CHROMIUM}): its column reads n/a "
              "(scripts/setup --bench installs it)", file=sys.stderr, flush=True)
    runs = []

    def note(r, phase, i):
        r.update(phase=phase, i=i)
        runs.append(r)
        desc = f"start {r['start_ms']:7.1f} ms" if r.get("start_ms") else ("ok" if r["ok"] else f"FAILED {r.get('error')}")
        if r.get("pss_mb"):
            desc += f"  PSS {r['pss_mb']:6.1f} MB  procs {r['n_procs']}"
        print(f"{phase:6s} {i:2d} {r['variant']:9s} {desc}", file=sys.stderr, flush=True)

    if args.only == "paint":
        args.overlay = True
        args.rounds = args.mem_rounds = args.rt_runs = 0
        args.listen_bursts = 0
    # Start: one uncounted round, then alternating rounds.
    for i in range(-1 if args.rounds else 0, args.rounds):
        for v in variants:
            note(H.run_one(v, False, beacons), "warmup" if i < 0 else "start", i)
    stage_done("start")

    # Memory: the product signed in once through its page, then started signed in each round.
    prepared = tempfile.mkdtemp(prefix="bench-prepared.")
    drive = None if not args.mem_rounds else subprocess.run([os.path.join(args.build, "bench", "bench_drive"), product["cmd"], prepared,
                            args.server_url],
                           capture_output=True, text=True)
    m = drive and re.search(r"^START (\d+) (\d+)$", drive.stdout, re.M)
    mic = drive and re.search(r"^MIC (\d+) (\d+)", drive.stdout, re.M)
    if drive and not (m and mic):
        print("bench_drive failed:\n" + drive.stderr, file=sys.stderr)
    with open(os.path.join(args.out, "product.stderr.log"), "a") as log:
        for i in range(args.mem_rounds):
            for v in variants:
                if v is product:
                    r = product_memory_run(v, prepared, (int(m.group(1)), int(m.group(2))), log) if m \
                        else {"variant": "product", "ok": False, "error": "not prepared"}
                else:
                    r = H.run_one(v, True, beacons)
                note(r, "mem", i)
    beacons.close()
    stage_done("memory")

    # Round trips: product and floor alternating, one process each run.
    rt = {"product": [], "floor": []}
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1")
    for i in range(args.rt_runs):
        for l in run_lines([os.path.join(args.build, "bench", "bench_ipc_roundtrip"), "1000", "100"], "RT product", env):
            rt["product"].append(parse_kv(l))
        for l in run_lines([args.floor, "--rt=1000", "--rt-warmup=100"], "RT ", env):
            rt["floor"].append(parse_kv(l))
    stage_done("round trips")

    paint = run_paint(args, env)
    stage_done("overlay paint")

    listen = []
    listen_bin = os.path.join(args.build, "bench", "bench_listen_latency")
    if os.path.exists(listen_bin) and args.listen_bursts > 0:
        listen = parse_listen(run_lines([listen_bin, str(args.listen_bursts)], "LISTEN ", env))
    stage_done("listening latency")

    gb = {}
    for name in (("bench_convo", "bench_answer") if args.only == "all" else ()):
        path = os.path.join(args.build, "bench", name)
        if os.path.exists(path):
            gb.update(google_benchmark(path, args.reps))
    stage_done("store and stream")

    listening = []
    if args.only == "all" and args.listen_rounds > 0 and m and mic:
        largs = argparse.Namespace(
            build=args.build, server_url=args.server_url, prepared=prepared, out=args.out,
            start_xy=[int(m.group(1)), int(m.group(2))], mic_xy=[int(mic.group(1)), int(mic.group(2))],
            floor=os.path.join(args.build, "bench", "bench_listen_floor"), floor_args=[],
            listen_rounds=args.listen_rounds, idle_rounds=1, warm=5.0, window=args.listen_window,
            idle_window=30.0, growth_minutes=args.growth_minutes, growth_questions=args.growth_questions)
        with open(os.path.join(args.out, "listen.stderr.log"), "a") as log:
            listening = listen_cpu.run_all(largs, log)
    stage_done("listening CPU")
    shutil.rmtree(prepared, ignore_errors=True)

    args.load = {"start": load_at_start, "end": os.getloadavg()[0], "cores": os.cpu_count()}
    args.stages_s = stages
    with open(os.path.join(args.out, "product.json"), "w") as f:
        json.dump({"runs": runs, "rt": rt, "paint": paint, "benchmarks": gb, "listen": listen,
                   "listening": listening,
                   "settings": {"rounds": args.rounds, "mem_rounds": args.mem_rounds,
                                "rt_runs": args.rt_runs, "paint_runs": args.paint_runs, "reps": args.reps, "idle": args.idle,
                                "questions": args.questions,
                                "load": args.load, "stages_s": stages}}, f, indent=1)

    print_table(runs, rt, paint, gb, args, listen, listening)
    failed = [r for r in runs if not r["ok"]]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
