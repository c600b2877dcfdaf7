#!/usr/bin/env python3
"""The kiosk as a hotel installs it: the appliance image booted in QEMU.

The image is built by scripts/build-appliance.sh from the kiosk's .deb (made here with cpack)
and this folder's site file and overlay: the reservation page served inside the guest on
loopback, and an agent on ttyS1 that runs the test's commands (see overlay/). The guest has no
network; in the update scenario one link, which leads only to the site's web server that this
machine plays (bundle_server.py). The host plays the card dispenser at the far end of the 16550 at ttyS2 and takes
screenshots through QEMU's monitor.

The "image" step builds the image once, with throw-away site keys made here with openssl,
and the update bundles: one of a newer version signed with the site's key, and the same
signed under another key. The scenarios boot copies of that image.

Scenarios:
  main     ready, frames, room card, status, screen, web process, watchdog, stop, reboot,
           power cut during the settings' write-back, then more at random moments of room
           cards and write-backs (--cuts in all); the root read-only, the rest in memory or on
           the data partition, which is checked at each boot
  no_port  no UART at ttyS2: the start-up box, left alone by the unit, and a hung loop caught
  hang     a newer version whose machine hangs at each boot: the hardware watchdog resets it
           and after the boot loader's tries it is back on the old slot, by itself
  update   a bundle under another key refused from a technician's stick with nothing written;
           the power cut while RAUC writes the other slot, and the machine back on its own;
           the site's web server (this machine, behind QEMU's user network restricted to it)
           offering the running version, then a newer one, fetched and installed, and after
           the restart the new version runs from the other slot, with Corvent.ini and the
           engine's state kept; then a version whose
           kiosk never gets ready, installed, boots and gives way to the slot it came from
           within the bound, by itself; the metrics tell each outcome
  power    the power cuts alone, --cuts of them (a longer run than CI's)
"""

import argparse
import base64
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "real_line"))
import guest  # noqa: E402
from guest import Failed, log  # noqa: E402
import checks  # noqa: E402  (guest put tests/support on the path)
from checks import check, hexes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SKIP = 77
BOOT_WAIT = 600.0
WAIT = 300.0
NO_SUCH_PORT = "ie_BadId - Specified comport doesn't exist"
PAGE_BUTTON_COLOUR = bytes.fromhex("007a5e")
INI = "/opt/corvent/Corvent.ini"
# Where the name beside the program leads: the file the kiosk reads and writes.
INI_FILE = f'"$(readlink -f {INI})"'
UPDATE_VERSION = "99.0-update"
NEVER_READY_VERSION = "99.1-never-ready"
# The test's bound for the kiosk to get ready on a new slot: past an emulated boot's minutes.
GOOD_WITHIN = 300
# Boots of a new slot that never gets the kiosk up before the loader gives it up.
BOOT_TRIES = 3
NEVER_READY_DROP_IN = """\
# A version whose kiosk never gets ready.
[Service]
ExecStart=
ExecStart=/bin/sleep infinity
"""
STICK_LABEL = "CORVENTSTICK"
DATA_FSCK_UNIT = "systemd-fsck@dev-disk-by\\x2dpartlabel-corvent\\x2ddata.service"
# The hotel's web server as the guest sees it: the test site file's CORVENT_UPDATE_URL. It
# exists only inside the private network QEMU's user mode makes for this guest (restrict=on):
# a connection to it starts bundle_server.py on this machine, and nothing else is reached.
WEB_ADDRESS = "10.0.2.100"
BUNDLE_NAME = "corvent.raucb"
PANEL_HEIGHT, LOG_WIDTH = 59, 621
# Debian's UEFI firmware for QEMU (package ovmf); each machine keeps its own copy of the
# variables, as a board keeps its NVRAM.
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"


def wait_until(condition, what, timeout=WAIT, every=1.0):
    return checks.wait_until(condition, what, timeout, every)


# ---------------------------------------------------------------------------------------------
# The image.

def build_deb(args, folder):
    out = os.path.join(folder, "deb")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    result = subprocess.run(["cpack", "--config", os.path.join(args.kiosk_build,
                                                               "CPackConfig.cmake"),
                             "-B", out], capture_output=True, text=True, timeout=600)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    check(result.returncode == 0 and debs, f"cpack failed:\n{result.stdout}\n{result.stderr}")
    return os.path.join(out, debs[0])


def make_key(folder, name):
    """A throw-away key and its self-signed certificate, as a site makes them."""
    key, cert = (os.path.join(folder, f"{name}.{kind}.pem") for kind in ("key", "cert"))
    result = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "365",
                             "-subj", f"/O=Appliance test/CN={name}", "-keyout", key,
                             "-out", cert], capture_output=True, text=True, timeout=60)
    check(result.returncode == 0, f"openssl failed: {result.stderr}")
    return key, cert


