#!/usr/bin/python3
"""The test's hands inside the appliance: runs the host's commands, arriving on a serial port.

A request is one line, "<id> <command in base64>"; the answer is one line,
"@@ <id> <exit code> <output in base64>". "@@ up <boot id>" says the agent has (re)started.
The command "write-back-watch" stops the kiosk and answers "@@ write-back" the moment a new
file appears beside Corvent.ini, so that the host can cut the power in the middle of it.
"""

import base64
import os
import subprocess
import sys
import termios
import time
import tty

PORT = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyS1"
# Corvent.ini beside the program may point elsewhere; its new copy appears beside the file.
INI = "/opt/corvent/Corvent.ini"


def main():
    fd = os.open(PORT, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    out = os.fdopen(os.dup(fd), "wb", buffering=0)
    inp = os.fdopen(fd, "rb", buffering=0)

    def say(text):
        out.write(text.encode() + b"\n")

    with open("/proc/sys/kernel/random/boot_id") as f:
        say("@@ up " + f.read().strip())
    buffer = b""
    while True:
        chunk = inp.read(1)
        if not chunk:
            time.sleep(0.1)
            continue
        if chunk != b"\n":
            buffer += chunk
            continue
        line, buffer = buffer.decode(errors="replace").strip(), b""
        parts = line.split(" ", 1)
        if len(parts) != 2:
            continue
        ident, encoded = parts
        try:
            command = base64.b64decode(encoded).decode()
        except ValueError:
            continue
        if command == "write-back-watch":
            folder = os.path.dirname(os.path.realpath(INI))
            before = set(os.listdir(folder))
            subprocess.run(["systemctl", "stop", "--no-block", "corvent.service"])
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                if set(os.listdir(folder)) - before:
                    say("@@ write-back")
                    break
            continue
        try:
            result = subprocess.run(["/bin/bash", "-c", command], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=300)
            code, output = result.returncode, result.stdout
        except subprocess.TimeoutExpired as e:
            code, output = 124, e.stdout or b""
        say(f"@@ {ident} {code} {base64.b64encode(output).decode()}")


main()
