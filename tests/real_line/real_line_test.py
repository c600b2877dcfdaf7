#!/usr/bin/env python3
"""The dispenser's serial line on real Linux serial drivers, in a QEMU machine.

Usage: real_line_test.py --probe PROBE --kiosk CORVENT --kiosk-device DEVICE
                         --kiosk-home URL --kiosk-http-port PORT --page-server SERVER
                         --cache DIR --work DIR SCENARIO

Scenarios:
  uart            the serial channel on a 16550 UART (ttyS1), a second opener, an absent port
  usb_adapter     the same on an FTDI USB-serial adapter (ttyUSB0)
  usb_unplugged   the adapter pulled out while open, put back, and the channel reopened
  kiosk           the whole kiosk on a UART at its built-in device (COM3 is /dev/ttyS2)
  kiosk_no_port   the whole kiosk when its device node has no UART behind it

The host plays the dispenser at the far end of the line and reads QEMU's trace to see what
the driver programmed into the UART or the adapter. Exit code 77 (a skip) only when QEMU
cannot run at all here, and never under CI.
"""

import argparse
import grp
import os
import re
import shlex
import shutil
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guest  # noqa: E402
from guest import Failed, log  # noqa: E402
from checks import check, hexes  # noqa: E402  (guest put tests/support on the path)
import checks  # noqa: E402

NO_SUCH_PORT = "ie_BadId - Specified comport doesn't exist"
ALREADY_OPEN = "ie_Open - device already open"
ANSWER_WAIT = 60.0
# A time-stamped line of the kiosk's own on standard error.
STAMPED = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d corvent: "


def dialout_gid():
    return grp.getgrnam("dialout").gr_gid


# ---------------------------------------------------------------------------------------------
# What the trace shows the guest programmed.

def uart_settings(events, opened, others):
    """The 16550's line settings and modem control as they stood when the first frame byte
    (0x01) went into its transmit register, with the modem-control values written before it,
    between it and the second openers, and from then on. Events are taken from the moment
    the channel was told to open (wall-clock time opened): from then on the console, the only
    other UART, writes nothing but characters and interrupt enables."""
    dlab = False
    parameters = None
    mcr = {"before": [], "open": [], "others": []}
    first_byte = False
    for stamp, name, text in events:
        if stamp < opened:
            continue
        if name == "serial_update_parameters":
            if not first_byte:
                parameters = text
            continue
        if name != "serial_write":
            continue
        m = re.match(r"write addr 0x([0-9a-f]+) val 0x([0-9a-f]+)", text)
        address, value = int(m.group(1), 16), int(m.group(2), 16)
        if address == 3:
            dlab = bool(value & 0x80)
        elif address == 4:
            mcr["before" if not first_byte else "open" if stamp < others else "others"].append(
                value)
        elif address == 0 and not dlab and value == 0x01:
            first_byte = True
    check(first_byte, "the trace shows no frame byte written to the UART")
    check(mcr["before"], "the trace shows no modem control written before the first frame byte")
    return parameters, mcr


def usb_settings_before(events, when):
    """The FTDI adapter's settings as the guest had programmed them at wall-clock time when:
    (baud, data text, flow text or None, dtr, rts), and the modem-control requests."""
    baud = data = flow = None
    dtr = rts = None
    controls = []
    for stamp, name, text in events:
        if stamp > when:
            break
        if name == "usb_serial_set_baud":
            baud = int(re.search(r"(\d+)\s*$", text).group(1))
        elif name == "usb_serial_set_data":
            data = text
        elif name == "usb_serial_set_flow_control":
            flow = text
        elif name == "usb_serial_handle_control":
            m = re.search(r"control 0x([0-9a-f]+), value 0x([0-9a-f]+)", text)
            request, value = int(m.group(1), 16), int(m.group(2), 16)
            if request == 0x4001:  # vendor request: set modem control
                controls.append(value)
                if value & 0x0100:
                    dtr = bool(value & 0x01)
                if value & 0x0200:
                    rts = bool(value & 0x02)
    return baud, data, flow, dtr, rts, controls


# ---------------------------------------------------------------------------------------------
# The serial channel in the guest, driven through the line probe.