def build_image(args, folder, extra_overlay=None, bundles=False):
    deb = build_deb(args, folder)
    overlay = os.path.join(folder, "overlay")
    shutil.rmtree(overlay, ignore_errors=True)
    shutil.copytree(os.path.join(HERE, "overlay"), overlay, symlinks=True)
    if extra_overlay:
        shutil.copytree(extra_overlay, overlay, symlinks=True, dirs_exist_ok=True)
    test_lib = os.path.join(overlay, "usr/local/lib/corvent-test")
    for name in ("check_in_server.py", "check_in.html"):
        shutil.copy2(os.path.join(SOURCE, "demo", name), test_lib)
    units = os.path.join(overlay, "etc/systemd/system")
    for unit, target in (("corvent-test-agent.service", "sysinit.target"),
                         ("corvent-test-page.service", "multi-user.target"),
                         ("corvent-test-hang.service", "multi-user.target")):
        wants = os.path.join(units, target + ".wants")
        os.makedirs(wants, exist_ok=True)
        os.symlink("../" + unit, os.path.join(wants, unit))
    key, cert = make_key(folder, "site")
    image = os.path.join(folder, "appliance.img")
    inputs = ["--deb", deb, "--site-defaults", os.path.join(HERE, "site", "corvent"),
              "--extra-packages", "python3", "--good-within", str(GOOD_WITHIN),
              "--boot-tries", str(BOOT_TRIES)]
    if args.cache:
        inputs += ["--cache", args.cache]
    run_script(folder, "build-appliance.sh", inputs + ["--overlay", overlay, "--cert", cert,
                                                       "--kernel-args",
                                                       "console=ttyS0,115200",
                                                       "--output", image])
    if bundles:
        # The same inputs, a newer version; and that bundle signed under another key.
        update = os.path.join(folder, "update.raucb")
        run_script(folder, "build-bundle.sh", inputs + ["--overlay", overlay, "--cert", cert,
                                                        "--key", key, "--version",
                                                        UPDATE_VERSION, "--output", update])
        never_ready = os.path.join(folder, "overlay-never-ready")
        shutil.rmtree(never_ready, ignore_errors=True)
        shutil.copytree(overlay, never_ready, symlinks=True)
        with open(os.path.join(never_ready, "etc/systemd/system/corvent.service.d",
                               "never-ready.conf"), "w") as f:
            f.write(NEVER_READY_DROP_IN)
        run_script(folder, "build-bundle.sh", inputs + ["--overlay", never_ready, "--cert", cert,
                                                        "--key", key, "--version",
                                                        NEVER_READY_VERSION, "--output",
                                                        os.path.join(folder,
                                                                     "never-ready.raucb")])
        other_key, other_cert = make_key(folder, "other")
        foreign = os.path.join(folder, "other-key.raucb")
        if os.path.exists(foreign):
            os.unlink(foreign)
        result = subprocess.run(["rauc", "resign", f"--keyring={cert}", f"--cert={other_cert}",
                                 f"--key={other_key}", f"--signing-keyring={other_cert}",
                                 update, foreign], capture_output=True, text=True, timeout=600)
        check(result.returncode == 0, f"rauc resign failed: {result.stdout}{result.stderr}")
    return image


def run_script(folder, script, arguments):
    command = ["bash", os.path.join(SOURCE, "scripts", script)] + arguments
    log("running: " + " ".join(command))
    started = time.monotonic()
    output = os.path.join(folder, script.replace(".sh", ".log"))
    with open(output, "w") as out:
        result = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, timeout=1800)
    check(result.returncode == 0, f"{script} failed; see {output}")
    log(f"{script} took {time.monotonic() - started:.0f} s")


# ---------------------------------------------------------------------------------------------
# The machine.

class Agent:
    """The agent's serial port: commands in, answers and restarts out."""

    def __init__(self, path):
        self._sock = guest.connect_unix(path, "the agent's port")
        self._lines = []
        self._cond = threading.Condition()
        self._next = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            try:
                data = self._sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buffer += data
            *lines, buffer = buffer.split(b"\n")
            with self._cond:
                for line in lines:
                    text = line.decode(errors="replace").strip()
                    at = text.find("@@ ")
                    if at >= 0:
                        self._lines.append(text[at:])
                self._cond.notify_all()

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, line in enumerate(self._lines):
                    if predicate(line):
                        del self._lines[i]
                        return line
                left = deadline - time.monotonic()
                check(left > 0, f"waited {timeout:.0f} s for {what}")
                self._cond.wait(left)

    def wait_up(self, timeout=BOOT_WAIT):
        return self._wait(lambda l: l.startswith("@@ up "), timeout, "the guest's agent")[6:]

    def send(self, command):
        self._next += 1
        ident = str(self._next)
        self._sock.sendall(f"{ident} {base64.b64encode(command.encode()).decode()}\n".encode())
        return ident

    def run(self, command, timeout=WAIT):
        ident = self.send(command)
        line = self._wait(lambda l: l.startswith(f"@@ {ident} "), timeout, f"`{command}`")
        _, _, code, *rest = line.split(" ")
        return int(code), base64.b64decode(rest[0] if rest else "").decode(errors="replace")

    def out(self, command, timeout=WAIT):
        code, output = self.run(command, timeout)
        check(code == 0, f"`{command}` failed ({code}): {output}")
        return output

    def forget(self):
        """Drops what earlier boots said."""
        with self._cond:
            self._lines.clear()

    def wait_line(self, text, timeout):
        return self._wait(lambda l: l == text, timeout, text)

    def close(self):
        self._sock.close()


