#!/usr/bin/env python3
"""Runs the installed kiosk end to end and checks what can be seen from outside it.

Usage: kiosk_e2e.py --kiosk PROGRAM --simulator SIM --device LINK --page-server SERVER SCENARIO

The kiosk must have been built with the reservation home address
http://127.0.0.1:9922/resv_statuses/check_resv, the serial device LINK and HTTP port 80.

Each scenario runs in network, PID and mount namespaces of its own: port 80, loopback and the
X socket folder are private, nothing leaves the machine, and nothing that the scenario started
outlives it. In
there it starts a private Xvfb screen (1280x800, 96 dpi), the demo check-in page server as the
reservation server, the dispenser simulator, and a copy of the installed program in a folder of
its own (so its settings file lands there). It then watches only what a person or a peer could:
frames at the simulator, requests at the reservation server, windows and pixels on the screen,
HTTP answers, exit codes, standard error and the settings file.
"""

import argparse
import ast
import datetime
import fcntl
import grp
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import checks  # noqa: E402
from checks import Failed, check  # noqa: E402

SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 800
PANEL_HEIGHT = 59
# The HOME button inside the bottom panel at 96 dpi: x 232..307, y 18..43.
HOME_BUTTON_IN_PANEL = (232 + 37, 18 + 12)
HOME_PATH = "/resv_statuses/check_resv"
PAGE_SERVER_PORT = 9922
# The demo page's "Issue room card" button is drawn in this colour and nothing else is.
PAGE_BUTTON_COLOUR = bytes.fromhex("007a5e")
# Starting a browser engine on a loaded two-core machine can take a while; every wait ends as
# soon as its condition holds.
WAIT = 90.0
INSIDE_MARK = "CORVENT_E2E_INSIDE_NAMESPACES"
X_SOCKET_FOLDER = "/tmp/.X11-unix"


def wait_until(condition, what, timeout=WAIT):
    return checks.wait_until(condition, what, timeout)


class Lines:
    """Collects the lines a process writes to one pipe, as they come."""

    def __init__(self, stream, log_path):
        self._lines = []
        self._lock = threading.Lock()
        self._log = open(log_path, "w", encoding="utf-8")
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                self._lines.append(line)
            self._log.write(line + "\n")
            self._log.flush()

    def all(self):
        with self._lock:
            return list(self._lines)

    def finish(self, timeout=5.0):
        self._thread.join(timeout)
        if not self._thread.is_alive():
            self._log.close()


class Process:
    def __init__(self, name, argv, folder, *, env=None, cwd=None, pass_fds=()):
        self.name = name
        self.popen = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, cwd=cwd, pass_fds=pass_fds, start_new_session=True)
        self.out = Lines(self.popen.stdout, os.path.join(folder, f"{name}.out"))
        self.err = Lines(self.popen.stderr, os.path.join(folder, f"{name}.err"))

    def running(self):
        return self.popen.poll() is None

    def wait_exit(self, what, timeout=WAIT):
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"waited {timeout:.0f} s for {what}") from None
        self.out.finish()
        self.err.finish()
        return code

    def stop(self):
        if self.running():
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                pass
        if self.running():
            os.killpg(self.popen.pid, signal.SIGKILL)
            self.popen.wait()
        self.out.finish(1)
        self.err.finish(1)


class Frames:
    """The simulator's lines: '2026-12-16 23:59:01.123 01 42' -> (seconds, '01 42')."""

    def __init__(self, simulator):
        self._simulator = simulator

    def all(self):
        if self._simulator is None:
            return []
        frames = []
        for line in self._simulator.out.all():
            day, clock, text = line.split(" ", 2)
            when = datetime.datetime.strptime(f"{day} {clock}", "%Y-%m-%d %H:%M:%S.%f")
            frames.append((when.timestamp(), text))
        return frames

    def texts(self):
        return [text for _, text in self.all()]


