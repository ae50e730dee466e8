#!/usr/bin/env python3
"""Memory kept per dictation by the real release program over a long run.

    cmake --build --preset release --target sonvar-voice sonvar_text_target heap_probe
    bench/dictation_memory.py [--dictations 300] [--every 25] [--display 93] [--program PATH]
                              [--wrap 'heaptrack -o /tmp/sonvar']

Starts a rig of its own from scripts/test-rig (Xvfb + xfwm4 on :DISPLAY, a PulseAudio with the
virtual microphone, a D-Bus session with an unlocked keyring holding the OpenAI key) and a
loopback server standing in for the cloud provider, then the program (cloud engine, paste mode)
with bench's heap probe preloaded. Another program's text field has the focus. Each dictation is
a user's: the shortcut held with xdotool while a spoken clip plays into the microphone, then let
go; the next starts once its history row is stored, its text pasted and the HUD hidden again.
Every --every dictations, at idle, it samples the heap in use and the heap held from the system
(mallinfo2() from inside the program), RSS, threads and descriptors (/proc), and at the end prints
them with the least-squares slope per dictation over the samples from --from (past the warm-up).
--wrap starts the program under another (a heap profiler, to find where growth comes from). Not a
test: run it by hand; a run of 300 dictations takes some minutes.
"""

import argparse
import http.server
import json
import os
import shlex
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
RIG = SOURCE / "scripts" / "test-rig"
SHORTCUT = "Control+Shift+Space"
SPEECH = "hola mundo"
TRANSCRIPT = "hola mundo"
PROBE_TIMEOUT = 30.0


class Failure(Exception):
    pass