def host_paths(args):
    """What the guest's scripts run from the host's tree."""
    return (args.probe, args.kiosk, args.page_server)


CHANNEL_SCRIPT = """\
# Rights as udev gives them on a Debian system: the dialout group may use serial ports.
for i in $(seq 300); do [ -e {device} ] && break; sleep 0.2; done
chgrp dialout /dev/ttyS* /dev/ttyUSB* 2>/dev/null
chmod 660 /dev/ttyS1 /dev/ttyS2 /dev/ttyUSB* 2>/dev/null
# Answers must not mix with the echo of the commands.
stty -echo
exec {probe} 2>&1
"""


class Probe:
    def __init__(self, machine):
        self.console = machine.console
        self.console.expect(r"^@@ ready$", ANSWER_WAIT, "the line probe to start")

    def ask(self, command, timeout=ANSWER_WAIT):
        self.console.send(command)
        return self.console.answer(timeout)

    def expect(self, command, wanted, timeout=ANSWER_WAIT):
        answer = self.ask(command, timeout)
        check(answer == wanted, f"{command!r} gave {answer!r}, not {wanted!r}")


def frames_then_reply(machine, probe, device):
    """Opens the channel, sends the start-up frame and a poll, and answers with 06."""
    opened = time.time()
    probe.expect(f"open {device}", "opened")
    probe.expect("send 40", "sent")
    got = machine.line.wait_for(2, ANSWER_WAIT, "the start-up frame")
    probe.expect("send 37", "sent")
    got = machine.line.wait_for(4, ANSWER_WAIT, "the poll")
    line_bytes = bytes(b for _, b in got)
    check(line_bytes == bytes([0x01, 0x40, 0x01, 0x37]),
          f"the dispenser received [{hexes(line_bytes)}], not [01 40 01 37]")
    machine.line.send(b"\x06")
    answer = probe.console.answer()
    check(answer == "log 06", f"the dispenser's 06 came to the data handler as {answer!r}")
    return opened, got[0][0]


def second_openers_refused(machine, probe, device):
    for uid, gid, who in ((0, 0, "root"), (65534, dialout_gid(), "an unprivileged user")):
        answer = probe.ask(f"other {device} {uid} {gid}")
        check(answer == f"other failed {ALREADY_OPEN}",
              f"a second opener ({who}) got {answer!r}, not {ALREADY_OPEN!r}")
    # The first holder's line still works both ways.
    before = len(machine.line.received())
    probe.expect("send 42", "sent")
    got = machine.line.wait_for(before + 2, ANSWER_WAIT, "the room-card frame")
    tail = bytes(b for _, b in got[before:])
    check(tail == bytes([0x01, 0x42]), f"after the second openers the line carried [{hexes(tail)}]")
    machine.line.send(b"\x06")
    answer = probe.console.answer()
    check(answer == "log 06", f"after the second openers the 06 came as {answer!r}")


def scenario_uart(args, kernel, initramfs, folder):
    devices = ["-serial", "chardev:line"]  # ttyS1; ttyS2 has no UART behind it
    with guest.Machine(kernel, initramfs, folder, devices,
                       keep=host_paths(args)) as machine:
        machine.write_script(CHANNEL_SCRIPT.format(device="/dev/ttyS1",
                                                   probe=shlex.quote(args.probe)))
        probe = Probe(machine)
        opened, _ = frames_then_reply(machine, probe, "/dev/ttyS1")
        others = time.time()
        second_openers_refused(machine, probe, "/dev/ttyS1")
        absent = probe.ask("open /dev/ttyS2")
        probe.expect("quit", "bye")
        machine.wait_for_end(ANSWER_WAIT)
        events = machine.trace()
    parameters, mcr = uart_settings(events, opened, others)
    log(f"UART before the first frame byte: {parameters}; modem control written "
        + "; ".join(f"{k}: {[hex(v) for v in vs]}" for k, vs in mcr.items()))
    check(parameters == "baudrate=9600 parity='E' data=8 stop=1",
          f"the UART was set to {parameters} when the first frame byte went out")
    last = mcr["before"][-1]
    check(last & 0x01 and not last & 0x02,
          f"modem control was {last:#04x} when the first frame byte went out: "
          "DTR must be on, RTS off")
    for value in mcr["open"]:
        check(value & 0x01 and not value & 0x02,
              f"modem control became {value:#04x} while the line was open")
    check(absent == f"failed {NO_SUCH_PORT}",
          f"opening ttyS2, which has no UART, gave {absent!r}, not {NO_SUCH_PORT!r}")