class Appliance:
    def __init__(self, image, folder, with_uart=True, stick=None, web=None, uefi=True):
        self.folder = folder
        self.uefi = uefi
        os.makedirs(folder, exist_ok=True)
        self.disk = os.path.join(folder, "disk.qcow2")
        if os.path.exists(self.disk):
            os.unlink(self.disk)
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.abspath(image), self.disk], check=True, timeout=60)
        self.vars = os.path.join(folder, "efivars.fd")
        shutil.copyfile(OVMF_VARS, self.vars)
        self.with_uart = with_uart
        self.stick = stick
        self.web = web
        self.process = None
        self.line = self.agent = self.monitor = None
        self.started = None

    def paths(self):
        return {n: os.path.join(self.folder, n + ".sock") for n in ("agent", "line", "qmp")}

    def start(self):
        paths = self.paths()
        for p in paths.values():
            if os.path.lexists(p):
                os.unlink(p)
        args = [guest.QEMU, "-accel", "tcg,tb-size=256", "-machine", "pc", "-cpu", "max",
                "-smp", "2", "-m", "2048", "-nodefaults", "-display", "none",
                "-device", "virtio-vga", "-msg", "timestamp=on",
                # The board's hardware watchdog, which resets a machine that hangs.
                "-device", "i6300esb", "-action", "watchdog=reset"]
        if self.uefi:
            args += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
                     "-drive", f"if=pflash,format=raw,unit=1,file={self.vars}"]
        args += ["-drive", f"file={self.disk},format=qcow2,if=virtio",
                 "-chardev", f"file,id=console,path={os.path.join(self.folder, 'console.log')}",
                 "-serial", "chardev:console",
                 "-chardev", f"socket,id=agent,path={paths['agent']},server=on,wait=off",
                 "-serial", "chardev:agent",
                 "-qmp", f"unix:{paths['qmp']},server=on,wait=off"]
        if self.stick:
            args += ["-drive", f"file={self.stick},format=raw,if=virtio,readonly=on"]
        if self.web:
            # One link, to the hotel's web server alone: QEMU's user network, restricted,
            # with the server's address forwarded to a server process on this machine.
            args += ["-netdev", f"user,id=net,restrict=on,guestfwd=tcp:{WEB_ADDRESS}:80-"
                     f"cmd:{sys.executable} {self.web.script} {self.web.files}",
                     "-device", "virtio-net-pci,netdev=net"]
        if self.with_uart:
            args += ["-chardev", f"socket,id=line,path={paths['line']},server=on,wait=off",
                     "-serial", "chardev:line"]
        log("starting: " + " ".join(args))
        self.stderr = open(os.path.join(self.folder, "qemu.stderr"), "ab")
        self.started = time.monotonic()
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.stderr,
                                        stderr=self.stderr, preexec_fn=guest._die_with_parent)
        self.agent = Agent(paths["agent"])
        if self.with_uart:
            self.line = guest.Line(paths["line"])
            self.answering = True
            threading.Thread(target=self._answer_polls, daemon=True).start()
        deadline = time.monotonic() + 60
        while not os.path.exists(paths["qmp"]):
            check(time.monotonic() < deadline and self.process.poll() is None,
                  "QEMU did not start")
            time.sleep(0.05)
        self.monitor = guest.Monitor(paths["qmp"])
        return self

    def _answer_polls(self):
        # The dispenser's answer to every frame; the kiosk's log shows it.
        answered = 0
        while self.answering:
            count = len(self.line.received()) // 2
            try:
                for _ in range(answered, count):
                    self.line.send(b"\x06")
            except OSError:
                return
            answered = count
            time.sleep(0.05)

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=30)
        self.answering = False
        for part in (self.monitor, self.line, self.agent):
            if part is not None:
                try:
                    part.close()
                except OSError:
                    pass
        self.monitor = self.line = self.agent = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill()
        return False

    # What the test reads.
    def unit(self, *names):
        text = self.agent.out("systemctl show corvent.service -p " + ",".join(names))
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def kiosk_pid(self):
        code, out = self.agent.run(
            "pgrep -P \"$(systemctl show -p MainPID --value corvent)\" -x corvent")
        return int(out.split()[0]) if code == 0 and out.split() else None

    def console(self):
        with open(os.path.join(self.folder, "console.log"), errors="replace") as f:
            return f.read()

    def screenshot(self, name):
        path = os.path.join(self.folder, name + ".ppm")
        if os.path.exists(path):
            os.unlink(path)
        self.monitor.execute("screendump", filename=path)
        return guest.read_ppm(path)


def colour_count(pixels, colour):
    count, at = 0, pixels.find(colour)
    while at != -1:
        if at % 3 == 0:
            count += 1
        at = pixels.find(colour, at + 1)
    return count


def log_panel_dark_pixels(shot):
    """Dark pixels (the log's text) in the panel's log area, bottom right."""
    width, height, pixels = shot
    count = 0
    for y in range(height - PANEL_HEIGHT, height):
        row = pixels[3 * width * y:3 * width * (y + 1)]
        for x in range(width - LOG_WIDTH, width):
            r, g, b = row[3 * x:3 * x + 3]
            if r < 100 and g < 100 and b < 100:
                count += 1
    return count


def page_and_log_shown(machine, name):
    shot = machine.screenshot(name)
    return colour_count(shot[2], PAGE_BUTTON_COLOUR) >= 2000 and log_panel_dark_pixels(shot) >= 40


def frames(data):
    return [bytes(data[i:i + 2]) for i in range(0, len(data) - 1, 2)]


def active(machine):
    state = machine.unit("ActiveState", "SubState", "StatusText", "NRestarts", "MainPID")
    return state if state.get("ActiveState") == "active" else None


def page_requests(machine):
    code, out = machine.agent.run("journalctl -q -o cat -u corvent-test-page.service")
    return sum(1 for line in out.splitlines() if " GET /resv_statuses/check_resv " in line)


def write_ini(machine, generation):
    machine.agent.out(f"f={INI_FILE} && printf '[Appliance]\\nGeneration={generation}\\n' "
                      "> $f.new && chown corvent:corvent $f.new && mv $f.new $f && sync")


def as_written(content):
    """Corvent.ini's text as write_ini writes it: the kiosk writes back with CRLF line ends and
    a blank line at the end, which a torn file cannot be mistaken for."""
    return content.replace("\r\n", "\n").rstrip("\n") + "\n"


def data_checked_clean(machine):
    """Whether this boot's check of the data partition found it clean, and what it said."""
    # The unit by its name: a glob makes journalctl list the journal's units first, which
    # fails on a journal file that a power cut left torn.
    journal = machine.agent.out(f"journalctl -b -q -o cat -u '{DATA_FSCK_UNIT}'")
    return re.search(r"^corvent-data: clean,", journal, re.M) is not None, journal