def wait_until(what, done, limit):
    """Polls `done` until it holds; `limit` seconds only bound a run that went wrong."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if done():
            return
        time.sleep(0.02)
    if not done():
        raise Failure(f"timed out waiting for {what}")


class Provider(http.server.BaseHTTPRequestHandler):
    """The cloud transcription service: every upload is heard as the same words."""

    protocol_version = "HTTP/1.1"
    requests = 0

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        while length > 0:
            length -= len(self.rfile.read(min(length, 65536)))
        body = json.dumps({"text": TRANSCRIPT}).encode()
        Provider.requests += 1
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Rig:
    def __init__(self, root, display):
        self.root = root
        self.display = display
        self.started = []

    def start(self):
        for name, args in (("x", ["x-display-start", str(self.display)]),
                           ("sound", ["sound-server-start", "48000", "2"]),
                           ("keyring", ["keyring-start"])):
            subprocess.run([str(RIG / args[0]), str(self.root / name), *args[1:]], check=True)
            self.started.append(name)

    def stop(self):
        stops = {"x": "x-display-stop", "sound": "sound-server-stop", "keyring": "keyring-stop"}
        for name in reversed(self.started):
            subprocess.run([str(RIG / stops[name]), str(self.root / name)], check=False)

    def env(self):
        env = dict(os.environ)
        env.update(DISPLAY=f":{self.display}", GDK_BACKEND="x11",
                   PULSE_SERVER=f"unix:{self.root / 'sound' / 'native'}",
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.root / 'keyring' / 'bus'}")
        for name in ("NO_AT_BRIDGE", "LD_PRELOAD", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        return env


class Program:
    """The release program with the heap probe preloaded, its output in a file."""

    def __init__(self, exe, wrap, probe, env, home, provider_url):
        self.probe_dir = home / "probe"
        self.probe_dir.mkdir()
        os.mkfifo(self.probe_dir / "ask")
        os.mkfifo(self.probe_dir / "answer")
        self.data = home / "data" / "com.talvex.sonvarVoice"
        self.data.mkdir(parents=True)
        settings = {"model_id": "large-v3-turbo-q5_0", "language": "es", "insert_mode": "Paste",
                    "history_enabled": True, "stt_mode": "cloud", "cloud_stt_provider": "openai",
                    "enhance_enabled": False, "enhance_provider": "openai", "launch_at_login": False,
                    "mic_device": None, "hotkey": SHORTCUT}
        (self.data / "settings.json").write_text(json.dumps(settings))
        env = dict(env)
        env.update(XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"),
                   XDG_CACHE_HOME=str(home / "cache"), SONVAR_LOG="info", NO_COLOR="1",
                   SONVAR_OPENAI_BASE_URL=provider_url, SONVAR_HEAP_PROBE=str(self.probe_dir),
                   SONVAR_HEAP_PROBE_PROGRAM=exe.name,
                   LD_PRELOAD=str(probe))
        self.log = home / "program.log"
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen([*wrap, str(exe)], env=env, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)

    def running(self):
        return self.process.poll() is None

    def heap(self):
        """mallinfo2() read inside the program; the cap only ends a run whose probe is gone."""
        result = {}

        def ask():
            with open(self.probe_dir / "ask", "w") as f:
                f.write("\n")
            with open(self.probe_dir / "answer") as f:
                result["line"] = f.read()

        asker = threading.Thread(target=ask, daemon=True)
        asker.start()
        asker.join(PROBE_TIMEOUT)
        if "line" not in result:
            raise Failure("the heap probe did not answer (is libheap_probe.so preloaded?)")
        return {k: int(v) for k, v in (item.split("=") for item in result["line"].split())}

    @staticmethod
    def proc(pid):
        """RSS, threads and descriptors of the program's process (under --wrap, not the wrapper's)."""
        status = (Path("/proc") / str(pid) / "status").read_text()
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        rss = int(fields["VmRSS"].split()[0]) * 1024
        threads = int(fields["Threads"])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return rss, threads, fds

    def rows(self):
        db = self.data / "history.db"
        if not db.exists():
            return 0
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10) as c:
            return c.execute("SELECT COUNT(*) FROM dictations").fetchone()[0]

    def stop(self):
        if self.running():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def x(env, *args):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, check=False).stdout


def hud_window(env):
    """The HUD: the window titled with the product name at the HUD's width (the main window has
    the same title; the height is the HUD's only once it has been shown)."""
    for wid in x(env, "xdotool", "search", "--name", "^Sonvar Voice$").split():
        if "Width: 320\n" in x(env, "xwininfo", "-id", wid):
            return wid
    return None


def mapped(env, wid):
    return "Map State: IsViewable" in x(env, "xwininfo", "-id", wid)


def slope(points):
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / sxx if sxx else float("nan")