USB_DEVICES = ["-device", "qemu-xhci,id=xhci",
               "-device", "usb-serial,id=adapter,chardev=line,bus=xhci.0"]


def check_usb_settings(events, when):
    baud, data, flow, dtr, rts, controls = usb_settings_before(events, when)
    log(f"adapter before the first frame byte: baud {baud}, {data}, flow {flow}, "
        f"modem control requests {[hex(v) for v in controls]}")
    check(baud == 9600, f"the adapter was set to {baud} baud when the first frame byte came")
    check(data is not None and re.search(r"parity E, data bits 8, stop bits 1", data),
          f"the adapter's framing was {data!r} when the first frame byte came")
    check(dtr is True and rts is False,
          f"the adapter's DTR was {dtr} and RTS {rts} when the first frame byte came")
    check(flow is not None and flow.endswith("flow control 0"),
          f"the adapter's flow control was {flow!r} when the first frame byte came")


def scenario_usb_adapter(args, kernel, initramfs, folder):
    with guest.Machine(kernel, initramfs, folder, USB_DEVICES,
                       keep=host_paths(args)) as machine:
        machine.write_script(CHANNEL_SCRIPT.format(device="/dev/ttyUSB0",
                                                   probe=shlex.quote(args.probe)))
        probe = Probe(machine)
        _, first = frames_then_reply(machine, probe, "/dev/ttyUSB0")
        second_openers_refused(machine, probe, "/dev/ttyUSB0")
        probe.expect("quit", "bye")
        machine.wait_for_end(ANSWER_WAIT)
        check_usb_settings(machine.trace(), first)


# The line the kiosk writes on standard error when its serial line fails hard.
LINE_FAILED = STAMPED + r"serial line /dev/ttyUSB0 failed"


def scenario_usb_unplugged(args, kernel, initramfs, folder):
    with guest.Machine(kernel, initramfs, folder, USB_DEVICES,
                       keep=host_paths(args)) as machine:
        machine.write_script(CHANNEL_SCRIPT.format(device="/dev/ttyUSB0",
                                                   probe=shlex.quote(args.probe)))
        probe = Probe(machine)
        frames_then_reply(machine, probe, "/dev/ttyUSB0")

        log("pulling the adapter out")
        machine.monitor.execute("device_del", id="adapter")
        # The channel finds out when it next writes; a poll makes sure it does.
        probe.expect("send 37", "sent")
        deadline = time.monotonic() + ANSWER_WAIT
        while not any(re.search(LINE_FAILED, line) for line in probe.console.lines()):
            check(time.monotonic() < deadline, "no report on standard error that the line failed")
            time.sleep(0.1)
        # The kiosk does not hang: it goes on answering, and repeated polls add no report.
        for _ in range(3):
            answer = probe.ask("send 37")
            check(answer == "sent" or answer.startswith("failed "),
                  f"a poll on the dead line gave {answer!r}")
            time.sleep(1)
        probe.expect("close", "closed")
        reports = [line for line in probe.console.lines() if re.search(LINE_FAILED, line)]
        check(len(reports) == 1, f"the dead line was reported {len(reports)} times: {reports}")

        log("putting the adapter back")
        machine.monitor.execute("device_add", driver="usb-serial", id="adapter", chardev="line",
                                bus="xhci.0")
        probe.expect("wait-node /dev/ttyUSB0 120", "node /dev/ttyUSB0", timeout=150)
        before = len(machine.line.received())
        deadline = time.monotonic() + ANSWER_WAIT
        while True:  # the node appears a moment before the driver takes opens
            answer = probe.ask("open /dev/ttyUSB0")
            if answer == "opened" or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        check(answer == "opened", f"reopening the adapter gave {answer!r}")
        probe.expect("send 37", "sent")
        got = machine.line.wait_for(before + 2, ANSWER_WAIT, "a poll after the adapter came back")
        tail = bytes(b for _, b in got[before:])
        check(tail == bytes([0x01, 0x37]), f"after the adapter came back the line carried "
                                            f"[{hexes(tail)}], not [01 37]")
        machine.line.send(b"\x06")
        answer = probe.console.answer()
        check(answer == "log 06", f"after the adapter came back the 06 came as {answer!r}")
        probe.expect("quit", "bye")
        machine.wait_for_end(ANSWER_WAIT)
        # A reopened line starts afresh: its frames flow without a further report.
        reports = [line for line in probe.console.lines() if re.search(LINE_FAILED, line)]
        check(len(reports) == 1, f"the reopened line was reported failed again: {reports}")