def check_disk_layout(machine):
    """The slot read-only; what writes, in memory or on the data partition alone."""
    options = machine.agent.out("findmnt -no OPTIONS /").strip()
    check(options.split(",")[0] == "ro", f"the root is mounted {options}")
    code, out = machine.agent.run("touch /usr/.corvent-probe")
    check(code != 0 and "Read-only file system" in out, f"a write to the root gave {code}: {out}")
    for path in ("/tmp", "/var/tmp", "/run", "/var/log", "/var/lib/systemd"):
        kind = machine.agent.out(f"findmnt -no FSTYPE --target {path}").strip()
        check(kind == "tmpfs", f"{path} is on {kind}, not in memory")
    data = machine.agent.out("findmnt -no SOURCE /data").strip()
    check(data.startswith("/dev/"), f"no data partition at /data: {data!r}")
    clean, journal = data_checked_clean(machine)
    check(clean, f"the data partition was not checked at boot: {journal[-500:]}")
    ini_folder = f'"$(dirname {INI_FILE})"'
    for path in ("/var/lib/corvent", "/var/cache/corvent", "/var/log/journal", ini_folder):
        source = machine.agent.out(f"findmnt -no SOURCE --target {path}").strip()
        check(source.startswith(data), f"{path} is on {source}, not on the data partition")
    for line in machine.agent.out("findmnt -rn -o TARGET,SOURCE,OPTIONS -t ext4,vfat").splitlines():
        target, source, options = line.split(" ", 2)
        check(options.split(",")[0] == "ro" or source.startswith(data) or target == "/boot/efi",
              f"{target} ({source}) is mounted {options}")


# ---------------------------------------------------------------------------------------------
# Scenarios.

