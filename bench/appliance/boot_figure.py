#!/usr/bin/env python3
"""Boot figure of the appliance: QEMU start to the unit active, and to the home page painted.

The kiosk's image, from the same root file system, package, site file and overlay as the
appliance test's, against one or both of:
  peer  the same image whose unit starts cage with the bare browser window
        (corvent-bench-webview) on the same page instead of the kiosk;
  old   the image as it was before the root slots (MBR, syslinux, one writable ext4 root), made
        by that day's builder from the repository's history with the same .deb, site file and
        overlay, and booted with the PC's legacy firmware.
Each image boots once first, to the page and a clean power-off kept in the image (and, under
UEFI, in the firmware's variables), so that no figure is a machine's first boot. Then the images boot in turn, --runs rounds (TCG, as in CI),
so that the host's load falls on all alike; the figure is the median of each, and the kiosk's
against the others'.

  python3 bench/appliance/boot_figure.py [--against peer|old|both] [--build build/bench]
          [--kiosk-build DIR] [--runs 3] [--work DIR] [--old-cache DIR]

Needs root; the peer needs a build with CORVENT_BUILD_BENCH=ON (bench/run.sh makes build/bench),
the old image this repository's history.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "appliance"))
import appliance_test as appliance  # noqa: E402

HOME = "http://127.0.0.1:9922/resv_statuses/check_resv"
PEER_DROP_IN = f"""\
# The peer: cage with the bare browser window, which tells systemd nothing.
[Service]
Type=simple
ExecStart=
ExecStart=/usr/bin/cage -s -- /usr/local/bin/corvent-bench-webview {HOME}
ExecStop=
"""
# The last builder of the MBR image: the parent of the change to UEFI and root slots.
OLD_BUILDER = "3b7cfd22028e7905c6268895df2e846dbced77e9:scripts/build-appliance.sh"
# Beside build-appliance.sh's own cache, not in it: each keeps its three last root file
# systems, and the old one's would push out those the tests use.
OLD_CACHE = "/var/cache/corvent-appliance-mbr"
KERNEL_ARGS = "console=ttyS0,115200"
GOAL = 1.1


def wait_figures(machine):
    """Seconds from QEMU's start to the unit active, to the page painted and to Linux's start
    (the firmware's and the boot loader's share: the guest's uptime against this clock)."""
    machine.agent.wait_up()
    active = painted = None
    deadline = time.monotonic() + appliance.BOOT_WAIT
    while (active is None or painted is None) and time.monotonic() < deadline:
        now = time.monotonic() - machine.started
        if active is None and appliance.active(machine):
            active = now
        if painted is None:
            shot = machine.screenshot("boot")
            if appliance.colour_count(shot[2], appliance.PAGE_BUTTON_COLOUR) >= 2000:
                painted = time.monotonic() - machine.started
        time.sleep(0.5)
    if active is None or painted is None:
        raise appliance.Failed(f"no figure within {appliance.BOOT_WAIT:.0f} s in "
                               f"{machine.folder}")
    before = time.monotonic()
    uptime = float(machine.agent.out("cat /proc/uptime").split()[0])
    kernel = (before + time.monotonic()) / 2 - machine.started - uptime
    return active, painted, kernel


def boot(image, folder, uefi, firmware_vars):
    machine = appliance.Appliance(image, folder, uefi=uefi)
    if firmware_vars:
        shutil.copyfile(firmware_vars, machine.vars)
    with machine:
        return wait_figures(machine)


def prime(image, folder, uefi):
    """The image's first boot, kept in it: on the old image's writable root, systemd's first
    boot makes the machine id and enables units by preset, which no later boot repeats; under
    UEFI the firmware's first boot finds the disk's boot loader and records its boot entries in
    its variables, which a machine keeps as it keeps its disk. Returns those variables' file."""
    with appliance.Appliance(image, folder, uefi=uefi) as machine:
        appliance.log(f"first boot of {image}: {wait_figures(machine)}")
        machine.agent.send("systemctl poweroff")
        machine.process.wait(timeout=appliance.WAIT)
    subprocess.run(["qemu-img", "commit", "-q", machine.disk], check=True, timeout=600)
    return machine.vars if uefi else None


def peer_image(args, webview):
    """The kiosk's image with the bare window and the unit that starts it."""
    folder = os.path.join(args.work, "peer")
    os.makedirs(folder, exist_ok=True)
    extra = os.path.join(folder, "extra")
    shutil.rmtree(extra, ignore_errors=True)
    os.makedirs(os.path.join(extra, "usr/local/bin"))
    shutil.copy2(webview, os.path.join(extra, "usr/local/bin"))
    drop_ins = os.path.join(extra, "etc/systemd/system/corvent.service.d")
    os.makedirs(drop_ins)
    with open(os.path.join(drop_ins, "peer.conf"), "w") as f:
        f.write(PEER_DROP_IN)
    return appliance.build_image(args, folder, extra_overlay=extra)


def old_image(args, kiosk_folder):
    """The MBR image, from the very .deb and overlay that the kiosk's image was built with.

    The overlay needs nothing of the slots: the agent, the page and the unit's longer start
    bound work on the old root as they are, and the update link's network file stays unused
    (no network device here, and systemd-networkd reads it only when started)."""
    folder = os.path.join(args.work, "old")
    os.makedirs(folder, exist_ok=True)
    shown = subprocess.run(["git", "-C", SOURCE, "show", OLD_BUILDER], capture_output=True,
                           text=True, timeout=60)
    if shown.returncode != 0:
        sys.exit(f"no old builder in this clone's history ({OLD_BUILDER}): {shown.stderr}")
    builder = os.path.join(folder, "build-appliance.sh")
    with open(builder, "w") as f:
        f.write(shown.stdout)
    debs = [f for f in os.listdir(os.path.join(kiosk_folder, "deb")) if f.endswith(".deb")]
    image = os.path.join(folder, "appliance.img")
    command = ["bash", builder, "--deb", os.path.join(kiosk_folder, "deb", debs[0]),
               "--site-defaults", os.path.join(SOURCE, "tests", "appliance", "site", "corvent"),
               "--overlay", os.path.join(kiosk_folder, "overlay"), "--extra-packages", "python3",
               "--kernel-args", KERNEL_ARGS, "--cache", args.old_cache, "--output", image]
    appliance.log("running: " + " ".join(command))
    output = os.path.join(folder, "build-appliance.log")
    with open(output, "w") as out:
        result = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, timeout=1800)
    appliance.check(result.returncode == 0, f"the old builder failed; see {output}")
    return image