def main():
    # Ended from outside, the run still takes its rig down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dictations", type=int, default=300)
    parser.add_argument("--every", type=int, default=25, help="sample after this many dictations")
    # Each dictation arms a 300 s watchdog that stays pending after the dictation ends: the heap
    # grows by one pending timer per dictation until the first ones fire, some 200 dictations in
    # at this pace, and stays level after.
    parser.add_argument("--from", dest="start", type=int, default=200,
                        help="first dictation count in the slopes (past the warm-up)")
    parser.add_argument("--display", type=int, default=93, help="X display number of the rig")
    parser.add_argument("--program", type=Path, default=SOURCE / "build/release/app/sonvar-voice")
    parser.add_argument("--wrap", default="", help="command line to start the program under")
    parser.add_argument("--probe", type=Path, default=SOURCE / "build/release/bench/libheap_probe.so")
    parser.add_argument("--target", type=Path,
                        default=SOURCE / "build/release/tests/fixtures/sonvar_text_target")
    args = parser.parse_args()
    for path in (args.program, args.probe, args.target):
        if not path.exists():
            sys.exit(f"missing {path}: build it first (see the top of this file)")

    home = Path(tempfile.mkdtemp(prefix="sonvar-dictation-memory-"))
    rig = Rig(home / "rig", args.display)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Provider)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    program = None
    target = None
    try:
        rig.start()
        env = rig.env()
        subprocess.run(["secret-tool", "store", "--label=OpenAI", "service", "com.talvex.sonvarVoice",
                        "account", "openai"], input="sk-bench", text=True, env=env, check=True)
        spoken = home / "speech.wav"
        subprocess.run(["espeak-ng", "-v", "es", "-w", str(spoken), SPEECH], check=True)

        program = Program(args.program, shlex.split(args.wrap), args.probe, env, home,
                          f"http://127.0.0.1:{server.server_address[1]}")
        hud = None

        def hud_made():
            nonlocal hud
            if not program.running():
                raise Failure("the program ended at start-up")
            hud = hud_window(env)
            return hud is not None

        # The HUD is made after the shortcut is held on the X server.
        wait_until("the program's HUD window", hud_made, 180)
        # Set up once the program's windows are up: the text field then has the focus.
        (home / "target").mkdir()
        target = subprocess.Popen([str(args.target), str(home / "target")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("the text field's focus", lambda: (home / "target" / "ready").exists(), 60)

        def pasted():
            text = home / "target" / "text"
            return text.read_text().count(TRANSCRIPT) if text.exists() else 0

        samples = []

        def sample(count):
            heap = program.heap()
            rss, threads, fds = program.proc(heap["pid"])
            held = heap["arena"] + heap["mmapped"]
            samples.append((count, heap["in_use"], rss, threads, fds, held))
            print(f"{count:>6} {heap['in_use']:>12} {rss:>12} {threads:>8} {fds:>5} {held:>12}", flush=True)

        print(f"{'count':>6} {'heap in use':>12} {'RSS':>12} {'threads':>8} {'fds':>5} {'heap held':>12}", flush=True)
        sample(0)
        started = time.monotonic()
        for n in range(1, args.dictations + 1):
            if subprocess.run(["xdotool", "keydown", "ctrl+shift+space"], env=env).returncode != 0:
                raise Failure("xdotool could not press the shortcut")
            wait_until(f"dictation {n}'s HUD", lambda: mapped(env, hud), 30)
            subprocess.run(["paplay", "--device=virtual_mic_sink", str(spoken)], env=env, check=True)
            # The key first, then the modifiers, as a hand lets go.
            subprocess.run(["xdotool", "keyup", "space"], env=env, check=True)
            subprocess.run(["xdotool", "keyup", "ctrl", "shift"], env=env, check=True)
            wait_until(f"dictation {n}'s history row", lambda: program.rows() >= n, 60)
            wait_until(f"dictation {n}'s text", lambda: pasted() >= n, 30)
            wait_until(f"the HUD hidden after dictation {n}", lambda: not mapped(env, hud), 30)
            if not program.running():
                raise Failure(f"the program ended during dictation {n}")
            if n % args.every == 0:
                sample(n)

        fitted = [s for s in samples if s[0] >= args.start]
        print(f"{args.dictations} dictations in {time.monotonic() - started:.0f} s; provider requests "
              f"{Provider.requests}, history rows {program.rows()}, pasted {pasted()}")
        print(f"slope from {args.start} on: heap in use {slope([(s[0], s[1]) for s in fitted]):.1f} B/dictation, "
              f"RSS {slope([(s[0], s[2]) for s in fitted]):.1f} B/dictation, "
              f"heap held {slope([(s[0], s[5]) for s in fitted]):.1f} B/dictation")
        return 0
    except (Failure, subprocess.CalledProcessError) as e:
        print(f"dictation_memory: {e}", file=sys.stderr)
        if program is not None and program.log.exists():
            print("--- program output (tail)", file=sys.stderr)
            print("\n".join(program.log.read_text(errors="replace").splitlines()[-30:]), file=sys.stderr)
        return 1
    finally:
        if target is not None:
            target.terminate()
            target.wait()
        if program is not None:
            program.stop()
        server.shutdown()
        rig.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