def scenario_main(args, image, folder):
    with Appliance(image, os.path.join(folder, "main")) as machine:
        machine.agent.wait_up()
        state = wait_until(lambda: active(machine), "the unit to become active", BOOT_WAIT, 0.5)
        log(f"unit active {time.monotonic() - machine.started:.1f} s after QEMU started: {state}")
        # Only the kiosk tells systemd anything: a status line means its READY=1 arrived.
        check(state["NRestarts"] == "0", f"the unit was restarted on its way up: {state}")
        kiosk = machine.kiosk_pid()
        check(kiosk, "no kiosk process under cage")
        cgroup = machine.agent.out(f"cat /proc/{kiosk}/cgroup")
        check("/system.slice/corvent.service" in cgroup, f"the kiosk runs in {cgroup}")
        security = machine.agent.out("systemd-analyze security --no-pager corvent.service")
        m = re.search(r"Overall exposure level for corvent.service: (\d+\.\d+)", security)
        check(m and float(m.group(1)) <= 4.5, f"the installed unit's exposure: {security[-300:]}")
        log(f"exposure of the installed unit: {m.group(1)}")
        check_disk_layout(machine)

        got = machine.line.wait_for(2, WAIT, "the start-up frame")
        first = bytes(b for _, b in got[:2])
        check(first == b"\x01\x40", f"the first frame was [{hexes(first)}], not [01 40]")
        polls = 8
        got = machine.line.wait_for(2 + 2 * polls, WAIT, f"{polls} polls")
        data = bytes(b for _, b in got[2:2 + 2 * polls])
        check(data == b"\x01\x37" * polls, f"the frames after 01 40 were [{hexes(data)}]")
        times = [got[i][0] for i in range(2, 2 + 2 * polls, 2)]
        gaps = sorted(round(b - a, 3) for a, b in zip(times, times[1:]))
        log(f"gaps between polls: {gaps}")
        check(0.8 < gaps[len(gaps) // 2] < 1.2, f"the polls are not a second apart: {gaps}")

        wait_until(lambda: machine.unit("StatusText")["StatusText"].startswith(
            "Dispenser answering; 0 room cards sent; home page loaded; no error box open"),
            "the status line of an answering dispenser")
        wait_until(lambda: page_and_log_shown(machine, "home"), "the page and the log on screen")

        journal = machine.agent.out("journalctl -q -u corvent.service -o verbose "
                                    "--output-fields=_COMM")
        check(re.search(r"_COMM=(cage|corvent)", journal),
              f"nothing the kiosk or cage wrote is in its unit's journal: {journal[-2000:]}")

        # A room card asked for inside the guest.
        before = len(machine.line.received())
        answer = machine.agent.out(
            "python3 -c 'import urllib.request as u; "
            "print(u.urlopen(\"http://127.0.0.1/ROOMCARD\", timeout=60).status)'")
        check(answer.strip() == "200", f"the room-card request gave {answer!r}")
        wait_until(lambda: b"\x01\x42" in frames(bytes(b for _, b in
                                                        machine.line.received()[before:])),
                   "01 42 at the dispenser", 60, 0.2)
        wait_until(lambda: "1 room card sent" in machine.unit("StatusText")["StatusText"],
                   "the status line to count the room card", 60)

        # The browser engine's web process in namespaces of its own.
        # bwrap itself stays outside; the process it starts is the one to look at.
        web = machine.agent.out("pgrep -u corvent -x WebKitWebProces | head -1").strip()
        check(web, "no web process")
        for ns in ("user", "pid", "net"):
            mine = machine.agent.out(f"readlink /proc/{kiosk}/ns/{ns}").strip()
            theirs = machine.agent.out(f"readlink /proc/{web}/ns/{ns}").strip()
            check(mine != theirs, f"the web process shares the kiosk's {ns} namespace")

        # The web process killed: the kiosk goes home again.
        requests = page_requests(machine)
        machine.agent.out(f"kill -KILL {web}")
        wait_until(lambda: page_requests(machine) > requests, "the home page asked for again")
        wait_until(lambda: page_and_log_shown(machine, "home-again"), "the page drawn again")

        # A hung main loop: the watchdog ends the kiosk, and the unit brings it back.
        restarts = int(machine.unit("NRestarts")["NRestarts"])
        machine.agent.out(f"kill -STOP {kiosk}")
        stopped = time.monotonic()
        wait_until(lambda: int(machine.unit("NRestarts")["NRestarts"]) > restarts,
                   "the watchdog's restart", WAIT)
        wait_until(lambda: active(machine) and machine.kiosk_pid() not in (None, kiosk),
                   "the restarted kiosk to be ready")
        log(f"active again {time.monotonic() - stopped:.1f} s after SIGSTOP")
        journal = machine.agent.out("journalctl -q -u corvent.service -o cat")
        check("Watchdog timeout" in journal, "the journal names no watchdog time-out")
        machine.line.wait_for(len(machine.line.received()) + 2, WAIT, "polls after the restart")

        # An orderly stop: success, and the settings written.
        machine.agent.out(f"rm -f {INI_FILE}")
        machine.agent.out("systemctl stop corvent.service", WAIT)
        state = machine.unit("Result", "ActiveState", "ExecMainStatus")
        check(state["Result"] == "success" and state["ActiveState"] == "inactive",
              f"the stop ended with {state}")
        written = machine.agent.out(f"stat -L -c '%U %s' {INI}").split()
        check(written[0] == "corvent", f"{INI} was not written by the kiosk: {written}")

        # A reboot keeps it. The kiosk loads it and writes back what it loaded.
        write_ini(machine, "loaded")
        boot = machine.agent.out("cat /proc/sys/kernel/random/boot_id").strip()
        machine.agent.send("systemctl reboot")
        check(machine.agent.wait_up(BOOT_WAIT) != boot, "the guest did not reboot")
        wait_until(lambda: active(machine), "the unit after the reboot", BOOT_WAIT)
        content = machine.agent.out(f"cat {INI}")
        check("Generation=loaded" in content, f"after the reboot {INI} holds {content!r}")

        # Power cut in the middle of the write-back: the old file or the new one, whole.
        on_disk = "[Appliance]\nGeneration=on-disk\n"
        write_ini(machine, "on-disk")
        machine.agent.send("write-back-watch")
        machine.agent.wait_line("@@ write-back", WAIT)
        machine.kill()
        log("QEMU killed during the write-back")
        machine.start()
        machine.agent.wait_up()
        # The agent starts before the data partition is checked and mounted; the kiosk after.
        wait_until(lambda: active(machine), "the unit after the power cut", BOOT_WAIT)
        content = as_written(machine.agent.out(f"cat {INI}"))
        check(content in (on_disk, "[Appliance]\nGeneration=loaded\n"),
              f"after the power cut {INI} holds {content!r}")
        log(f"after the power cut the file is the {'old' if content == on_disk else 'new'} one")

        # More cuts at random moments of the kiosk's work, --cuts in all.
        seed = args.seed if args.seed is not None else random.randrange(1 << 32)
        power_cuts(machine, args.cuts - 1, seed, {on_disk, "[Appliance]\nGeneration=loaded\n"})


def scenario_no_port(args, image, folder):
    with Appliance(image, os.path.join(folder, "no_port"), with_uart=False) as machine:
        machine.agent.wait_up()
        box_status = "Start-up error box open, waiting for OK: " + NO_SUCH_PORT
        state = wait_until(lambda: active(machine), "the unit to become active", BOOT_WAIT)
        wait_until(lambda: machine.unit("StatusText")["StatusText"].startswith(box_status),
                   "the box in the status line", 60)
        kiosk = machine.kiosk_pid()
        check(kiosk, "no kiosk process under cage")
        journal = machine.agent.out("journalctl -q -u corvent.service -o cat")
        check(f"corvent: error: {NO_SUCH_PORT}." in journal,
              f"the journal has no report of the missing port: {journal[-2000:]}")
        machine.screenshot("box")
        # Left alone for longer than a start time-out (90 s on a kiosk; the emulated machine's
        # is longer) and three watchdog periods (30 s): no restart, the same kiosk.
        ready = time.monotonic()
        wait_until(lambda: time.monotonic() > ready + 100, "100 s of the box", 120, 5)
        state = machine.unit("ActiveState", "NRestarts", "StatusText")
        check(state["ActiveState"] == "active" and state["NRestarts"] == "0" and
              machine.kiosk_pid() == kiosk and state["StatusText"].startswith(box_status),
              f"the unit did not leave the box alone: {state}")
        # The box's loop pings the watchdog; a hung one does not.
        machine.agent.out(f"kill -STOP {kiosk}")
        wait_until(lambda: int(machine.unit("NRestarts")["NRestarts"]) > 0,
                   "the watchdog's restart", WAIT)


def power_cuts(machine, cuts, seed, written):
    """Power cuts at random moments of normal work, on a machine just (re)started whose
    Corvent.ini holds one of the texts in written: while room cards are asked for, and while
    the kiosk stops and writes Corvent.ini back. This boot and each after a cut must reach
    the kiosk active, with the data partition checked clean and Corvent.ini one of the texts
    it held, whole."""
    rng = random.Random(seed)
    log(f"{cuts} power cuts, seed {seed} (--seed repeats them)")
    for cut in range(cuts + 1):
        if cut:
            machine.start()
            machine.agent.wait_up()
        wait_until(lambda: active(machine), f"the unit after cut {cut}", BOOT_WAIT)
        log(f"boot {cut}: active {time.monotonic() - machine.started:.0f} s after QEMU started")
        clean, journal = data_checked_clean(machine)
        check(clean, f"boot {cut}: the data partition was not checked clean: {journal[-500:]}")
        content = machine.agent.out(f"cat {INI}")
        check(as_written(content) in written, f"boot {cut}: {INI} holds {content!r}")
        if cut == cuts:
            break
        if rng.random() < 0.5:
            # A new text written beside the running kiosk, then its stop, which writes back
            # what it loaded: the cut comes while it writes.
            write_ini(machine, f"cut-{cut + 1}")
            written.add(f"[Appliance]\nGeneration=cut-{cut + 1}\n")
            machine.agent.send("write-back-watch")
            machine.agent.wait_line("@@ write-back", WAIT)
            delay, what = rng.uniform(0, 0.5), "the write-back"
        else:
            # Room cards asked for one after another: the cut comes among them.
            before = len(machine.line.received())
            machine.agent.out("setsid sh -c 'while :; do curl -s -o /dev/null "
                              "http://127.0.0.1/ROOMCARD; done' > /dev/null 2>&1 < /dev/null &")
            wait_until(lambda: b"\x01\x42" in frames(bytes(
                b for _, b in machine.line.received()[before:])), "a room card sent", 60, 0.2)
            delay, what = rng.uniform(0, 3), "room cards"
        # The moment of the cut is drawn, not waited for.
        threading.Event().wait(delay)
        machine.kill()
        log(f"cut {cut + 1} during {what}, {delay:.2f} s in")


def scenario_power(args, image, folder):
    """The power cuts alone, as many as --cuts says (a longer run than the main scenario's)."""
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    with Appliance(image, os.path.join(folder, "power")) as machine:
        machine.agent.wait_up()
        wait_until(lambda: active(machine), "the unit to become active", BOOT_WAIT)
        machine.agent.out("systemctl stop corvent.service", WAIT)
        write_ini(machine, "start")
        machine.agent.out("systemctl start corvent.service", BOOT_WAIT)
        power_cuts(machine, args.cuts, seed, {"[Appliance]\nGeneration=start\n"})


def make_stick(folder, files):
    """A technician's stick: an ext4 file system holding the given files."""
    content = os.path.join(folder, "stick")
    shutil.rmtree(content, ignore_errors=True)
    os.makedirs(content)
    for f in files:
        os.link(f, os.path.join(content, os.path.basename(f)))
    size = sum(os.path.getsize(f) for f in files) // (1 << 20) + 64
    stick = os.path.join(folder, "stick.img")
    if os.path.exists(stick):
        os.unlink(stick)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", STICK_LABEL, "-d", content, stick,
                    f"{size}M"], check=True, timeout=600)
    shutil.rmtree(content)
    return stick


