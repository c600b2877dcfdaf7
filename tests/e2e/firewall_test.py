#!/usr/bin/env python3
"""Checks the kiosk's firewall rules on a small network of namespaces made for the test.

Usage: firewall_test.py RULES README

The kiosk's namespace (198.51.100.1) loads RULES, for port 80 and then for 8080, and listens on
both ports; a peer
namespace holds the reservation server's address (198.51.100.10) and a stranger's
(198.51.100.20).
Exits 77 when nft is not installed.
"""

import os
import shutil
import socket
import subprocess
import sys
import time

KIOSK, SERVER, STRANGER = "198.51.100.1", "198.51.100.10", "198.51.100.20"
LISTENER = """
import socket, sys, threading
def serve(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen()
    while True:
        c, _ = s.accept()
        c.sendall(b"ok")
        c.close()
for port in (80, 8080):
    threading.Thread(target=serve, args=(port,), daemon=True).start()
print("listening", flush=True)
threading.Event().wait()
"""
PROBE = """
import socket, sys
source, target, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket()
s.settimeout(5)
s.bind((source, 0))
try:
    s.connect((target, port))
    print("reached" if s.recv(2) == b"ok" else "garbled")
except OSError:
    print("blocked")
"""


def run_in(pid, *argv, **kwargs):
    return subprocess.run(["nsenter", "-t", str(pid), "-n", *argv], check=True,
                          capture_output=True, text=True, timeout=60, **kwargs)


def new_network_namespace(started):
    """A process in a network namespace of its own; its pid names the namespace."""
    process = subprocess.Popen(["unshare", "--net", "sleep", "600"])
    started.append(process)
    # Until unshare has done its work the pid is still in this namespace.
    mine = os.readlink("/proc/self/ns/net")
    for _ in range(600):
        if os.readlink(f"/proc/{process.pid}/ns/net") != mine:
            return process.pid
        time.sleep(0.05)
    raise RuntimeError("unshare did not make a network namespace")


def main():
    rules_path, readme_path = sys.argv[1], sys.argv[2]
    if not shutil.which("nft"):
        print("nft is not installed (Debian package nftables): skipped")
        return 77
    with open(rules_path) as f:
        rules = f.read()
    table = rules[rules.index("table inet corvent {"):]
    with open(readme_path) as f:
        readme = f.read()
    shown = table.replace("$reservation_server", "192.0.2.10").replace("$http_port", "80")
    if shown not in readme:
        print("FAILED: the README does not show the rules of", rules_path)
        return 1

    started = []
    try:
        kiosk, peer = new_network_namespace(started), new_network_namespace(started)
        run_in(kiosk, "ip", "link", "add", "kiosk0", "type", "veth", "peer", "name", "peer0",
               "netns", str(peer))
        for pid, link, addresses in ((kiosk, "kiosk0", [KIOSK]),
                                     (peer, "peer0", [SERVER, STRANGER])):
            run_in(pid, "ip", "link", "set", "lo", "up")
            for address in addresses:
                run_in(pid, "ip", "address", "add", f"{address}/24", "dev", link)
            run_in(pid, "ip", "link", "set", link, "up")

        listener = subprocess.Popen(["nsenter", "-t", str(kiosk), "-n", sys.executable, "-c",
                                     LISTENER], stdout=subprocess.PIPE, text=True)
        started.append(listener)
        if listener.stdout.readline().strip() != "listening":
            print("FAILED: the listener did not start")
            return 1
        failed = 0
        # As shipped, then as a site whose kiosk listens on 8080 (--http-port) edits it.
        for http_port, other_port in ((80, 8080), (8080, 80)):
            local = rules.replace("define reservation_server = 192.0.2.10",
                                  f"define reservation_server = {SERVER}")
            local = local.replace("define http_port = 80", f"define http_port = {http_port}")
            for _ in range(2):  # loading twice must leave one table
                run_in(kiosk, "nft", "-f", "-", input=local)
            tables = run_in(kiosk, "nft", "list", "tables").stdout.split("\n")
            if [t for t in tables if t] != ["table inet corvent"]:
                print(f"FAILED: tables after loading twice: {tables}")
                failed += 1
            cases = [
                ("this machine", kiosk, "127.0.0.1", "127.0.0.1", http_port, "reached"),
                ("its own address", kiosk, KIOSK, KIOSK, http_port, "reached"),
                ("the reservation server", peer, SERVER, KIOSK, http_port, "reached"),
                ("another host", peer, STRANGER, KIOSK, http_port, "blocked"),
                ("another host, another port", peer, STRANGER, KIOSK, other_port, "reached"),
            ]
            for name, pid, source, target, port, expected in cases:
                got = run_in(pid, sys.executable, "-c", PROBE, source, target, str(port)).stdout
                verdict = "ok" if got.strip() == expected else "FAILED"
                failed += verdict != "ok"
                print(f"{verdict}: {name}, port {port}: {got.strip()} (want {expected})")
        return 1 if failed else 0
    finally:
        for process in reversed(started):
            process.kill()
            process.wait()


if __name__ == "__main__":
    sys.exit(main())