def other_machines():
    """QEMU processes running on this machine (between our boots, all of them others')."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                count += f.read().startswith("qemu-system")
        except OSError:
            pass
    return count


def table(kiosk, other, label, note=""):
    print(f"| QEMU start to | kiosk (s) | {label} (s) | ratio | goal |")
    print("|---|---|---|---|---|")
    print(f"| Linux started | {kiosk[2]:.1f} | {other[2]:.1f} | | |")
    print(f"| unit active | {kiosk[0]:.1f} | {other[0]:.1f} | {kiosk[0] / other[0]:.2f} | "
          f"{note} |")
    print(f"| home page painted | {kiosk[1]:.1f} | {other[1]:.1f} | "
          f"{kiosk[1] / other[1]:.2f} | ≤ {GOAL} |")
    print()
    return kiosk[1] / other[1] <= GOAL


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", choices=("peer", "old", "both"), default="both")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "bench"))
    parser.add_argument("--kiosk-build", help="build folder that cpack packs (default --build)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default=os.path.join(SOURCE, "build", "bench", "runs",
                                                       "appliance"))
    parser.add_argument("--old-cache", default=OLD_CACHE,
                        help="the old builder's root file system cache")
    args = parser.parse_args()
    webview = os.path.join(args.build, "bench", "corvent-bench-webview")
    if args.against != "old" and not os.path.exists(webview):
        sys.exit(f"no {webview}: build with CORVENT_BUILD_BENCH=ON (bash bench/run.sh), "
                 "or --against old")
    args.kiosk_build = args.kiosk_build or args.build
    args.cache = None
    os.makedirs(args.work, exist_ok=True)

    kiosk_folder = os.path.join(args.work, "kiosk")
    images = {"kiosk": (appliance.build_image(args, kiosk_folder), True)}
    if args.against in ("peer", "both"):
        images["peer"] = (peer_image(args, webview), True)
    if args.against in ("old", "both"):
        images["old"] = (old_image(args, kiosk_folder), False)
    firmware_vars = {name: prime(image, os.path.join(args.work, name, "first-boot"), uefi)
                     for name, (image, uefi) in images.items()}

    runs = {name: [] for name in images}
    loads, others = [], []
    for i in range(args.runs):
        for name, (image, uefi) in images.items():
            loads.append(os.getloadavg()[0])
            others.append(other_machines())
            runs[name].append(boot(image, os.path.join(args.work, name, f"boot-{i}"), uefi,
                                   firmware_vars[name]))
            appliance.log(f"{name} boot {i}: {runs[name][-1]}, load {loads[-1]:.2f}, "
                          f"{others[-1]} other QEMU machines")
    medians = {name: [statistics.median(r[i] for r in runs[name]) for i in range(3)]
               for name in runs}

    met = True
    if "peer" in medians:
        met &= table(medians["kiosk"], medians["peer"], "bare window",
                     "(the peer's is only cage started)")
    if "old" in medians:
        met &= table(medians["kiosk"], medians["old"], "old image")
    for name in runs:
        print(f"{name} (active/painted/Linux): "
              + ", ".join("/".join(f"{t:.1f}" for t in r) for r in runs[name]) + " s")
    print(f"host load average (1 min) at the boots' starts: median {statistics.median(loads):.2f}"
          f" ({min(loads):.2f} to {max(loads):.2f}) on {os.cpu_count()} cores; other QEMU "
          f"machines running: {min(others)} to {max(others)}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
