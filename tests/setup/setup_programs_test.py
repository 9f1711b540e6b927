#!/usr/bin/env python3
"""Every program the scripts and tests run comes from a package that scripts/setup installs.

A clean machine has only what a minimal Debian brings plus what scripts/setup installs, so a
program that merely happens to be on this machine would pass here and fail in CI. Each program
below is looked up in the system directories, its owning package found with dpkg, and that
package must be in the closure of scripts/setup's list (with Depends and Pre-Depends, as
setup installs without Recommends) together with what every Debian system has (Essential and
Priority "required" packages). What building and running the program needs (scripts/run) must
come from the list of a plain `scripts/setup`; what making the package with cpack needs from
`scripts/setup --package`; the rest from `scripts/setup --test`.

When a script or test starts running a new program, add it to RUN_PROGRAMS, PACKAGE_PROGRAMS or
TEST_PROGRAMS.
Usage: setup_programs_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import unittest

# program (a name looked up in the system directories, or an absolute path): who runs it
RUN_PROGRAMS = {
    # scripts/setup, scripts/build, scripts/run
    "dpkg-query": "scripts/setup",
    "apt-get": "scripts/setup",
    "npm": "scripts/setup",
    "flock": "scripts/setup, scripts/build (one at a time per checkout and build folder)",
    "node": "npm, esbuild (the pages' vendor code)",
    "cmake": "scripts/build, scripts/test (ctest), bench/product.sh",
    "ninja": "scripts/build",
    "c++": "scripts/build",
    "pkg-config": "cmake (the libraries)",
    "wayland-scanner": "src/capture (the screencopy protocol's code)",
    # the program itself
    "xdg-open": "src/autostart (links, files and folders), the update download",
}
# cpack on a build of the program alone (the README's way to the package)
PACKAGE_PROGRAMS = {
    "cpack": "the README, tests/package",
    "rsvg-convert": "cmake/Package.cmake (the PNG icons)",
    "strip": "cpack (the stripped program)",
    "file": "cpack (which files dpkg-shlibdeps reads)",
    "readelf": "cpack",
    "dpkg-shlibdeps": "cpack (the package's Depends)",
}
TEST_PROGRAMS = {
    "ctest": "scripts/test",
    "stress-ng": "scripts/test --busy",
    "clang": "scripts/fuzz",
    "clang++": "scripts/fuzz",
    "clang-format": "the C++ style of every change",
    # scripts/session and what it runs
    "timeout": "scripts/session",
    "mktemp": "scripts/session",
    "dbus-run-session": "scripts/session",
    "xvfb-run": "scripts/session",
    "Xvfb": "xvfb-run, tests/capture/own_xvfb.hpp",
    "xauth": "xvfb-run",
    "getopt": "xvfb-run",
    "mcookie": "xvfb-run",
    "gnome-keyring-daemon": "scripts/session, tests/secret/private_keyring.sh",
    "gdbus": "scripts/session, tests/shell/lifecycle_session_test.cpp",
    "pulseaudio": "scripts/session",
    "pactl": "scripts/session",
    # test programs
    "xdotool": "tests/tray, tests/shell, tests/renderer/overlay",
    "xcompmgr": "tests/renderer/overlay",
    "sox": "tests/audio, tests/renderer/overlay",
    "paplay": "tests/audio, tests/renderer/overlay",
    "secret-tool": "tests/secret, tests/migrate",
    "python3": "tests/migrate, bench/product.sh, this test",
    "glib-compile-resources": "bench/CMakeLists.txt (the web-view floor's page, bench_floor)",
    "openssl": "tests/support/fake_backend.cpp",
    # tests/capture/wayland_session.sh and the portal it starts
    "sway": "wayland_session.sh",
    "swaymsg": "wayland_session.sh, tests/capture/wayland_session_test.cpp",
    "swaybg": "sway (solid colour backgrounds)",
    "setpriv": "wayland_session.sh",
    "mountpoint": "wayland_session.sh",
    "fusermount3": "wayland_session.sh",
    "dbus-update-activation-environment": "wayland_session.sh",
    "pipewire": "wayland_session.sh",
    "/usr/libexec/xdg-desktop-portal": "wayland_session.sh",
    "/usr/libexec/xdg-desktop-portal-wlr": "wayland_session.sh",
    "/usr/libexec/xdg-desktop-portal-gtk": "wayland_session.sh",
    "grim": "xdg-desktop-portal-wlr (its screenshots)",
    # tests/e2e: the accessibility bus, pictures of the screen
    "/usr/libexec/at-spi-bus-launcher": "tests/e2e (the program's windows are read through it)",
    "/usr/libexec/at-spi2-registryd": "tests/e2e",
    "import": "tests/e2e, tests/package",
    "wtype": "tests/e2e/wayland_road_test.cpp",
    # tests/e2e/mutter_session.sh: GNOME's compositor alone, its screen casts for pictures
    "mutter": "tests/e2e/mutter_session.sh",
    "wireplumber": "tests/e2e/mutter_session.sh",
    "gst-launch-1.0": "tests/e2e/mutter_remote.cpp (one frame of the screen cast)",
    "openbox": "tests/e2e/roads_session_test.cpp (a window manager without a tray)",
    "xprop": "tests/setup/session_display_test.sh, tests/e2e/roads_session_test.cpp",
    # tests/package
    "dpkg-deb": "tests/package",
    "lintian": "tests/package",
    "desktop-file-validate": "tests/package",
    "gio": "tests/package (starts the desktop entry)",
    "identify": "tests/package",
}

SYSTEM_DIRS = ["/usr/sbin", "/usr/bin", "/sbin", "/bin"]


def setup_packages(source_dir, *options):
    """The packages scripts/setup installs with these options (its --print list)."""
    script = os.path.join(source_dir, "scripts", "setup")
    out = subprocess.run([script, "--print", *options], check=True, capture_output=True,
                         text=True).stdout
    return [p for p in out.split("\n") if p]


def installed_packages():
    """name -> (essential, priority, provides, dependency groups) of every installed package."""
    fmt = "${Package}\t${Status}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}\t${Depends}\n"
    out = subprocess.run(["dpkg-query", "-W", "-f=" + fmt], check=True, capture_output=True,
                         text=True).stdout
    pkgs = {}
    for line in out.split("\n"):
        f = line.split("\t")
        if len(f) < 7 or not f[1].endswith(" installed"):
            continue
        groups = []
        for field in (f[5], f[6]):
            for group in filter(None, (g.strip() for g in field.split(","))):
                groups.append([bare_name(a) for a in group.split("|")])
        provides = [bare_name(p) for p in f[4].split(",") if p.strip()]
        pkgs[f[0]] = (f[2] == "yes", f[3], provides, groups)
    return pkgs


def bare_name(relation):
    """'libc6:any (>= 2.34)' -> 'libc6'."""
    return relation.strip().split(" ")[0].split(":")[0]


def closure(roots, pkgs):
    providers = {}
    for name, (_, _, provides, _) in pkgs.items():
        for virtual in provides:
            providers.setdefault(virtual, []).append(name)
    seen = set()
    todo = [r for r in roots if r in pkgs]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for group in pkgs[name][3]:
            # apt takes the first alternative it can: a real package, else a provider of it.
            for alt in group:
                pick = alt if alt in pkgs else next(iter(providers.get(alt, [])), None)
                if pick:
                    todo.append(pick)
                    break
    return seen


def find_program(name):
    if name.startswith("/"):
        return name if os.path.exists(name) else None
    for d in SYSTEM_DIRS:
        path = os.path.join(d, name)
        if os.path.exists(path):
            return path
    return None


def path_variants(path):
    # With a merged /usr, dpkg may know a file under /bin that is reached as /usr/bin.
    variants = []
    for p in (path, os.path.realpath(path)):
        variants += [p, p[4:] if p.startswith("/usr/") else "/usr" + p]
    return variants


def owning_packages(paths):
    """path -> owning package, for the paths dpkg knows (one dpkg-query for all of them)."""
    out = subprocess.run(["dpkg-query", "-S"] + paths, capture_output=True, text=True).stdout
    owners = {}
    for line in out.split("\n"):
        if ": " in line:
            packages, path = line.split(": ", 1)
            owners[path] = packages.split(",")[0].split(":")[0].strip()
    return owners


class SetupInstallsWhatTestsRun(unittest.TestCase):
    def check_programs(self, options, programs):
        listed = setup_packages(SOURCE_DIR, *options)
        setup = " ".join(["scripts/setup", *options])
        pkgs = installed_packages()
        base = [n for n, (essential, priority, _, _) in pkgs.items()
                if essential or priority == "required"]
        # setup installs npm itself when the machine's Node.js lacks it.
        reachable = closure(listed + base + ["npm"], pkgs)
        missing_from_list = [p for p in listed if p not in pkgs]
        self.assertEqual(missing_from_list, [], f"packages of {setup} not installed here "
                         f"(run {setup})")
        found = {program: find_program(program) for program in programs}
        owners = owning_packages(sorted({v for path in found.values() if path
                                         for v in path_variants(path)}))
        for program, used_by in sorted(programs.items()):
            with self.subTest(setup=setup, program=program):
                path = found[program]
                self.assertIsNotNone(path, f"{program} ({used_by}) is not installed; "
                                     f"add its package to {setup}")
                package = next((owners[v] for v in path_variants(path) if v in owners), None)
                self.assertIsNotNone(package, f"{path} ({used_by}) belongs to no package")
                self.assertTrue(package in reachable,  # (assertIn would print the whole closure)
                                f"{path} ({used_by}) comes from {package}, which {setup} "
                                "does not install")

    def test_the_program_needs_only_plain_setup(self):
        self.check_programs([], RUN_PROGRAMS)

    def test_the_package_needs_setup_with_package(self):
        self.check_programs(["--package"], {**RUN_PROGRAMS, **PACKAGE_PROGRAMS})

    def test_tests_need_setup_with_test(self):
        self.check_programs(["--test"], {**RUN_PROGRAMS, **PACKAGE_PROGRAMS, **TEST_PROGRAMS})


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else os.getcwd()
    unittest.main(verbosity=2)