class WebServer:
    """The hotel's web server, played by this machine behind QEMU's user network: a folder of
    files, served by bundle_server.py for each connection. QEMU splits its command at spaces,
    so both sit under a temporary folder whose name has none, wherever the clone is."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="corvent-web.")
        self.script = os.path.join(self.top, "bundle_server.py")
        os.symlink(os.path.join(HERE, "bundle_server.py"), self.script)
        self.files = os.path.join(self.top, "files")
        os.makedirs(self.files)

    def offer(self, version, bundle=None):
        target = os.path.join(self.files, BUNDLE_NAME)
        if os.path.lexists(target):
            os.unlink(target)
        if bundle:
            os.symlink(bundle, target)
        with open(target + ".version", "w") as f:
            f.write(version + "\n")

    def requests(self):
        try:
            with open(os.path.join(self.top, "server.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        shutil.rmtree(self.top, ignore_errors=True)


def appliance_metrics(machine):
    """The booted slot and version, and the last update's outcome and version, as reported."""
    code, text = machine.agent.run("cat /run/corvent-metrics/corvent_appliance.prom")
    found = {}
    m = re.search(r'^corvent_appliance_info\{version="([^"]*)",slot="([AB])"\} 1$', text, re.M)
    if m:
        found["info"] = (m.group(2), m.group(1))
    m = re.search(r'^corvent_appliance_last_update\{outcome="([^"]*)",version="([^"]*)"\} 1$',
                  text, re.M)
    if m:
        found["last"] = (m.group(1), m.group(2))
    return found


def rauc_status(machine):
    """RAUC's view of the slots; its service answers one request at a time, so a mark-good
    running at that moment (the kiosk just got ready) makes it wait a little."""
    def attempt():
        # Its warnings go to standard error, which the agent would mix into the JSON.
        code, text = machine.agent.run("rauc status --output-format=json 2>/dev/null")
        try:
            return json.loads(text) if code == 0 else None
        except ValueError:
            return None
    return wait_until(attempt, "an answer from rauc status", 120, 2)


def scenario_update(args, image, folder):
    shared = os.path.dirname(image)
    stick = make_stick(folder, [os.path.join(shared, n) for n in ("update.raucb",
                                                                   "other-key.raucb",
                                                                   "never-ready.raucb")])
    web = WebServer()
    try:
        update_sequence(image, folder, stick, web)
    finally:
        web.close()


def slot_b_written(machine):
    """Sectors written to slot B's partition since the boot."""
    return int(machine.agent.out(
        "awk '{print $7}' /sys/class/block/"
        "$(basename \"$(readlink -f /dev/disk/by-partlabel/corvent-b)\")/stat").strip())


