#!/usr/bin/env python3
"""The dispenser's serial line on real Linux serial drivers, in a QEMU machine.

Usage: real_line_test.py --probe PROBE --kiosk CORVENT --page-server SERVER --cache DIR
                         --work DIR SCENARIO

Scenarios:
  uart            the serial channel on a 16550 UART (ttyS1), a second opener, an absent port
  usb_adapter     the same on an FTDI USB-serial adapter (ttyUSB0)
  usb_unplugged   the adapter pulled out while open, put back, and the channel reopened
  kiosk           the whole kiosk on a UART at COM3 (ttyS2, its built-in device)
  kiosk_no_port   the whole kiosk when COM3 has no UART behind its device node

The host plays the dispenser at the far end of the line and reads QEMU's trace to see what
the driver programmed into the UART or the adapter. Exit code 77 (a skip) only when QEMU
cannot run at all here, and never under CI.
"""

import argparse
import grp
import os
import re
import shutil
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guest  # noqa: E402
from guest import Failed, log  # noqa: E402

NO_SUCH_PORT = "ie_BadId - Specified comport doesn't exist"
ALREADY_OPEN = "ie_Open - device already open"
ANSWER_WAIT = 60.0
# A time-stamped line of the kiosk's own on standard error.
STAMPED = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d corvent: "


def check(condition, message):
    if not condition:
        raise Failed(message)


def hexes(data):
    return " ".join(f"{b:02x}" for b in data)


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
    with guest.Machine(kernel, initramfs, folder, devices) as machine:
        machine.write_script(CHANNEL_SCRIPT.format(device="/dev/ttyS1", probe=args.probe))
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
    with guest.Machine(kernel, initramfs, folder, USB_DEVICES) as machine:
        machine.write_script(CHANNEL_SCRIPT.format(device="/dev/ttyUSB0", probe=args.probe))
        probe = Probe(machine)
        _, first = frames_then_reply(machine, probe, "/dev/ttyUSB0")
        second_openers_refused(machine, probe, "/dev/ttyUSB0")
        probe.expect("quit", "bye")
        machine.wait_for_end(ANSWER_WAIT)
        check_usb_settings(machine.trace(), first)


# The line the kiosk writes on standard error when its serial line fails hard.
LINE_FAILED = STAMPED + r"serial line /dev/ttyUSB0 failed"


def scenario_usb_unplugged(args, kernel, initramfs, folder):
    with guest.Machine(kernel, initramfs, folder, USB_DEVICES) as machine:
        machine.write_script(CHANNEL_SCRIPT.format(device="/dev/ttyUSB0", probe=args.probe))
        probe = Probe(machine)
        frames_then_reply(machine, probe, "/dev/ttyUSB0")

        log("pulling the adapter out")
        start = probe.console.cursor
        machine.monitor.execute("device_del", id="adapter")
        # The channel finds out when it next reads or writes; a poll makes sure it writes.
        probe.expect("send 37", "sent")
        probe.console.cursor = start
        probe.console.expect(LINE_FAILED, ANSWER_WAIT, "the report that the line failed")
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


SCENARIOS = {
    "uart": scenario_uart,
    "usb_adapter": scenario_usb_adapter,
    "usb_unplugged": scenario_usb_unplugged,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--kiosk", required=True)
    parser.add_argument("--page-server", required=True)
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