class World:
    """Everything one scenario runs, inside its namespaces, and its clean-up."""

    def __init__(self, args, scenario):
        self.args = args
        self.folder = tempfile.mkdtemp(prefix=f"corvent-e2e-{scenario}-")
        os.chmod(self.folder, 0o755)  # a kiosk may run as another user
        self.processes = []
        self.display = None
        self.simulator = None
        self.page_server = None
        self.kiosk = None
        self.kiosk_folder = None
        self.notifications = []

    # --- starting ---

    def _start(self, name, argv, **kwargs):
        process = Process(name, argv, self.folder, **kwargs)
        self.processes.append(process)
        return process

    def start_screen(self):
        read_end, write_end = os.pipe()
        self._start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp",
                             "-noreset", "-dpi", "96"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        check(number, "Xvfb did not start")
        self.display = f":{number}"

    def start_page_server(self, port=PAGE_SERVER_PORT):
        self.page_server = self._start(
            "reservation", [sys.executable, self.args.page_server, "--port", str(port)])
        wait_until(lambda: any(" serving " in l for l in self.page_server.out.all()),
                   "the reservation server to listen")

    def start_simulator(self, answers=("42=06",), link=None):
        link = link or self.args.device
        os.makedirs(os.path.dirname(link), exist_ok=True)
        argv = [self.args.simulator, "--link", link]
        for answer in answers:
            argv += ["--answer", answer]
        self.simulator = self._start("simulator", argv)
        wait_until(lambda: os.path.islink(link) and os.path.exists(link), "the simulator's link")

    def install_kiosk(self, name, settings=None):
        """A copy of the installed program in a folder of its own, with an optional
        Corvent.ini beside it."""
        self.kiosk_folder = os.path.join(self.folder, name)
        os.makedirs(self.kiosk_folder)
        shutil.copy2(self.args.kiosk, os.path.join(self.kiosk_folder, "corvent"))
        if settings is not None:
            with open(os.path.join(self.kiosk_folder, "Corvent.ini"), "wb") as f:
                f.write(settings)
        return self.kiosk_folder

    def start_kiosk(self, name="kiosk", settings=None, wrapper=(), owner=None, options=(),
                    extra_env=None):
        """Starts the program copied for `name` with `options`; `wrapper` goes before it on the
        command line, `owner` (uid, gid) gets its home folder, and `extra_env` adds to its
        environment."""
        folder = self.kiosk_folder if owner else self.install_kiosk(name, settings)
        env = self.kiosk_environment(name, owner, extra_env)
        # Started elsewhere, so a settings file in the working folder would show.
        self.kiosk_cwd = os.path.join(self.folder, f"{name}-cwd")
        os.makedirs(self.kiosk_cwd)
        self.kiosk = self._start(name, [*wrapper, os.path.join(folder, "corvent"), *options],
                                 env=env, cwd=self.kiosk_cwd)
        return self.kiosk

    def kiosk_environment(self, name, owner=None, extra_env=None):
        """The environment of a session on the scenario's screen, with a home of its own."""
        home = os.path.join(self.folder, f"{name}-home")
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        if owner:
            for path in (home, runtime):
                os.chown(path, *owner)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.display,
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "NO_AT_BRIDGE": "1",
            **(extra_env or {}),
        }
        return env

    # --- observing ---

    def frames(self):
        return Frames(self.simulator)

    def home_requests(self):
        if self.page_server is None:
            return 0
        return sum(1 for l in self.page_server.out.all()
                   if l.split(" ")[2:4] == ["GET", HOME_PATH])

    def wait_for_frames(self, count, what):
        return wait_until(lambda: len(self.frames().texts()) >= count, what)

    def wait_for_polls_after(self, index, polls, what):
        """Waits until `polls` poll frames have followed frame number `index`."""
        wait_until(lambda: self.frames().texts()[index:].count("01 37") >= polls, what)

    def x(self, *argv, check_exit=True):
        result = subprocess.run(argv, env={**os.environ, "DISPLAY": self.display},
                                capture_output=True, timeout=60)
        if check_exit and result.returncode != 0:
            raise Failed(f"{argv[0]} {' '.join(argv[1:])} failed: "
                         f"{result.stderr.decode(errors='replace').strip()}")
        return result.stdout

    def visible_windows(self, title):
        out = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$",
                     check_exit=False)
        return [int(w) for w in out.split()]

    def geometry(self, window):
        out = self.x("xdotool", "getwindowgeometry", "--shell", str(window)).decode()
        values = dict(line.split("=", 1) for line in out.split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def full_screen_window(self, title):
        for window in self.visible_windows(title):
            if self.geometry(window) == (0, 0, SCREEN_WIDTH, SCREEN_HEIGHT):
                return window
        return None

    def screenshot(self):
        """The screen as (width, height, rgb bytes)."""
        data = self.x("import", "-window", "root", "-depth", "8", "ppm:-")
        # P6 header: magic, width, height, maximum, each followed by one white-space byte.
        fields, at = [], 0
        while len(fields) < 4:
            while data[at:at + 1].isspace():
                at += 1
            start = at
            while not data[at:at + 1].isspace():
                at += 1
            fields.append(data[start:at])
        check(fields[0] == b"P6", "the screenshot is not a PPM image")
        width, height = int(fields[1]), int(fields[2])
        return width, height, data[at + 1:at + 1 + width * height * 3]

    def save_screenshot(self, path):
        self.x("import", "-window", "root", path, check_exit=False)

    def find_colour(self, colour, minimum_pixels=2000):
        """Bounding box (left, top, right, bottom) of the pixels of one colour, when there are
        enough of them to be a control rather than a stray pixel."""
        width, height, pixels = self.screenshot()
        stride = width * 3
        left, top, right, bottom, count = width, height, -1, -1, 0
        for y in range(height):
            row = pixels[y * stride:(y + 1) * stride]
            at = row.find(colour)
            while at != -1:
                if at % 3 == 0:
                    x = at // 3
                    left, right = min(left, x), max(right, x)
                    top, bottom = min(top, y), max(bottom, y)
                    count += 1
                at = row.find(colour, at + 1)
        return (left, top, right, bottom) if count >= minimum_pixels else None

    def click(self, x, y):
        self.x("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def press_return_in(self, window):
        # No window manager runs, so the box is focused directly rather than activated.
        self.x("xdotool", "windowfocus", "--sync", str(window), "key", "Return")

    def http_get(self, path, port=80, timeout=30):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def failure_lines(self, process=None):
        process = process or self.kiosk
        return [l for l in process.err.all()
                if " corvent: error: " in l or " corvent: Application Error: " in l]

    # --- clean-up ---

    def close(self, failed):
        for process in reversed(self.processes):
            process.stop()
        for notifications in self.notifications:
            notifications.close()
        if failed:
            print(f"--- kept for inspection: {self.folder}")
            for process in self.processes:
                for stream, lines in (("stdout", process.out), ("stderr", process.err)):
                    text = lines.all()
                    if text:
                        print(f"--- {process.name} {stream} (last 40 lines)")
                        print("\n".join(text[-40:]))
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


# --- scenarios ---


def start_normally(world):
    world.start_screen()
    world.start_page_server()
    world.start_simulator()
    world.start_kiosk()


def wait_for_page(world):
    """The check-in page is on the screen, its button above the panel; returns the button's
    centre."""
    box = wait_until(lambda: world.find_colour(PAGE_BUTTON_COLOUR),
                     "the check-in page's button on the screen")
    left, top, right, bottom = box
    check(bottom < SCREEN_HEIGHT - PANEL_HEIGHT,
          f"the page's button {box} reaches into the bottom panel")
    return (left + right) // 2, (top + bottom) // 2


def scenario_startup(world):
    start_normally(world)
    world.wait_for_frames(6, "the start-up frame and five polls")
    frames = world.frames().all()
    texts = [text for _, text in frames]
    check(texts[0] == "01 40", f"the first frame is {texts[0]!r}, not the start-up frame 01 40")
    check(texts[1:6] == ["01 37"] * 5, f"the frames after the start-up frame are {texts[1:6]}")
    times = [when for when, _ in frames[1:6]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    mean = sum(gaps) / len(gaps)
    check(min(gaps) > 0.5 and 0.8 < mean < 1.6,
          f"the polls are not once a second: gaps {[round(g, 3) for g in gaps]}")

    wait_until(lambda: world.home_requests() >= 1, "the first home request")
    seen = len(world.frames().texts())
    world.wait_for_polls_after(seen, 3, "three more polls after the home request")
    check(world.home_requests() == 1,
          f"the reservation server saw {world.home_requests()} home requests, not one")
    check(wait_until(lambda: world.full_screen_window("Corvent"), "the kiosk's window"),
          "the kiosk's window does not cover the screen")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")


def scenario_guest_room_card(world):
    start_normally(world)
    wait_until(lambda: world.home_requests() >= 1, "the first home request")
    x, y = wait_for_page(world)

    world.click(x, y)
    wait_until(lambda: "01 42" in world.frames().texts(), "the room-card frame 01 42", 30)
    after = world.frames().texts().index("01 42")
    # The simulator answers 06 before it reads on; two more polls show the kiosk kept going.
    world.wait_for_polls_after(after, 2, "polls after the room-card frame")
    texts = world.frames().texts()
    check(texts.count("01 42") == 1, f"one press gave {texts.count('01 42')} room-card frames")
    check(not [l for l in world.simulator.err.all() if "not sent whole" in l],
          "the simulator could not send its answer")
    # The answer is waiting nowhere on the line: the kiosk has taken it.
    with open(world.args.device, "rb", buffering=0) as line:
        waiting = lambda: int.from_bytes(fcntl.ioctl(line.fileno(), termios.FIONREAD, b"\0" * 4),
                                         sys.byteorder)
        wait_until(lambda: waiting() == 0, "the kiosk to take the answer bytes", 30)

    check(world.kiosk.running(), "the kiosk ended after the room card was issued")
    status, body = world.http_get("/CleanScreen.html")
    check(status == 200 and len(body) == 827,
          f"/CleanScreen.html gave {status} with {len(body)} bytes after the room card")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")


def scenario_home_button(world):
    start_normally(world)
    wait_until(lambda: world.home_requests() >= 1, "the first home request")
    wait_for_page(world)
    window = wait_until(lambda: world.full_screen_window("Corvent"), "the kiosk's window")
    left, top, width, height = world.geometry(window)
    panel_top = top + height - PANEL_HEIGHT
    world.click(left + HOME_BUTTON_IN_PANEL[0], panel_top + HOME_BUTTON_IN_PANEL[1])
    wait_until(lambda: world.home_requests() >= 2, "the home request after HOME", 30)
    seen = len(world.frames().texts())
    world.wait_for_polls_after(seen, 2, "polls after the second home request")
    check(world.home_requests() == 2,
          f"one HOME press gave {world.home_requests() - 1} home requests")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")


# Settings kept as loaded: comments, blank lines and lines before the first section go; each
# section is followed by one empty line, every line ends with CR LF, entries stay as they are.
SEEDED_SETTINGS = (b"; written by hand\r\n\r\norphan=1\n[Kiosk]\nScreen=1\r\n\n"
                   b"[Kiosk]\n Mode = full \r\n;gone\n")
SEEDED_SETTINGS_WRITTEN = b"[Kiosk]\r\nScreen=1\r\n\r\n[Kiosk]\r\n Mode = full \r\n\r\n"


def scenario_shutdown(world):
    world.start_screen()
    world.start_page_server()
    world.start_simulator()
    cases = [
        ("SIGTERM", signal.SIGTERM, None, b""),
        ("SIGINT", signal.SIGINT, SEEDED_SETTINGS, SEEDED_SETTINGS_WRITTEN),
    ]
    for name, signum, settings, written in cases:
        requests_before = world.home_requests()
        kiosk = world.start_kiosk(f"kiosk-{name}", settings)
        wait_until(lambda: world.home_requests() > requests_before,
                   f"the home request of the kiosk that gets {name}")
        kiosk.popen.send_signal(signum)
        code = kiosk.wait_exit(f"the kiosk to end after {name}")
        check(code == 0, f"after {name} the exit code is {code}, not 0")
        path = os.path.join(world.kiosk_folder, "Corvent.ini")
        check(os.path.isfile(path), f"after {name} there is no Corvent.ini beside the program")
        with open(path, "rb") as f:
            content = f.read()
        check(content == written, f"after {name} Corvent.ini holds {content!r}, not {written!r}")
        check(os.listdir(world.kiosk_cwd) == [],
              f"after {name} the working folder holds {os.listdir(world.kiosk_cwd)}")
        check(world.failure_lines(kiosk) == [],
              f"failures reported around {name}: {world.failure_lines(kiosk)}")


def scenario_port_taken(world):
    world.start_screen()
    world.start_page_server()
    world.start_simulator()
    holder = world._start("holder", [sys.executable, "-c", (
        "import socket, time\n"
        "s = socket.socket()\n"
        "s.bind(('0.0.0.0', 80))\n"
        "s.listen()\n"
        "print('holding', flush=True)\n"
        "time.sleep(3600)\n")])
    wait_until(lambda: "holding" in holder.out.all(), "another program to hold port 80")

    kiosk = world.start_kiosk()
    box = wait_until(lambda: world.visible_windows("Application Error"),
                     "the Application Error report")[0]
    reports = world.failure_lines()
    check(len(reports) == 1 and reports[0].endswith(
        "Could not bind socket. Address and port are already in use."),
          f"the report on standard error is {reports}")
    check(" corvent: Application Error: Exception " in reports[0] and
          " in module corvent at " in reports[0], f"the report reads {reports[0]!r}")
    check(world.visible_windows("Corvent") == [], "the kiosk's window shows behind the report")

    world.press_return_in(box)
    code = kiosk.wait_exit("the kiosk to end after the report is closed", 30)
    check(code == 1, f"the exit code is {code}, not 1")
    check(world.frames().texts() == [], f"frames went out: {world.frames().texts()}")
    check(world.home_requests() == 0, "the browser went home although start-up failed")


def scenario_no_device(world):
    if os.path.lexists(world.args.device):
        os.unlink(world.args.device)
    world.start_screen()
    world.start_page_server()
    kiosk = world.start_kiosk()
    expected = " corvent: error: ie_BadId - Specified comport doesn't exist."
    wait_until(lambda: world.failure_lines(), "the error report on standard error")
    check([l[19:] for l in world.failure_lines()] == [expected],
          f"the reports are {world.failure_lines()}")
    box = wait_until(lambda: world.visible_windows("Corvent"), "the error box")[0]
    check(world.geometry(box)[2:] != (SCREEN_WIDTH, SCREEN_HEIGHT),
          "the kiosk's window shows while the error box holds up start-up")
    # The box holds up start-up: the HTTP server is not listening yet, the browser not home.
    try:
        world.http_get("/index.html")
        check(False, "the HTTP server answered while the error box was open")
    except ConnectionRefusedError:
        pass
    check(world.home_requests() == 0, "the browser went home while the error box was open")

    world.press_return_in(box)
    wait_until(lambda: world.home_requests() >= 1, "the home request after the box closed")
    wait_until(lambda: world.full_screen_window("Corvent"), "the kiosk's window")
    status, body = world.http_get("/index.html")
    check(status == 200 and body.startswith(b"this is my test string...."),
          f"/index.html gave {status} {body[:40]!r}")
    status, body = world.http_get("/ROOMCARD")
    check(status == 200 and body == b"", f"/ROOMCARD gave {status} {body[:40]!r}")
    check(kiosk.running(), "the kiosk ended")
    check(len(world.failure_lines()) == 1, f"further failures: {world.failure_lines()[1:]}")


# A user and group that exist nowhere else, standing in for the unit's system user.
KIOSK_USER = 64123


def process_tree(pid):
    """The pids of a process's descendants, children first."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop(0)
        try:
            for task in os.listdir(f"/proc/{parent}/task"):
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children = [int(c) for c in f.read().split()]
                found += children
                queue += children
        except OSError:
            pass  # it ended meanwhile
    return found


def program_of(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def environment_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return [v.decode(errors="replace") for v in f.read().split(b"\0") if v]
    except OSError:
        return []


# The service manager's variables, which no child of the kiosk may inherit.
MANAGER_VARIABLES = ("NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID=", "LISTEN_FDS=",
                     "LISTEN_PID=", "LISTEN_FDNAMES=")


def scenario_deployed(world):
    """As the systemd units run it: port 80 bound by the service manager's socket, handed to an
    unprivileged kiosk (in the serial devices' group, no capability) through a launcher in
    between, as cage is; the program in a folder where the user may write the settings file but
    not replace the program. A request sent before the kiosk started waits in the socket's
    queue and is answered; the socket goes on listening after the kiosk ends."""
    dialout = grp.getgrnam("dialout").gr_gid
    world.start_screen()
    world.start_page_server()
    world.start_simulator()
    # The simulator's line, owned like a serial port: root and dialout, for them alone.
    line = os.path.realpath(world.args.device)
    os.chown(line, 0, dialout)
    os.chmod(line, 0o660)
    folder = world.install_kiosk("kiosk")
    program = os.path.join(folder, "corvent")
    os.chown(folder, 0, KIOSK_USER)
    os.chmod(folder, 0o1775)
    with open(program, "rb") as f:
        program_bytes = f.read()

    as_kiosk_user = ["setpriv", f"--reuid={KIOSK_USER}", f"--regid={KIOSK_USER}"]
    # The user writes its own files there, but cannot put one in the program's place.
    probe = os.path.join(folder, ".probe")
    made = subprocess.run([*as_kiosk_user, "--clear-groups", "touch", probe],
                          capture_output=True)
    check(made.returncode == 0, "the kiosk's user cannot write in the program's folder")
    moved = subprocess.run([*as_kiosk_user, "--clear-groups", "mv", "-f", probe, program],
                           capture_output=True)
    check(moved.returncode != 0, "the kiosk's user could replace the program")
    os.unlink(probe)

    # The activator listens, and on the first connection becomes the launcher (its LISTEN_PID),
    # which starts the kiosk as its child and then stays, holding the socket, as systemd does.
    # A watchdog meant for another process: the kiosk says so once and does not ping it.
    manager = {"NOTIFY_SOCKET": os.path.join(world.folder, "no-manager"),
               "WATCHDOG_USEC": "30000000", "WATCHDOG_PID": "1"}
    # The activator hands on only the variables it is told to.
    passed = [f"--setenv={name}" for name in ("PATH", "DISPLAY", "HOME", "XDG_RUNTIME_DIR",
                                              "NO_AT_BRIDGE", *manager)]
    launcher = '"$@"; echo "kiosk ended: $?"; exec sleep 3600'
    wrapper = ["systemd-socket-activate", "--listen=0.0.0.0:80", *passed, "--", "sh", "-c",
               launcher, "launcher", *as_kiosk_user, f"--groups={dialout}", "--"]
    activated = world.start_kiosk(wrapper=wrapper, owner=(KIOSK_USER, KIOSK_USER),
                                  extra_env=manager)
    wait_until(lambda: any("Listening on 0.0.0.0:80" in l for l in activated.err.all()),
               "the activator to listen on port 80")
    status, body = world.http_get("/index.html", timeout=WAIT)
    check(status == 200 and body.startswith(b"this is my test string...."),
          f"/index.html, asked before the kiosk started, gave {status} {body[:40]!r}")
    kiosk_pid = wait_until(lambda: next((p for p in process_tree(activated.popen.pid)
                                         if program_of(p) == "corvent"), None), "the kiosk")
    world.wait_for_frames(2, "the start-up frame and a poll")
    check(world.frames().texts()[:2] == ["01 40", "01 37"],
          f"the first frames are {world.frames().texts()[:2]}")
    wait_until(lambda: world.home_requests() >= 1, "the first home request")
    with open(f"/proc/{kiosk_pid}/status") as f:
        status_lines = f.read().splitlines()
    uid_line = next(l for l in status_lines if l.startswith("Uid:"))
    check(uid_line.split()[1:] == [str(KIOSK_USER)] * 4, f"the kiosk runs as {uid_line!r}")
    capabilities = next(l for l in status_lines if l.startswith("CapEff:"))
    check(int(capabilities.split()[1], 16) == 0, f"the kiosk holds {capabilities!r}")

    # The browser engine's processes inherit none of the manager's variables.
    def tree_with_web_process():
        tree = process_tree(kiosk_pid)
        return tree if "WebKitWebProcess" in map(program_of, tree) else None

    children = wait_until(tree_with_web_process, "the browser engine's web process")
    leaked = {pid: [v for v in environment_of(pid) if v.startswith(MANAGER_VARIABLES)]
              for pid in children}
    leaked = {pid: values for pid, values in leaked.items() if values}
    check(not leaked, f"children of the kiosk inherited {leaked}")
    warnings = [l for l in activated.err.all() if " corvent: warning: WATCHDOG_PID 1 " in l]
    check(len(warnings) == 1, f"the foreign WATCHDOG_PID gave {warnings}")

    os.kill(kiosk_pid, signal.SIGTERM)
    wait_until(lambda: "kiosk ended: 0" in activated.out.all(), "the kiosk to end with 0")
    # The socket is the launcher's, as it is systemd's: still listening for the next kiosk.
    socket.create_connection(("127.0.0.1", 80), timeout=5).close()
    settings = os.path.join(folder, "Corvent.ini")
    check(os.path.isfile(settings), "there is no Corvent.ini beside the program")
    check(os.stat(settings).st_uid == KIOSK_USER, "Corvent.ini is not the kiosk user's")
    with open(program, "rb") as f:
        check(f.read() == program_bytes, "the program changed")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")


# A second host on a link of the scenario's own: the kiosk's namespace holds KIOSK_ADDRESS, a
# peer namespace STRANGER_ADDRESS.
KIOSK_ADDRESS, STRANGER_ADDRESS = "198.51.100.1", "198.51.100.20"
ASK_FOR_ROOM_CARD = r"""
import socket, sys
source, target = sys.argv[1], sys.argv[2]
s = socket.socket()
s.settimeout(30)
s.bind((source, 0))
s.connect((target, 80))
answer = b""
try:
    s.sendall(b"GET /ROOMCARD HTTP/1.1\r\nHost: kiosk\r\n\r\n")
    while True:
        data = s.recv(4096)
        if not data:
            break
        answer += data
except (ConnectionResetError, BrokenPipeError):
    pass  # closed unread
print(repr(answer))
"""


def start_peer_host(world):
    """A network namespace with the stranger's address, linked to the scenario's; returns a
    function that asks the kiosk for a room card from an address and gives back the answer."""
    holder = world._start("peer-host", ["unshare", "--net", "sleep", "3600"])
    mine = os.readlink("/proc/self/ns/net")
    wait_until(lambda: os.readlink(f"/proc/{holder.popen.pid}/ns/net") != mine,
               "the peer's network namespace")
    peer = str(holder.popen.pid)
    in_peer = ["nsenter", "-t", peer, "-n"]
    for argv in (["ip", "link", "add", "kiosk0", "type", "veth", "peer", "name", "peer0",
                  "netns", peer],
                 ["ip", "address", "add", f"{KIOSK_ADDRESS}/24", "dev", "kiosk0"],
                 ["ip", "link", "set", "kiosk0", "up"],
                 [*in_peer, "ip", "link", "set", "lo", "up"],
                 [*in_peer, "ip", "address", "add", f"{STRANGER_ADDRESS}/24", "dev", "peer0"],
                 [*in_peer, "ip", "link", "set", "peer0", "up"]):
        subprocess.run(argv, check=True, capture_output=True, timeout=60)

    def ask(source):
        prefix = in_peer if source == STRANGER_ADDRESS else []
        result = subprocess.run([*prefix, sys.executable, "-c", ASK_FOR_ROOM_CARD, source,
                                 KIOSK_ADDRESS], capture_output=True, text=True, timeout=60)
        check(result.returncode == 0, f"asking from {source} failed: {result.stderr}")
        return ast.literal_eval(result.stdout)

    return ask


def scenario_peers(world):
    """Only this machine may ask for a room card, unless --allow-from names another peer: a
    stranger's connection is closed unanswered, with no frame and one journal line."""
    world.start_screen()
    world.start_page_server()
    world.start_simulator()
    ask = start_peer_host(world)
    kiosk = world.start_kiosk("kiosk-default")
    wait_until(lambda: world.home_requests() >= 1, "the first home request")
    wait_until(lambda: world.full_screen_window("Corvent"), "the kiosk's window")

    status, body = world.http_get("/ROOMCARD")
    check(status == 200 and body == b"", f"/ROOMCARD from loopback gave {status} {body[:40]!r}")
    wait_until(lambda: "01 42" in world.frames().texts(), "the room-card frame 01 42", 30)
    answer = ask(KIOSK_ADDRESS)  # this machine by its own address on the link
    check(answer.startswith(b"HTTP/1.1 200 OK\r\n"), f"this machine's address got {answer!r}")
    wait_until(lambda: world.frames().texts().count("01 42") == 2, "the second room card", 30)

    refusals = lambda: [l for l in kiosk.err.all()
                        if f"HTTP connection from {STRANGER_ADDRESS} refused" in l]
    for _ in range(2):
        answer = ask(STRANGER_ADDRESS)
        check(answer == b"", f"the stranger got an answer: {answer!r}")
    wait_until(refusals, "the journal line about the stranger", 10)
    seen = len(world.frames().texts())
    world.wait_for_polls_after(seen, 3, "polls after the stranger's requests")
    check(world.frames().texts().count("01 42") == 2,
          f"the stranger's requests gave frames: {world.frames().texts()[seen:]}")
    check(len(refusals()) == 1, f"the journal says {refusals()}")
    check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d corvent: HTTP connection from "
                       + re.escape(STRANGER_ADDRESS) + " refused: .*", refusals()[0]),
          f"the journal line reads {refusals()[0]!r}")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")
    kiosk.popen.send_signal(signal.SIGTERM)
    check(kiosk.wait_exit("the kiosk to end after SIGTERM") == 0, "the exit code is not 0")

    kiosk = world.start_kiosk("kiosk-allowing", options=["--allow-from", f"{STRANGER_ADDRESS}/32"])
    wait_until(lambda: world.home_requests() >= 2, "the second kiosk's home request")
    answer = ask(STRANGER_ADDRESS)
    check(answer.startswith(b"HTTP/1.1 200 OK\r\n"), f"the allowed peer got {answer!r}")
    wait_until(lambda: world.frames().texts().count("01 42") == 3,
               "the allowed peer's room card", 30)
    check(not refusals(), "the allowed peer was refused")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")


class Notifications:
    """Plays systemd's notification socket: every datagram the kiosk sends, with the time it
    came. `on_ready` runs on the reading thread as soon as READY=1 arrives."""

    def __init__(self, path, on_ready=None):
        self.path = path
        self._messages = []
        self._lock = threading.Lock()
        self._on_ready = on_ready
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._socket.bind(path)
        self._socket.settimeout(0.2)
        self._open = True
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while self._open:
            try:
                data = self._socket.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode("utf-8", "replace")
            with self._lock:
                self._messages.append((time.monotonic(), text))
            if "READY=1" in text.split("\n") and self._on_ready:
                self._on_ready()

    def close(self):
        self._open = False
        self._thread.join(2)
        self._socket.close()

    def all(self):
        with self._lock:
            return list(self._messages)

    def times_of(self, line, since=0.0):
        return [when for when, text in self.all() if when >= since and line in text.split("\n")]

    def statuses(self):
        """Each STATUS= line with its time, in order."""
        found = []
        for when, text in self.all():
            for line in text.split("\n"):
                if line.startswith("STATUS="):
                    found.append((when, line[len("STATUS="):]))
        return found

    def last_status(self):
        statuses = self.statuses()
        return statuses[-1][1] if statuses else None


WATCHDOG_USEC = 2000000  # a ping is due at least once a second


def start_supervised_kiosk(world, name):
    """Starts the kiosk as systemd would with a watchdog; returns its notifications and what
    was true at the moment READY=1 came (the kiosk is stopped while that is looked at)."""
    at_ready = {}

    def on_ready():
        pid = world.kiosk.popen.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            at_ready["window"] = bool(world.visible_windows("Corvent"))
            try:
                socket.create_connection(("127.0.0.1", 80), timeout=5).close()
                at_ready["listening"] = True
            except OSError:
                at_ready["listening"] = False
        finally:
            os.kill(pid, signal.SIGCONT)

    notifications = Notifications(os.path.join(world.folder, f"{name}-notify"), on_ready)
    world.notifications.append(notifications)
    world.start_kiosk(name, extra_env={"NOTIFY_SOCKET": notifications.path,
                                       "WATCHDOG_USEC": str(WATCHDOG_USEC)})
    return notifications, at_ready


def check_ready(notifications, at_ready):
    wait_until(lambda: notifications.times_of("READY=1"), "READY=1")
    wait_until(lambda: len(at_ready) == 2, "the look at the kiosk when it said it was ready")
    check(at_ready["window"], "READY=1 came before the window was shown")
    check(at_ready["listening"], "READY=1 came before port 80 listened")
    check(len(notifications.times_of("READY=1")) == 1, "READY=1 came more than once")


def check_pings(notifications, span, what):
    """Watchdog pings for `span` seconds from now, about once a second."""
    start = time.monotonic()
    time.sleep(span)
    pings = notifications.times_of("WATCHDOG=1", since=start)
    gaps = [b - a for a, b in zip([start, *pings], pings)] + [time.monotonic() - pings[-1]
                                                              if pings else span]
    # Half of the 2 s interval, plus what a loaded machine may add to a timer's period.
    check(max(gaps) < 1.3 and len(pings) >= span - 1,
          f"{what}: {len(pings)} pings in {span} s, longest gap {max(gaps):.2f} s")


def scenario_supervised(world):
    world.start_screen()
    world.start_page_server()
    world.start_simulator(answers=("37=06", "42=06"))
    notifications, at_ready = start_supervised_kiosk(world, "kiosk")
    check_ready(notifications, at_ready)
    wait_until(lambda: notifications.last_status() == (
        "Dispenser answering; 0 room cards sent; home page loaded; no error box open"),
               "the status to say the dispenser answers")
    check_pings(notifications, 10, "while the kiosk runs")

    status, _ = world.http_get("/ROOMCARD")
    check(status == 200, f"/ROOMCARD gave {status}")
    wait_until(lambda: "; 1 room card sent;" in (notifications.last_status() or ""),
               "the status to count the room card", 10)

    # The dispenser goes quiet: within a few seconds the status says since when.
    world.simulator.popen.send_signal(signal.SIGSTOP)
    quiet = time.monotonic()
    wait_until(lambda: (notifications.last_status() or "").startswith("Dispenser silent since "),
               "the status to say the dispenser is silent", 10)
    check(time.monotonic() - quiet < 6, "the status took too long to see the silence")
    world.simulator.popen.send_signal(signal.SIGCONT)
    wait_until(lambda: (notifications.last_status() or "").startswith("Dispenser answering"),
               "the status to say the dispenser answers again", 10)

    statuses = notifications.statuses()
    repeats = [b for a, b in zip(statuses, statuses[1:]) if a[1] == b[1]]
    check(not repeats, f"an unchanged status was sent again: {repeats}")
    gaps = [b[0] - a[0] for a, b in zip(statuses, statuses[1:])]
    check(min(gaps) > 0.8, f"status lines came closer than a second apart: {gaps}")

    # A kiosk whose main loop stands still pings no more.
    world.kiosk.popen.send_signal(signal.SIGSTOP)
    time.sleep(0.3)
    stopped = time.monotonic()
    time.sleep(3)
    late = notifications.times_of("WATCHDOG=1", since=stopped)
    world.kiosk.popen.send_signal(signal.SIGCONT)
    check(not late, f"{len(late)} pings came from a stopped kiosk")
    resumed = time.monotonic()
    wait_until(lambda: notifications.times_of("WATCHDOG=1", since=resumed),
               "pings after the kiosk went on", 5)

    world.kiosk.popen.send_signal(signal.SIGTERM)
    code = world.kiosk.wait_exit("the kiosk to end after SIGTERM")
    check(code == 0, f"the exit code is {code}, not 0")
    check(notifications.times_of("STOPPING=1"), "no STOPPING=1 at shutdown")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")


def scenario_supervised_box(world):
    """The serial port's error box waits for the technician: the kiosk says it is ready with the
    box in its status line, so that no start time-out ends it, and pings the watchdog through
    the box's own loop; once the box is closed, the status line follows the window."""
    if os.path.lexists(world.args.device):
        os.unlink(world.args.device)
    world.start_screen()
    world.start_page_server()
    notifications, _ = start_supervised_kiosk(world, "kiosk")
    box = wait_until(lambda: world.visible_windows("Corvent"), "the error box")[0]
    check(world.failure_lines(), "no error reported")
    check_pings(notifications, 10, "while the error box is open")
    check(len(notifications.times_of("READY=1")) == 1, "no READY=1 while the box was open")
    status = notifications.last_status() or ""
    check(status.startswith("Start-up error box open, waiting for OK: ie_BadId - "),
          f"the status reads {status!r} while the box is open")

    world.press_return_in(box)
    # The home page is loading once the window is shown; the status says so until it has
    # arrived.
    wait_until(lambda: notifications.last_status() ==
               "Dispenser has not answered; 0 room cards sent; home page loaded; no error box open",
               "the window's status line")
    check(len(notifications.times_of("READY=1")) == 1, "READY=1 came more than once")
    check_pings(notifications, 3, "after the box was closed")


# A site's own values, given as options to the program built with other ones.
SITE_PAGE_PORT = 9931
SITE_HTTP_PORT = 8080


def scenario_site_options(world):
    """The options take the place of the compiled values: the home page of another server, the
    dispenser on another line, the HTTP server on another port."""
    if os.path.lexists(world.args.device):  # the compiled-in line must not be what answers
        os.unlink(world.args.device)
    link = os.path.join(world.folder, "site", "ttyDispenser")
    home = f"http://127.0.0.1:{SITE_PAGE_PORT}{HOME_PATH}"
    world.start_screen()
    world.start_page_server(SITE_PAGE_PORT)
    world.start_simulator(link=link)
    kiosk = world.start_kiosk(options=["--home-url", home, "--serial-device", link,
                                       "--http-port", str(SITE_HTTP_PORT)])
    world.wait_for_frames(3, "the start-up frame and polls on the site's line")
    check(world.frames().texts()[:3] == ["01 40", "01 37", "01 37"],
          f"the first frames are {world.frames().texts()[:3]}")
    wait_until(lambda: world.home_requests() >= 1, "the home request at the site's server")
    wait_until(lambda: world.full_screen_window("Corvent"), "the kiosk's window")

    status, body = world.http_get("/ROOMCARD", SITE_HTTP_PORT)
    check(status == 200 and body == b"", f"/ROOMCARD gave {status} {body[:40]!r}")
    wait_until(lambda: "01 42" in world.frames().texts(), "the room-card frame 01 42", 30)
    try:
        world.http_get("/index.html")
        check(False, "port 80 answered although the server was moved")
    except ConnectionRefusedError:
        pass
    check(kiosk.running(), "the kiosk ended")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")

    kiosk.popen.send_signal(signal.SIGTERM)
    check(kiosk.wait_exit("the kiosk to end after SIGTERM") == 0, "the exit code is not 0")


# Each refused command line, and the one line that says why.
REFUSED = [
    (["--bogus"], '"--bogus": unknown option'),
    (["--http-port", "0"], '--http-port "0": not a port number from 1 to 65535'),
    (["--http-port", "99999"], '--http-port "99999": not a port number from 1 to 65535'),
    (["--http-port=8o"], '--http-port "8o": not a port number from 1 to 65535'),
    (["--home-url", ""], '--home-url "": empty; the kiosk needs an http or https address'),
    (["--home-url", f"ftp://127.0.0.1:{PAGE_SERVER_PORT}{HOME_PATH}"],
     f'--home-url "ftp://127.0.0.1:{PAGE_SERVER_PORT}{HOME_PATH}": not an http or https address'),
    (["--serial-device", "ttyS2"],
     '--serial-device "ttyS2": not an absolute path (such as /dev/ttyS2)'),
    (["--device-address", ""], '--device-address "": empty'),
    # A good value before the bad one is not applied either.
    (["--http-port", "8080", "--serial-device", "dev/ttyS2"],
     '--serial-device "dev/ttyS2": not an absolute path (such as /dev/ttyS2)'),
]


def scenario_command_line(world):
    """A refused command line ends the program with 2 and one line on standard error, before it
    opens a window, the device or a port, or touches Corvent.ini. --help and --version need no
    display."""
    if not shutil.which("strace"):
        raise Failed("strace is missing; run scripts/setup.sh")
    world.start_screen()
    world.start_page_server()
    world.start_simulator()
    folder = world.install_kiosk("kiosk", SEEDED_SETTINGS)
    program = os.path.join(folder, "corvent")
    settings = os.path.join(folder, "Corvent.ini")
    before = os.stat(settings)
    line = os.path.realpath(world.args.device)
    env = world.kiosk_environment("kiosk")

    for options, message in REFUSED:
        trace = os.path.join(world.folder, "trace")
        # Every system call that could open a window, a port, the line or the settings file.
        result = subprocess.run(
            ["strace", "-f", "-qq", "-o", trace, "-e", "trace=%network,%file", program,
             *options], env=env, cwd=world.folder, capture_output=True, timeout=60)
        case = " ".join(options)
        check(result.returncode == 2, f"{case}: the exit code is {result.returncode}, not 2")
        check(result.stderr.decode() == f"corvent: {message}\n",
              f"{case}: standard error holds {result.stderr!r}")
        check(result.stdout == b"", f"{case}: standard output holds {result.stdout!r}")
        with open(trace) as f:
            calls = f.read()
        for what, pattern in (("a socket", "socket("), ("the X server", X_SOCKET_FOLDER),
                              ("the settings file", settings), ("the serial line", line),
                              ("the serial line", world.args.device)):
            check(pattern not in calls, f"{case}: the program reached {what}:\n" + "\n".join(
                l for l in calls.splitlines() if pattern in l))
        with open(settings, "rb") as f:
            check(f.read() == SEEDED_SETTINGS, f"{case}: Corvent.ini changed")
        after = os.stat(settings)
        check((after.st_mtime_ns, after.st_ino) == (before.st_mtime_ns, before.st_ino),
              f"{case}: Corvent.ini was written")
    check(world.frames().texts() == [], f"frames went out: {world.frames().texts()}")
    check(world.home_requests() == 0, "the browser went home")
    check(world.visible_windows("Corvent") == [], "a window of the kiosk is shown")

    no_display = {k: v for k, v in env.items() if k != "DISPLAY"}
    shown = {}
    for option in ("--version", "--help"):
        result = subprocess.run([program, option], env=no_display, capture_output=True,
                                timeout=60)
        check(result.returncode == 0 and result.stderr == b"",
              f"{option} without a display: exit code {result.returncode}, {result.stderr!r}")
        shown[option] = result.stdout.decode()
    check(re.fullmatch(r"corvent \d+\.\d+\.\d+\n", shown["--version"]),
          f"--version printed {shown['--version']!r}")
    help_text = shown["--help"]
    for default in ("--home-url=URL", f"(default: http://127.0.0.1:{PAGE_SERVER_PORT}{HOME_PATH})",
                    "--serial-device=PATH", f"(default: {world.args.device})",
                    "--device-address=ADDRESS", "--http-port=N", "(default: 80)"):
        check(default in help_text, f"--help does not show {default!r}:\n{help_text}")


NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
NODE_EXPORTER_PORT = 9100
SAMPLE = re.compile(r'^([A-Za-z_:][A-Za-z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"')


def scrape(port=NODE_EXPORTER_PORT):
    """node exporter's samples: {(name, ((label, value), ...)): value}."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", "/metrics")
        response = connection.getresponse()
        check(response.status == 200, f"node exporter answered {response.status}")
        text = response.read().decode()
    finally:
        connection.close()
    samples = {}
    for line in text.splitlines():
        match = SAMPLE.match(line)
        if match and not line.startswith("#"):
            labels = tuple(sorted(LABEL.findall(match.group(2) or "")))
            samples[(match.group(1), labels)] = float(match.group(3))
    return samples


def scenario_metrics(world):
    """The kiosk's metrics file as the fleet's Prometheus sees it, through node exporter's
    textfile collector: three room cards, then a dispenser that goes quiet on an open line."""
    check(os.access(NODE_EXPORTER, os.X_OK), f"{NODE_EXPORTER} is missing (scripts/setup.sh)")
    world.start_screen()
    world.start_page_server()
    world.start_simulator(answers=("40=06", "37=06", "42=06"))
    folder = os.path.join(world.folder, "textfiles")
    os.makedirs(folder)
    metrics_file = os.path.join(folder, "corvent.prom")
    world.start_kiosk(options=("--metrics-file", metrics_file))
    world._start("node-exporter", [
        NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{NODE_EXPORTER_PORT}",
        "--collector.disable-defaults", "--collector.textfile",
        f"--collector.textfile.directory={folder}"])

    def sample(samples, name, **labels):
        return samples.get((name, tuple(sorted(labels.items()))))

    def scraped():
        try:
            return scrape()
        except OSError:
            return None  # not listening yet

    samples = wait_until(lambda: (s := scraped()) and sample(s, "corvent_build_info", version="1.0.0")
                         and s, "the kiosk's metrics at node exporter")
    check(sample(samples, "node_textfile_scrape_error") == 0, "node exporter could not read it")
    with open(metrics_file, "rb") as f:
        result = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True,
                                timeout=60)
    check((result.returncode, result.stdout + result.stderr) == (0, b""),
          f"promtool check metrics: {(result.stdout + result.stderr).decode()}")

    for _ in range(3):
        status, _ = world.http_get("/ROOMCARD")
        check(status == 200, f"/ROOMCARD gave {status}")
    wait_until(lambda: world.frames().texts().count("01 42") == 3, "three room-card frames")
    last_card = len(world.frames().texts()) - 1 - world.frames().texts()[::-1].index("01 42")
    world.wait_for_polls_after(last_card, 2, "polls after the third room card")

    polls_before = sample(scrape(), "corvent_dispenser_frames_sent_total", command="37")
    os.kill(world.simulator.popen.pid, signal.SIGSTOP)  # the line stays open, nothing answers
    stopped = time.time()
    try:
        time.sleep(35)  # the silence under test
        def silent_and_counted():
            s = scraped()
            last_byte = s and sample(s, "corvent_dispenser_last_byte_timestamp_seconds")
            return (s if last_byte and time.time() - last_byte > 30 and
                    sample(s, "corvent_dispenser_frames_sent_total", command="42") == 3 else None)
        samples = wait_until(silent_and_counted, "a scrape with the silence and the room cards", 30)
    finally:
        os.kill(world.simulator.popen.pid, signal.SIGCONT)
    last_byte = sample(samples, "corvent_dispenser_last_byte_timestamp_seconds")
    check(last_byte <= stopped, f"the last byte came at {last_byte}, after the simulator stopped")
    for name, labels, expected in (
            ("corvent_dispenser_frames_sent_total", {"command": "42"}, 3),
            ("corvent_room_card_requests_total", {}, 3),
            ("corvent_http_requests_total", {"route": "roomcard"}, 3),
            ("corvent_dispenser_frames_sent_total", {"command": "40"}, 1),
            ("corvent_dispenser_line_up", {}, 1),
            ("corvent_dispenser_frames_dropped_total", {}, 0),
            ("corvent_error_boxes_open", {}, 0)):
        got = sample(samples, name, **labels)
        check(got == expected, f"{name}{labels} is {got}, not {expected}")
    # The file may be 10 s old: the polls of at least 25 of the 35 s show in it.
    polls = sample(samples, "corvent_dispenser_frames_sent_total", command="37")
    check(polls - polls_before >= 20,
          f"{polls - polls_before} polls while the dispenser was silent, not one a second")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")
    check(not [l for l in world.kiosk.err.all() if " metrics: " in l],
          f"the metrics file could not be written: {world.kiosk.err.all()}")


# --- the browser's origins ---

HOME_ORIGIN = f"http://127.0.0.1:{PAGE_SERVER_PORT}"
LISTED_ORIGIN = "http://127.0.0.3:9923"  # a second host of the application, in --allow-pages
FOREIGN_ORIGIN = "http://127.0.0.2:9924"  # a map, a terms page, a payment form

# The home page first tries to leave the application: a link, a server redirect, and (when the
# test clicks the page, as a guest would) a new window. Each time it says it is still there;
# then it goes to the listed host, which comes back with the frames page.
NAVIGATE_PAGE = """<!DOCTYPE html><html><body style="margin:0">
<a id="away" href="FOREIGN/page?via=link">terms</a>
<a id="window" href="FOREIGN/page?via=window" target="_blank"
   style="position:fixed;left:0;top:0;right:0;bottom:0;background:#00ff00"></a>
<script>
const here = n => fetch("/alive?n=" + n);
const later = (ms, f) => setTimeout(f, ms);
document.getElementById("window").addEventListener("click", () => later(1500, () => {
  here("after-window").finally(() => { location = "LISTED/page?via=listed"; });
}));
later(300, () => document.getElementById("away").click());
// The next navigation only once the server has the fetch: starting it would cancel the fetch.
later(1500, () => here("after-link").finally(() => { location = "/redirect-out"; }));
later(3000, () => here("after-redirect"));
</script></body></html>"""

# Every way a page can ask for a document without a script's help, and with one.
ATTACK_PAGE = """<!DOCTYPE html><html><body>
<img src="http://127.0.0.1/ROOMCARD?by=img" referrerpolicy="no-referrer">
<img src="http://localhost/%52oom%zzCARD?by=escapes" referrerpolicy="no-referrer">
<img src="FOREIGN/redirect-in" referrerpolicy="no-referrer">
<iframe name="hidden" style="display:none"></iframe>
<form id="post" method="POST" action="http://127.0.0.1//roomcard?by=form" target="hidden">
<input name="room" value="12"></form>
<script>
fetch("http://127.0.0.1/ROOMCARD?by=fetch", {mode: "no-cors", referrerPolicy: "no-referrer"})
  .catch(() => 0);
document.getElementById("post").submit();
navigator.sendBeacon("http://127.0.0.1/ROOMCARD?by=beacon", "x");
try { new WebSocket("ws://127.0.0.1/ROOMCARD?by=websocket"); } catch (e) {}
setTimeout(() => { fetch("/attack-done"); parent.postMessage("done", "*"); }, 2000);
</script></body></html>"""

FRAMES_PAGE = """<!DOCTYPE html><html><body>
<iframe src="FOREIGN/attack" width="600" height="300"></iframe>
<iframe src="LISTED/dispense" width="100" height="100"></iframe>
<script>
addEventListener("message", () => {
  fetch("http://127.0.0.1/ROOMCARD?by=home", {mode: "no-cors"})
    .finally(() => fetch("/own-done"));
});
</script></body></html>"""


class OriginServers:
    """The reservation application's home host, its listed second host and a foreign host,
    each on a loopback address of its own, with every request they see."""

    def __init__(self):
        import http.server
        self.requests = []
        self._lock = threading.Lock()
        servers = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.do_GET()

            def do_GET(self):
                host, port = self.server.server_address
                origin = f"http://{host}:{port}"
                with servers._lock:
                    servers.requests.append((origin, self.path))
                servers.answer(self, origin, self.path)

        self._servers = []
        for origin in (HOME_ORIGIN, LISTED_ORIGIN, FOREIGN_ORIGIN):
            host, port = origin[len("http://"):].split(":")
            server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
            server.daemon_threads = True
            server.home_visits = []
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self._servers.append(server)

    @staticmethod
    def answer(handler, origin, path):
        def send(status, body=b"", headers=()):
            handler.send_response(status)
            for name, value in headers:
                handler.send_header(name, value)
            handler.send_header("Content-Length", str(len(body)))
            handler.send_header("Cache-Control", "no-store")
            handler.end_headers()
            handler.wfile.write(body)

        page = lambda text: send(200, text.replace("FOREIGN", FOREIGN_ORIGIN)
                                 .replace("LISTED", LISTED_ORIGIN).encode(),
                                 [("Content-Type", "text/html")])
        if origin == HOME_ORIGIN and path.startswith(HOME_PATH + "?frames"):
            page(FRAMES_PAGE)
        elif origin == HOME_ORIGIN and path.startswith(HOME_PATH):
            # Once: the trips home every 100 s must not try to leave again.
            page(NAVIGATE_PAGE if len(handler.server.home_visits) == 0 else "home again")
            handler.server.home_visits.append(path)
        elif origin == HOME_ORIGIN and path == "/redirect-out":
            send(302, headers=[("Location", FOREIGN_ORIGIN + "/page?via=redirect")])
        elif origin == FOREIGN_ORIGIN and path == "/redirect-in":
            send(302, headers=[("Location", "http://127.0.0.1/ROOMCARD?by=redirect")])
        elif origin == FOREIGN_ORIGIN and path == "/attack":
            page(ATTACK_PAGE)
        elif origin == LISTED_ORIGIN and path == "/dispense":
            page('<script>fetch("http://127.0.0.1/ROOMCARD?by=listed", {mode: "no-cors"})'
                 '.finally(() => fetch("/dispense-done"))</script>')
        elif origin == LISTED_ORIGIN and path.startswith("/page"):
            page(f'<script>setTimeout(() => {{ location = "{HOME_ORIGIN}{HOME_PATH}?frames" }},'
                 ' 300)</script>listed')
        else:
            page("<html><body>a page</body></html>")

    def seen(self, origin, prefix=""):
        with self._lock:
            return [path for o, path in self.requests if o == origin and path.startswith(prefix)]

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()


def scenario_origins(world):
    """Guests stay inside the reservation application, and only its own pages can make the
    kiosk issue a room card; programs on this machine still can."""
    world.start_screen()
    servers = OriginServers()
    try:
        check_origins(world, servers)
    finally:
        servers.close()


def check_origins(world, servers):
    world.start_simulator()
    metrics_file = os.path.join(world.folder, "corvent.prom")
    world.start_kiosk(options=("--allow-pages", LISTED_ORIGIN, "--allow-dispense", LISTED_ORIGIN,
                               "--metrics-file", metrics_file))
    refusals = lambda: [l for l in world.kiosk.err.all() if " refused: guests see only " in l]

    # A link and a server redirect to another origin leave the guest where they were.
    wait_until(lambda: servers.seen(HOME_ORIGIN, "/alive?n=after-link"), "the page after its link")
    wait_until(lambda: servers.seen(HOME_ORIGIN, "/alive?n=after-redirect"),
               "the page after the redirect")
    check(servers.seen(HOME_ORIGIN, "/redirect-out"), "the page's redirect was not tried")
    # A new window, opened by a guest's tap.
    box = wait_until(lambda: world.find_colour(bytes.fromhex("00ff00")), "the page on the screen")
    world.click((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
    wait_until(lambda: servers.seen(HOME_ORIGIN, "/alive?n=after-window"),
               "the page after the new window")
    # A listed host of the application is reached; it leads back to the frames page.
    wait_until(lambda: servers.seen(LISTED_ORIGIN, "/page?via=listed"), "the listed host's page")
    check(servers.seen(FOREIGN_ORIGIN, "/page") == [],
          f"the foreign host was shown: {servers.seen(FOREIGN_ORIGIN)}")
    lines = refusals()
    check(len(lines) == 1 and lines[0].endswith(
        f"corvent: Page of {FOREIGN_ORIGIN} refused: guests see only the home address's origin "
        "and those of --allow-pages"), f"the journal's refusals: {lines}")

    # A frame of another origin loads, and none of its ways to ask for a room card reaches the
    # dispenser; the home page's own request does, once, and so does a frame of an origin the
    # site allows to dispense.
    wait_until(lambda: servers.seen(FOREIGN_ORIGIN, "/attack-done"), "the foreign frame's tries")
    wait_until(lambda: servers.seen(HOME_ORIGIN, "/own-done"), "the home page's own request")
    wait_until(lambda: servers.seen(LISTED_ORIGIN, "/dispense-done"), "the listed frame's request")
    wait_until(lambda: world.frames().texts().count("01 42") >= 2, "two room-card frames", 30)
    last_card = len(world.frames().texts()) - 1 - world.frames().texts()[::-1].index("01 42")
    world.wait_for_polls_after(last_card, 3, "polls after the room-card frames")
    texts = world.frames().texts()
    check(texts.count("01 42") == 2,
          f"{texts.count('01 42')} room-card frames, not the home page's and the listed one's")
    check(servers.seen(FOREIGN_ORIGIN, "/redirect-in"), "the foreign frame's redirect was not tried")

    # Programs on this machine other than the browser are served as before.
    for _ in range(2):
        result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                 "http://127.0.0.1/ROOMCARD"], capture_output=True, timeout=60)
        check(result.stdout == b"200", f"curl /ROOMCARD gave {result.stdout!r}")
    wait_until(lambda: world.frames().texts().count("01 42") == 4, "a frame per curl request")

    def refused_count():
        try:
            with open(metrics_file) as f:
                found = re.search(r"^corvent_browser_pages_refused_total (\d+)$", f.read(), re.M)
        except OSError:
            return None
        return found and int(found.group(1))
    wait_until(lambda: refused_count() == 3, "three refused pages in the metrics")
    check(len(refusals()) == 1, f"the journal's refusals: {refusals()}")
    check(world.failure_lines() == [], f"failures reported: {world.failure_lines()}")



def scenario_origins_no_rules(world):
    """A browser whose page rules cannot be set up shows no page, rather than one that could
    dispense; the rest of the kiosk works."""
    world.start_screen()
    world.start_page_server()
    world.start_simulator()
    world.start_kiosk(extra_env={"TMPDIR": os.path.join(world.folder, "missing")})
    wait_until(lambda: [l for l in world.kiosk.err.all()
                        if "the page rules could not be set up" in l and "no page is shown" in l],
               "the journal line")
    wait_until(lambda: [l for l in world.kiosk.err.all() if l.endswith(
        f"cannot load {HOME_ORIGIN}{HOME_PATH}: the page rules could not be set up")],
               "the home page out of service")
    world.wait_for_frames(4, "the start-up frame and three polls")
    check(world.home_requests() == 0, "the home page was asked for without the page rules")
    status, _ = world.http_get("/ROOMCARD")
    check(status == 200, f"/ROOMCARD from this machine gave {status}")
    wait_until(lambda: "01 42" in world.frames().texts(), "the room-card frame")


SCENARIOS = {
    "startup": scenario_startup,
    "guest_room_card": scenario_guest_room_card,
    "home_button": scenario_home_button,
    "shutdown": scenario_shutdown,
    "port_taken": scenario_port_taken,
    "no_device": scenario_no_device,
    "deployed": scenario_deployed,
    "peers": scenario_peers,
    "supervised": scenario_supervised,
    "supervised_box": scenario_supervised_box,
    "site_options": scenario_site_options,
    "command_line": scenario_command_line,
    "metrics": scenario_metrics,
    "origins": scenario_origins,
    "origins_no_rules": scenario_origins_no_rules,
}


def run_inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # X sockets of the same number in another namespace share their path in the file system;
    # a private folder keeps the scenario's screen from replacing another screen's socket.
    os.makedirs(X_SOCKET_FOLDER, mode=0o1777, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", X_SOCKET_FOLDER],
                   check=True)
    world = World(args, args.scenario)
    failed = True
    try:
        SCENARIOS[args.scenario](world)
        failed = False
    except Failed as e:
        print(f"FAILED {args.scenario}: {e}")
    except Exception:
        traceback.print_exc()
    finally:
        if failed and world.display:
            world.save_screenshot(os.path.join(world.folder, "screen.png"))
        world.close(failed)
    if not failed:
        print(f"PASSED {args.scenario}")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kiosk", required=True, help="the installed program")
    parser.add_argument("--simulator", required=True, help="the dispenser simulator")
    parser.add_argument("--device", required=True, help="the serial device the kiosk opens")
    parser.add_argument("--page-server", required=True, help="the demo check-in page server")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()

    if os.environ.get(INSIDE_MARK) == "1":
        return run_inside(args)
    for path in (args.kiosk, args.simulator):
        if not os.access(path, os.X_OK):
            print(f"FAILED {args.scenario}: {path} is missing; build the targets "
                  "corvent_e2e_kiosk and corvent-dispenser-sim first")
            return 1
    # Everything runs inside: port 80 and loopback are the scenario's own; /proc shows the
    # namespace's processes (the browser's sandbox looks itself up there); and when the first
    # process of the PID namespace ends, the kernel ends every other one.
    return subprocess.call(
        ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
         os.path.abspath(__file__), *sys.argv[1:]],
        env={**os.environ, INSIDE_MARK: "1"})


if __name__ == "__main__":
    sys.exit(main())