def update_sequence(image, folder, stick, web):
    shared = os.path.dirname(image)
    with Appliance(image, os.path.join(folder, "update"), stick=stick, web=web) as machine:
        machine.agent.wait_up()
        wait_until(lambda: active(machine), "the unit to become active", BOOT_WAIT)
        old_version = machine.agent.out("cat /etc/corvent-version").strip()
        check(old_version != UPDATE_VERSION, f"the image already runs {old_version}")
        check(rauc_status(machine)["booted"] == "A", "the image did not boot slot A")
        # What must outlive the update: the kiosk's values (written while it is stopped, or
        # its write-back would replace them) and the browser engine's state.
        machine.agent.out("systemctl stop corvent.service", WAIT)
        write_ini(machine, "kept")
        machine.agent.out("echo kept > /var/lib/corvent/appliance-test-mark && "
                          "chown corvent:corvent /var/lib/corvent/appliance-test-mark && sync")
        state = machine.agent.out("cd /var/lib/corvent && find . -mindepth 1 -maxdepth 3 | "
                                  "sort").split()
        machine.agent.out(f"mkdir -p /run/stick && mount -o ro LABEL={STICK_LABEL} /run/stick")

        # Another key's bundle, from the technician's command: refused, slot B and the
        # engine's records untouched, and the refusal in the metrics.
        fingerprint = ("head -c 64M /dev/disk/by-partlabel/corvent-b | sha256sum; "
                       "ls -l --time-style=+%s /data/rauc | grep -v -e corvent-last-update -e '^total'; "
                       "grep -h _OK= -r /boot/efi/EFI/BOOT/grubenv")
        before = machine.agent.out(fingerprint)
        code, out = machine.agent.run("corvent-update /run/stick/other-key.raucb", WAIT)
        log(f"the bundle under another key: {code}: {out.strip()[-300:]}")
        check(code != 0, f"a bundle under another key was installed: {out}")
        check("signature" in out.lower() or "verif" in out.lower(),
              f"the refusal names no signature: {out}")
        check(machine.agent.out(fingerprint) == before,
              "the refused bundle changed slot B or the update records")
        wait_until(lambda: appliance_metrics(machine).get("last") ==
                   ("refused", "other-key.raucb"), "the metrics of the refusal", 60)

        # The power goes while RAUC writes slot B: the machine comes back on slot A and works.
        machine.agent.out("setsid rauc install /run/stick/update.raucb > /run/install.log 2>&1 "
                          "< /dev/null &")
        wait_until(lambda: slot_b_written(machine) > 64 * 2048, "RAUC writing slot B", WAIT, 0.5)
        code, progress = machine.agent.run("cat /run/install.log")
        check("succeeded" not in progress, f"the install ended before the cut: {progress}")
        machine.kill()
        log("QEMU killed while RAUC wrote slot B")
        machine.start()
        machine.agent.wait_up()
        wait_until(lambda: active(machine), "the unit after the cut install", BOOT_WAIT)
        check(rauc_status(machine)["booted"] == "A", "the cut install did not leave slot A")
        check(machine.agent.out("cat /etc/corvent-version").strip() == old_version,
              "after the cut install another version runs")
        clean, journal = data_checked_clean(machine)
        check(clean, f"the data partition was not checked clean at boot: {journal[-500:]}")

        # The site's web server offers the running version: nothing is fetched. Then the newer
        # one: fetched, installed into slot B, and the machine restarts into it.
        timer = machine.agent.out("systemctl show corvent-fetch.timer "
                                  "-p TimersCalendar,RandomizedDelayUSec,UnitFileState")
        check("OnCalendar=2001-01-01 04:30:00" in timer and "RandomizedDelayUSec=30min" in timer and
              "UnitFileState=enabled" in timer, f"the fetch timer is not the site's: {timer}")
        machine.agent.out("systemctl start systemd-networkd")
        wait_until(lambda: machine.agent.run("networkctl list --no-legend | "
                                             "grep -q ' configured'")[0] == 0,
                   "the link to the web server", 120)
        wait_until(lambda: machine.agent.run("test -e /run/corvent-slot/good")[0] == 0,
                   "the slot marked good", WAIT)
        web.offer(old_version)
        machine.agent.out("systemctl start corvent-fetch.service", WAIT)
        journal = machine.agent.out("journalctl -q -o cat -u corvent-fetch.service")
        check(f"version {old_version} offered, {old_version} runs: nothing newer" in journal,
              f"the fetch of the running version: {journal[-500:]}")
        check(f"/{BUNDLE_NAME} " not in web.requests(),
              f"the bundle was fetched with nothing newer: {web.requests()}")
        web.offer(UPDATE_VERSION, os.path.join(shared, "update.raucb"))
        boot = machine.agent.out("cat /proc/sys/kernel/random/boot_id").strip()
        started = time.monotonic()
        machine.agent.out("systemctl start --no-block corvent-fetch.service")
        check(machine.agent.wait_up(BOOT_WAIT + 1800) != boot, "the guest did not reboot")
        log(f"fetched, installed and restarted in {time.monotonic() - started:.0f} s")
        wait_until(lambda: active(machine), "the unit after the update", BOOT_WAIT)
        journal = machine.agent.out("journalctl -q -o cat -b -1 -u corvent-fetch.service")
        check(f"version {UPDATE_VERSION} installed" in journal,
              f"the fetch's journal: {journal[-500:]}")
        check(rauc_status(machine)["booted"] == "B", "the update did not boot slot B")
        version = machine.agent.out("cat /etc/corvent-version").strip()
        check(version == UPDATE_VERSION, f"after the update the kiosk runs {version}")
        check(machine.agent.out("findmnt -no OPTIONS /").startswith("ro"),
              "the new slot is not read-only")
        content = machine.agent.out(f"cat {INI}")
        check("Generation=kept" in content, f"after the update {INI} holds {content!r}")
        check(machine.agent.out("cat /var/lib/corvent/appliance-test-mark").strip() == "kept",
              "the engine's state was lost")
        now = machine.agent.out("cd /var/lib/corvent && find . -mindepth 1 -maxdepth 3 | "
                                "sort").split()
        check(set(state) <= set(now), f"the engine's state lost {set(state) - set(now)}")
        check(machine.agent.run("test -e /data/update")[0] != 0, "the download was left behind")
        wait_until(lambda: appliance_metrics(machine).get("info") == ("B", UPDATE_VERSION) and
                   appliance_metrics(machine).get("last") == ("installed", UPDATE_VERSION),
                   "the metrics of the installed update", 60)

        # A version whose kiosk never gets ready, installed into slot A: it boots, misses the
        # bound, and the machine goes back to slot B by itself.
        machine.agent.out(f"mkdir -p /run/stick && mount -o ro LABEL={STICK_LABEL} /run/stick")
        machine.agent.out("rauc install /run/stick/never-ready.raucb", 1800)
        boot = machine.agent.out("cat /proc/sys/kernel/random/boot_id").strip()
        machine.agent.send("systemctl reboot")
        tried = machine.agent.wait_up(BOOT_WAIT)
        check(tried != boot, "the guest did not reboot")
        started = time.monotonic()
        check(rauc_status(machine)["booted"] == "A", "the new version did not boot slot A")
        back = machine.agent.wait_up(GOOD_WITHIN + BOOT_WAIT)
        log(f"back {time.monotonic() - started:.0f} s after the new version's agent was up")
        check(back != tried, "the guest did not go back")
        wait_until(lambda: active(machine), "the unit after going back", BOOT_WAIT)
        check(rauc_status(machine)["booted"] == "B", "the machine did not go back to slot B")
        version = machine.agent.out("cat /etc/corvent-version").strip()
        check(version == UPDATE_VERSION, f"after going back the kiosk runs {version}")
        journal = machine.agent.out("journalctl -q -o cat -b -1 -u corvent-slot-deadline.service")
        check("going back to slot B" in journal, f"the failed boot's journal: {journal[-500:]}")
        wait_until(lambda: appliance_metrics(machine).get("last") ==
                   ("rolled back", NEVER_READY_VERSION), "the metrics of the rollback", 60)