# ---------------------------------------------------------------------------------------------
# The whole kiosk in the guest, with a private X screen and the demo check-in page standing in
# for the reservation server. The host's console commands drive what a guest or a technician
# would do there.

KIOSK_SCRIPT = """\
share={share}
export PATH=/usr/bin:/bin HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime DISPLAY=:7 NO_AT_BRIDGE=1
# GL on a software rasteriser under emulation takes minutes to compile its shaders: GTK's
# renderer blocks the main loop, the engine's painting never starts. Both draw on the CPU.
export GSK_RENDERER=cairo WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p $HOME && mkdir -m 700 $XDG_RUNTIME_DIR
# The reservation server's name, as the hotel's network resolves it, here on loopback. The
# engine looks names up only for address families the machine has beyond 127.0.0.1 (as a
# kiosk on its LAN has), so loopback gets a second address.
echo "127.0.0.1 localhost {home_host}" > /tmp/hosts && mount --bind /tmp/hosts /etc/hosts
ip addr add 127.0.1.1/8 dev lo
# The browser engine's libraries come over 9p; read once ahead, its processes start in time.
cat /usr/lib/x86_64-linux-gnu/libwebkitgtk-6.0.so.* /usr/lib/x86_64-linux-gnu/libjavascriptcoregtk-6.0.so.* \\
    /usr/lib/x86_64-linux-gnu/libgtk-4.so.* /usr/lib/x86_64-linux-gnu/webkitgtk-6.0/* > /dev/null 2>&1
Xvfb :7 -screen 0 1280x800x24 -dpi 96 -nolisten tcp > "$share/xvfb.log" 2>&1 &
for i in $(seq 300); do [ -e /tmp/.X11-unix/X7 ] && break; sleep 0.2; done
python3 {page_server} --port {home_port} > "$share/page.log" 2>&1 &
cd "$share/kiosk" && ./corvent > "$share/kiosk.stdout" 2> "$share/kiosk.stderr" &
kiosk=$!
stty -echo
echo "@@ kiosk started"
while read -r command; do
  case "$command" in
    roomcard) echo "@@ roomcard $(curl -s -m 30 -o /dev/null -w '%{{http_code}}' \\
                 http://127.0.0.1:{http_port}/ROOMCARD)" ;;
    shot) import -window root -depth 8 "ppm:$share/screen.ppm.new" 2>/dev/null &&
            mv "$share/screen.ppm.new" "$share/screen.ppm" && echo "@@ shot" || echo "@@ no shot" ;;
    windows) echo "@@ windows" $(for w in $(xdotool search --onlyvisible --name '^Corvent$'); do
               xdotool getwindowgeometry --shell $w | tr '\\n' ' ' | sed 's/ /,/g'; echo; done) ;;
    press-return) xdotool windowfocus --sync "$(xdotool search --onlyvisible --name \\
                    '^Corvent$' | head -1)" key Return; echo "@@ pressed" ;;
    term) kill -TERM $kiosk; wait $kiosk; echo "@@ exit $?" ;;
    quit) break ;;
  esac
done
echo "@@ bye"
"""
# The demo page's "Issue room card" button is drawn in this colour and nothing else is.
PAGE_BUTTON_COLOUR = bytes.fromhex("007a5e")
SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 800
KIOSK_WAIT = 300.0


