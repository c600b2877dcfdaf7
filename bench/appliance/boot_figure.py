#!/usr/bin/env python3
"""Boot figure of the appliance: QEMU start to the unit active, and to the home page painted.

Two images from the same root file system, package, site file and overlay as the appliance
test's: the kiosk's, and its peer, whose unit starts cage with the bare browser window
(corvent-bench-webview) on the same page instead of the kiosk. Each is booted --runs times
(TCG, as in CI); the figure is the median of each, and the kiosk's against the peer's.

  python3 bench/appliance/boot_figure.py [--build build/bench] [--runs 3]

Needs root, and a build with CORVENT_BUILD_BENCH=ON (bench/run.sh makes build/bench).
"""

import argparse
import os
import shutil
import statistics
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
GOAL = 1.1


def boot(image, folder):
    """Seconds from QEMU's start to the unit active and to the page painted."""
    with appliance.Appliance(image, folder) as machine:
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
            raise appliance.Failed(f"no figure within {appliance.BOOT_WAIT:.0f} s in {folder}")
        return active, painted


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "bench"))
    parser.add_argument("--kiosk-build", help="build folder that cpack packs (default --build)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default=os.path.join(SOURCE, "build", "bench", "runs",
                                                       "appliance"))
    args = parser.parse_args()
    webview = os.path.join(args.build, "bench", "corvent-bench-webview")
    if not os.path.exists(webview):
        sys.exit(f"no {webview}: build with CORVENT_BUILD_BENCH=ON (bash bench/run.sh)")
    args.kiosk_build = args.kiosk_build or args.build
    args.cache = None
    os.makedirs(args.work, exist_ok=True)

    kiosk_image = appliance.build_image(args, os.path.join(args.work, "kiosk"))
    # The peer's image: the same, with the bare window and the unit that starts it.
    peer_folder = os.path.join(args.work, "peer")
    os.makedirs(peer_folder, exist_ok=True)
    extra = os.path.join(peer_folder, "extra")
    shutil.rmtree(extra, ignore_errors=True)
    os.makedirs(os.path.join(extra, "usr/local/bin"))
    shutil.copy2(webview, os.path.join(extra, "usr/local/bin"))
    drop_ins = os.path.join(extra, "etc/systemd/system/corvent.service.d")
    os.makedirs(drop_ins)
    with open(os.path.join(drop_ins, "peer.conf"), "w") as f:
        f.write(PEER_DROP_IN)
    peer_image = appliance.build_image(args, peer_folder, extra_overlay=extra)

    figures = {}
    for name, image in (("kiosk", kiosk_image), ("peer", peer_image)):
        runs = [boot(image, os.path.join(args.work, name, f"boot-{i}")) for i in range(args.runs)]
        figures[name] = (statistics.median(r[0] for r in runs),
                         statistics.median(r[1] for r in runs))
        appliance.log(f"{name}: {runs}")
    kiosk, peer = figures["kiosk"], figures["peer"]
    print("| QEMU start to | kiosk (s) | bare window (s) | ratio | goal |")
    print("|---|---|---|---|---|")
    print(f"| unit active | {kiosk[0]:.1f} | {peer[0]:.1f} | {kiosk[0] / peer[0]:.2f} | "
          f"≤ {GOAL} |")
    print(f"| home page painted | {kiosk[1]:.1f} | {peer[1]:.1f} | {kiosk[1] / peer[1]:.2f} | "
          f"≤ {GOAL} |")
    return 0 if kiosk[1] / peer[1] <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