def scenario_hang(args, image, folder):
    """A new version whose machine hangs at each boot: the hardware watchdog resets it, the
    boot loader counts the boots, and after the last one the machine is back on the slot it
    came from, by itself."""
    stick = make_stick(folder, [os.path.join(os.path.dirname(image), "update.raucb")])
    with Appliance(image, os.path.join(folder, "hang"), stick=stick) as machine:
        machine.agent.wait_up()
        wait_until(lambda: active(machine), "the unit to become active", BOOT_WAIT)
        old_version = machine.agent.out("cat /etc/corvent-version").strip()
        check(rauc_status(machine)["booted"] == "A", "the image did not boot slot A")
        # A panicked kernel stays so; only the watchdog, armed by systemd, can reset it.
        check(machine.agent.out("cat /proc/sys/kernel/panic").strip() == "0",
              "the kernel restarts by itself after a panic")
        watchdog = machine.agent.out("cat /sys/class/watchdog/watchdog0/identity "
                                     "/sys/class/watchdog/watchdog0/state").split("\n")
        check(watchdog[:2] == ["i6300ESB timer", "active"], f"the watchdog: {watchdog}")
        machine.agent.out(f"mkdir -p /run/stick && mount -o ro LABEL={STICK_LABEL} /run/stick")
        machine.agent.out("rauc install /run/stick/update.raucb", 1800)
        machine.agent.out("echo B > /data/corvent-test-hang && sync")
        boots = machine.console().count("Linux version")
        machine.agent.send("systemctl reboot")
        tries = BOOT_TRIES

        def hangs():
            # The panic's first line, not the line that closes its report.
            return len(re.findall(r"(?<!end )Kernel panic - not syncing", machine.console()))
        started = time.monotonic()
        wait_until(lambda: hangs() >= tries, f"{tries} hangs", tries * BOOT_WAIT, 2)
        log(f"{tries} hangs {time.monotonic() - started:.0f} s after the reboot")
        # Each hang ends in a new boot, made by the watchdog; the last one's is slot A's.
        wait_until(lambda: machine.console().count("Linux version") >= boots + tries + 1,
                   "the boot after the last hang", BOOT_WAIT, 2)
        machine.agent.forget()
        machine.agent.wait_up()
        check(hangs() == tries, f"{hangs()} hangs, not {tries}")
        console = machine.console()
        check(console.count("corvent-test: slot B hangs, the watchdog active") == tries,
              "a hang came before the watchdog was armed")
        wait_until(lambda: active(machine), "the unit after going back", BOOT_WAIT)
        check(rauc_status(machine)["booted"] == "A", "the machine did not go back to slot A")
        version = machine.agent.out("cat /etc/corvent-version").strip()
        check(version == old_version, f"after going back the kiosk runs {version}")
        env = machine.agent.out("grub-editenv /boot/efi/EFI/BOOT/grubenv list")
        check(f"B_TRY={tries}" in env.split(), f"the boot loader's count: {env}")
        journal = machine.agent.out("journalctl -q -o cat -b -u corvent-slot-metrics.service")
        check(f"version {UPDATE_VERSION} in slot B did not come up after {tries} boots"
              in journal, f"the journal of the boot after: {journal[-500:]}")
        wait_until(lambda: appliance_metrics(machine).get("last") ==
                   ("rolled back", UPDATE_VERSION), "the metrics of the rollback", 60)


def scenario_image(args, image, folder):
    """Only the build: the image and the bundles that the scenarios share."""


SCENARIOS = {"image": scenario_image, "main": scenario_main, "no_port": scenario_no_port,
             "update": scenario_update, "hang": scenario_hang, "power": scenario_power}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kiosk-build", required=True, help="build folder that cpack packs")
    parser.add_argument("--work", required=True)
    parser.add_argument("--cache", help="root file system cache (build-appliance.sh's default)")
    parser.add_argument("--image", help="use this image (and the bundles beside it) instead of "
                        "building one")
    parser.add_argument("--cuts", type=int, default=1,
                        help="power cuts in the main scenario (its write-back's among them) "
                        "or the power scenario")
    parser.add_argument("--seed", type=int, help="the power cuts' moments")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("the appliance test builds an image as root", file=sys.stderr)
        return SKIP
    try:
        guest.check_qemu_runs()
    except guest.CannotRun as e:
        print(e, file=sys.stderr)
        return SKIP
    folder = os.path.join(os.path.abspath(args.work), args.scenario)
    os.makedirs(folder, exist_ok=True)
    try:
        if args.scenario == "image" or not args.image:
            image = build_image(args, folder, bundles=True)
        else:
            check(os.path.exists(args.image), f"no image {args.image}: the image step failed")
            image = args.image
        SCENARIOS[args.scenario](args, image, folder)
    except Failed as e:
        log(f"FAILED: {e} (files in {folder})")
        return 1
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