def find_colour(path, colour, minimum_pixels=2000):
    _, _, pixels = guest.read_ppm(path)
    count, at = 0, pixels.find(colour)
    while at != -1:
        if at % 3 == 0:
            count += 1
        at = pixels.find(colour, at + 1)
    return count >= minimum_pixels


class Kiosk:
    """The kiosk's built-in site values, as CMake configured them."""

    def __init__(self, args):
        m = re.fullmatch(r"/dev/ttyS([1-3])", args.kiosk_device)
        check(m, f"the kiosk was built for {args.kiosk_device}; this test puts its UART on "
                 "/dev/ttyS1, ttyS2 or ttyS3")
        self.uart_index = int(m.group(1))
        url = re.fullmatch(r"http://([^/:]+):(\d+)(/.*)", args.kiosk_home)
        check(url and url.group(3) == "/resv_statuses/check_resv",
              f"the kiosk's home address {args.kiosk_home} is not one the demo page serves")
        self.home_host, self.home_port = url.group(1), int(url.group(2))
        self.http_port = int(args.kiosk_http_port)

    def start(self, args, machine):
        folder = os.path.join(machine.share, "kiosk")
        os.makedirs(folder, exist_ok=True)
        # Its own writable folder: the settings file is written beside the program.
        shutil.copy2(args.kiosk, os.path.join(folder, "corvent"))
        machine.write_script(KIOSK_SCRIPT.format(
            share=shlex.quote(machine.share), home_host=self.home_host,
            home_port=self.home_port, http_port=self.http_port,
            page_server=shlex.quote(os.path.abspath(args.page_server))))

    @staticmethod
    def read(machine, name):
        try:
            with open(os.path.join(machine.share, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def home_requests(self, machine):
        return sum(1 for line in self.read(machine, "page.log").splitlines()
                   if line.split(" ")[2:4] == ["GET", "/resv_statuses/check_resv"])

    def failures(self, machine):
        return [line for line in self.read(machine, "kiosk.stderr").splitlines()
                if re.match(STAMPED, line)]


def wait_until(condition, what, timeout=KIOSK_WAIT):
    return checks.wait_until(condition, what, timeout, every=0.5)


def page_drawn(machine, console):
    console.send("shot")
    return console.answer() == "shot" and find_colour(
        os.path.join(machine.share, "screen.ppm"), PAGE_BUTTON_COLOUR)


def scenario_kiosk(args, kernel, initramfs, folder):
    kiosk = Kiosk(args)
    devices = ["-device", f"isa-serial,chardev=line,index={kiosk.uart_index}"]
    with guest.Machine(kernel, initramfs, folder, devices, memory=1024, keep=host_paths(args),
                       extra_accel=",tb-size=256") as machine:
        kiosk.start(args, machine)
        console = machine.console
        console.expect(r"^@@ kiosk started$", KIOSK_WAIT, "the kiosk to start")
        got = machine.line.wait_for(2, KIOSK_WAIT, "the start-up frame")
        first = bytes(b for _, b in got[:2])
        check(first == bytes([0x01, 0x40]), f"the first frame was [{hexes(first)}], not [01 40]")
        polls = 11
        got = machine.line.wait_for(2 + 2 * polls, KIOSK_WAIT, f"{polls} polls")
        frames = bytes(b for _, b in got[2:2 + 2 * polls])
        check(frames == bytes([0x01, 0x37] * polls),
              f"the frames after 01 40 were [{hexes(frames)}]")
        times = [got[i][0] for i in range(2, 2 + 2 * polls, 2)]
        gaps = sorted(round(b - a, 3) for a, b in zip(times, times[1:]))
        log(f"gaps between polls: {gaps}")
        # Only a gross error is a failure here: the emulated machine stalls now and then while
        # the browser engine starts.
        check(0.5 < gaps[len(gaps) // 2] < 2.5, f"the polls are not a second apart: {gaps}")

        wait_until(lambda: kiosk.home_requests(machine), "the home page to be requested")
        wait_until(lambda: page_drawn(machine, console), "the home page to be drawn")

        before = len(machine.line.received())
        console.send("roomcard")
        answer = console.answer()
        check(answer == "roomcard 200", f"the room-card request gave {answer!r}")

        def room_card_frame():
            data = bytes(b for _, b in machine.line.received()[before:])
            frames = [data[i:i + 2] for i in range(0, len(data) - 1, 2)]
            return bytes([0x01, 0x42]) in frames

        wait_until(room_card_frame, "the room-card frame 01 42 at the dispenser", ANSWER_WAIT)
        data = bytes(b for _, b in machine.line.received()[before:])
        check(all(data[i:i + 2] in (bytes([0x01, 0x37]), bytes([0x01, 0x42]))
                  for i in range(0, len(data) - 1, 2)),
              f"the line carried [{hexes(data)}] around the room-card request")
        machine.line.send(b"\x06")

        console.send("term")
        answer = console.answer(KIOSK_WAIT)
        check(answer == "exit 0", f"the kiosk ended on SIGTERM with {answer!r}, not exit 0")
        check(kiosk.failures(machine) == [], f"failures reported: {kiosk.failures(machine)}")
        console.send("quit")
        machine.wait_for_end(ANSWER_WAIT)


def scenario_kiosk_no_port(args, kernel, initramfs, folder):
    kiosk = Kiosk(args)
    # No UART at the kiosk's port: its device node is there, the hardware is not.
    with guest.Machine(kernel, initramfs, folder, [], memory=1024, keep=host_paths(args),
                       extra_accel=",tb-size=256",
                       line_chardev=False) as machine:
        kiosk.start(args, machine)
        console = machine.console
        console.expect(r"^@@ kiosk started$", KIOSK_WAIT, "the kiosk to start")
        wait_until(lambda: kiosk.failures(machine), "the error report on standard error")
        expected = f" corvent: error: {NO_SUCH_PORT}."
        reports = [line[19:] for line in kiosk.failures(machine)]
        check(reports == [expected], f"the reports are {kiosk.failures(machine)}")

        def box():
            console.send("windows")
            windows = console.answer().split()[1:]
            sizes = [dict(f.split("=", 1) for f in w.strip(",").split(",") if "=" in f)
                     for w in windows]
            return [s for s in sizes if (s.get("WIDTH"), s.get("HEIGHT")) !=
                    (str(SCREEN_WIDTH), str(SCREEN_HEIGHT))]

        wait_until(box, "the error box on the screen")
        check(kiosk.home_requests(machine) == 0, "the browser went home while the box was open")
        console.send("press-return")
        check(console.answer() == "pressed", "the box's button could not be pressed")
        wait_until(lambda: not box(), "the error box to close")
        console.send("term")
        answer = console.answer(KIOSK_WAIT)
        check(answer == "exit 0", f"the kiosk ended on SIGTERM with {answer!r}, not exit 0")
        console.send("quit")
        machine.wait_for_end(ANSWER_WAIT)


SCENARIOS = {
    "uart": scenario_uart,
    "usb_adapter": scenario_usb_adapter,
    "usb_unplugged": scenario_usb_unplugged,
    "kiosk": scenario_kiosk,
    "kiosk_no_port": scenario_kiosk_no_port,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--kiosk", required=True)
    parser.add_argument("--page-server", required=True)
    parser.add_argument("--kiosk-device", required=True)
    parser.add_argument("--kiosk-home", required=True)
    parser.add_argument("--kiosk-http-port", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()

    try:
        guest.check_qemu_runs()
    except guest.CannotRun as e:
        if os.environ.get("CI"):
            print(f"FAILED: QEMU must run under CI: {e}", flush=True)
            return 1
        print(f"SKIPPED: QEMU cannot run here, so the real serial drivers are not tested: {e}",
              flush=True)
        return 77

    folder = os.path.join(os.path.abspath(args.work), args.scenario)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    started = time.monotonic()
    try:
        kernel, initramfs = guest.prepare(os.path.abspath(args.cache))
        SCENARIOS[args.scenario](args, kernel, initramfs, folder)
    except Failed as e:
        print(f"FAILED: {e}\n(console, trace and logs in {folder})", flush=True)
        return 1
    except Exception:
        traceback.print_exc()
        print(f"FAILED: the test broke (console, trace and logs in {folder})", flush=True)
        return 1
    log(f"passed in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
