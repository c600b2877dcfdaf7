"""A small QEMU machine with real serial drivers, for tests of the dispenser's line.

The guest runs Debian's own kernel (downloaded once as a package and unpacked, never
installed) and an initramfs written here: busybox, the few modules the tests need, and an init
that mounts the host's root read-only over virtio-9p, a writable share for the run's files,
and then runs the run's script in a chroot of the host's root. The guest's /tmp is its own,
but the host folders under /tmp that the run names stay visible at their own paths, so the
tests run from a clone anywhere, a path with spaces included. So a test program built on the
host runs unchanged in the guest, against the guest's 8250 UART or its USB-serial adapter.

The host side sees the guest's console (QEMU's standard input and output), the far end of the
dispenser's line (a socket), QEMU's monitor (QMP) and QEMU's trace of what the guest
programmed into the UART or the adapter.
"""

import ctypes
import fcntl
import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Failed  # noqa: E402,F401  (the guest's failures are the tests' own)

QEMU = "qemu-system-x86_64"
KERNEL_META_PACKAGE = "linux-image-amd64"
# virtio-9p for the host's root; xhci and ftdi_sio for the USB adapter. The 8250 UART driver
# is built into the kernel.
MODULES = ["virtio_pci", "9pnet_virtio", "9p", "xhci_pci", "ftdi_sio"]
TRACE_EVENTS = [
    "serial_update_parameters", "serial_write",
    "usb_serial_set_baud", "usb_serial_set_data", "usb_serial_handle_control",
    "usb_serial_set_flow_control", "usb_serial_set_xonxoff",
]
BOOT_WAIT = 240.0


class CannotRun(Exception):
    """QEMU itself cannot run on this machine."""


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


# ---------------------------------------------------------------------------------------------
# The kernel and the initramfs, prepared once and kept in the cache folder.

def _run(args, **kwargs):
    return subprocess.run(args, check=True, timeout=600, **kwargs)


def _kernel_package():
    out = subprocess.run(["apt-cache", "depends", KERNEL_META_PACKAGE], capture_output=True,
                         text=True, timeout=120).stdout
    for line in out.splitlines():
        m = re.match(r"\s*Depends:\s*(linux-image-\S+)", line)
        if m:
            return m.group(1)
    return None


def _download(package, folder):
    os.makedirs(folder, exist_ok=True)
    # apt drops to its own user for downloads and warns when that user cannot write here.
    try:
        os.chown(folder, pwd.getpwnam("_apt").pw_uid, -1)
    except (KeyError, PermissionError):
        pass
    for attempt in range(2):
        result = subprocess.run(["apt-get", "download", "-q", package], cwd=folder,
                                capture_output=True, text=True, timeout=600)
        debs = [f for f in os.listdir(folder) if f.startswith(package + "_") and
                f.endswith(".deb")]
        if result.returncode == 0 and debs:
            return os.path.join(folder, debs[0])
        if attempt == 0:
            # The package lists may be older than the mirror: the listed version is gone.
            subprocess.run(["apt-get", "update", "-qq"], timeout=600)
    raise Failed(f"apt-get download {package} failed: {result.stderr.strip()}")


def _elf_section(data, wanted):
    """The bytes of one section of a 64-bit little-endian ELF file."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_offset = headers[shstrndx][4]
    for name, _, _, _, offset, size in headers:
        end = data.index(b"\0", names_offset + name)
        if data[names_offset + name:end].decode() == wanted:
            return data[offset:offset + size]
    return b""


def _module_dependencies(path):
    with open(path, "rb") as f:
        info = _elf_section(f.read(), ".modinfo")
    for field in info.split(b"\0"):
        if field.startswith(b"depends="):
            return [d for d in field[8:].decode().split(",") if d]
    return []


def _modules_in_order(module_root, wanted):
    """Module files, each after the modules it needs (the host has no depmod to ask)."""
    files = {}
    for folder, _, names in os.walk(module_root):
        for name in names:
            if name.endswith(".ko"):
                files[name[:-3].replace("-", "_")] = os.path.join(folder, name)
    ordered, seen = [], set()

    def visit(name):
        key = name.replace("-", "_")
        if key in seen:
            return
        seen.add(key)
        if key not in files:
            raise Failed(f"the guest kernel has no module {name}")
        for dependency in _module_dependencies(files[key]):
            visit(dependency)
        ordered.append((key, files[key]))

    for name in wanted:
        visit(name)
    return ordered


INIT_SCRIPT = r"""#!/bin/busybox sh
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /lib/modules/order); do
  insmod /lib/modules/$m.ko || echo "@@ init: insmod $m failed"
done
# The share says where it lives on the host and which host folders the run needs: names may
# hold spaces, which the kernel's command line cannot carry.
mkdir -p /share /hosttmp
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share ||
  echo "@@ init: no share"
IFS= read -r share < /share/.host-path
mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=262144,cache=loose hostroot /host ||
  echo "@@ init: no host root"
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mkdir -p /host/dev/shm /host/dev/pts
# The guest gets a /tmp of its own, but the host's stays reachable: the run's programs may
# live there (a clone under /tmp), and are bound back at the same paths, still read-only.
mount --bind /host/tmp /hosttmp
for d in /host/tmp /host/run /host/dev/shm; do mount -t tmpfs -o mode=1777 tmpfs $d; done
mount -t devpts devpts /host/dev/pts
while IFS= read -r kept; do
  case "$kept" in
    /tmp/?*) top="${kept#/tmp/}"; top="${top%%/*}"
      [ -e "/host/tmp/$top" ] && continue
      if [ -d "/hosttmp/$top" ]; then mkdir -p "/host/tmp/$top"; else touch "/host/tmp/$top"; fi
      mount --bind "/hosttmp/$top" "/host/tmp/$top" || echo "@@ init: cannot keep /tmp/$top" ;;
  esac
done < /share/.host-keep
# Last, so the writable share lies over its read-only view from the host's tree.
mkdir -p "/host$share" 2>/dev/null
mount --bind /share "/host$share" || echo "@@ init: no share at $share"
ip link set lo up
echo "@@ init: up"
chroot /host /bin/sh "$share/guest.sh"
echo "@@ init: script ended $?"
poweroff -f
"""


def _cpio_newc(entries):
    """A newc cpio archive of (name, mode, data, rdev_major, rdev_minor) entries."""
    out = bytearray()
    for ino, (name, mode, data, major, minor) in enumerate(entries + [("TRAILER!!!", 0, b"",
                                                                          0, 0)], start=1):
        encoded = name.encode() + b"\0"
        header = "070701" + "".join(f"{v:08x}" for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, major, minor, len(encoded), 0))
        out += header.encode() + encoded
        out += b"\0" * (-len(out) % 4)
        out += data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def prepare(cache):
    """Returns (kernel image, initramfs) in cache, making them on the first call."""
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        package = _kernel_package()
        if package is None:
            subprocess.run(["apt-get", "update", "-qq"], timeout=600)
            package = _kernel_package()
        if package is None:
            raise Failed(f"apt-cache knows no {KERNEL_META_PACKAGE}")
        root = os.path.join(cache, package)
        unpacked = os.path.join(root, ".unpacked")
        if not os.path.exists(unpacked):
            log(f"fetching the guest kernel {package}")
            deb = _download(package, os.path.join(cache, "download"))
            shutil.rmtree(root, ignore_errors=True)
            _run(["dpkg-deb", "-x", deb, root])
            os.unlink(deb)
            open(unpacked, "w").close()
        # A new init or module list makes a new initramfs.
        recipe = hashlib.sha256((INIT_SCRIPT + ",".join(MODULES)).encode()).hexdigest()[:12]
        initramfs = os.path.join(cache, f"{package}-{recipe}.initramfs")
        if not os.path.exists(initramfs):
            modules = _modules_in_order(os.path.join(root, "lib", "modules"), MODULES)
            entries = [(d, stat.S_IFDIR | 0o755, b"", 0, 0) for d in (
                "bin", "sbin", "usr", "usr/bin", "usr/sbin", "proc", "sys", "dev", "host",
                "lib", "lib/modules")]
            entries.append(("dev/console", stat.S_IFCHR | 0o600, b"", 5, 1))
            with open("/bin/busybox", "rb") as f:
                entries.append(("bin/busybox", stat.S_IFREG | 0o755, f.read(), 0, 0))
            entries.append(("init", stat.S_IFREG | 0o755, INIT_SCRIPT.encode(), 0, 0))
            for name, path in modules:
                with open(path, "rb") as f:
                    entries.append((f"lib/modules/{name}.ko", stat.S_IFREG | 0o644, f.read(),
                                    0, 0))
            order = "".join(name + "\n" for name, _ in modules).encode()
            entries.append(("lib/modules/order", stat.S_IFREG | 0o644, order, 0, 0))
            with open(initramfs + ".new", "wb") as f:
                f.write(_cpio_newc(entries))
            os.replace(initramfs + ".new", initramfs)
        kernels = [f for f in os.listdir(os.path.join(root, "boot")) if f.startswith("vmlinuz")]
        return os.path.join(root, "boot", kernels[0]), initramfs


def check_qemu_runs():
    """Raises CannotRun when QEMU cannot start a machine at all on this host."""
    if shutil.which(QEMU) is None:
        raise CannotRun(f"{QEMU} is not installed (scripts/setup.sh installs it)")
    try:
        result = subprocess.run([QEMU, "-accel", "tcg", "-machine", "none", "-nodefaults",
                                 "-display", "none", "-S", "-qmp", "stdio"],
                                input=b'{"execute":"qmp_capabilities"}\n{"execute":"quit"}\n',
                                capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise CannotRun(f"{QEMU} does not start: {e}")
    if result.returncode != 0:
        raise CannotRun(f"{QEMU} does not start: {result.stderr.decode(errors='replace')}")


# ---------------------------------------------------------------------------------------------
# One running machine.

def _die_with_parent():
    # QEMU must not outlive the test, whatever ends it (ctest's timeout included).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Console:
    """The guest's console: lines as they come, and commands sent to it."""

    def __init__(self, process, log_path):
        self._process = process
        self._lines = []
        self._cond = threading.Condition()
        self._log = open(log_path, "w", encoding="utf-8")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        self.cursor = 0

    def _read(self):
        for raw in self._process.stdout:
            line = raw.decode("latin-1").rstrip("\r\n")
            self._log.write(f"{time.monotonic():.3f} {line}\n")
            self._log.flush()
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._lines.append(None)
            self._cond.notify_all()

    def send(self, text):
        self._log.write(f"{time.monotonic():.3f} >>> {text}\n")
        self._process.stdin.write(text.encode() + b"\n")
        self._process.stdin.flush()

    def lines(self):
        with self._cond:
            return [line for line in self._lines if line is not None]

    def expect(self, pattern, timeout, what=None):
        """The first line after the cursor that matches; the cursor moves past it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                while self.cursor < len(self._lines):
                    line = self._lines[self.cursor]
                    self.cursor += 1
                    if line is None:
                        raise Failed(f"the guest stopped while waiting for {what or pattern}")
                    m = regex.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failed(f"waited {timeout:.0f} s for {what or pattern!r}")
                self._cond.wait(left)

    def answer(self, timeout=60):
        """The probe's next answer line, without its marker."""
        return self.expect(r"^@@ (?!init:)(.*)$", timeout, "the guest's answer").group(1)


def connect_unix(path, what, timeout=60):
    """A stream socket connected to `path`, which QEMU offers once it has started."""
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise Failed(f"QEMU did not offer {what} {path}")
            time.sleep(0.05)


def read_ppm(path):
    """Width, height and RGB bytes of the binary PPM that QEMU's screendump writes."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[at + 1:]


class Line:
    """The host's end of the dispenser's line: every byte with the time it arrived."""

    def __init__(self, path):
        self._sock = connect_unix(path, "the line's socket")
        self._received = []  # (wall-clock time, byte)
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self._sock.recv(4096)
            except OSError:
                return
            if not data:
                return
            now = time.time()
            with self._cond:
                self._received.extend((now, b) for b in data)
                self._cond.notify_all()

    def send(self, data):
        self._sock.sendall(data)

    def received(self):
        with self._cond:
            return list(self._received)

    def wait_for(self, count, timeout, what):
        """Waits until count bytes in all have arrived; returns them with their times."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    got = bytes(b for _, b in self._received).hex(" ")
                    raise Failed(f"waited {timeout:.0f} s for {what}; the line has [{got}]")
                self._cond.wait(left)
            return list(self._received)

    def close(self):
        self._sock.close()


class Monitor:
    """QEMU's machine protocol, for pulling out and putting back a device."""

    def __init__(self, path):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(30)
        self._sock.connect(path)
        self._file = self._sock.makefile("rwb")
        self._file.readline()  # greeting
        self.execute("qmp_capabilities")

    def execute(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self._file.write(json.dumps(message).encode() + b"\n")
        self._file.flush()
        while True:
            reply = json.loads(self._file.readline())
            if "error" in reply:
                raise Failed(f"QEMU refused {command}: {reply['error']}")
            if "return" in reply:
                return reply["return"]

    def close(self):
        self._sock.close()


def _option(value):
    """A value inside one of QEMU's comma-separated options."""
    return value.replace(",", ",,")


class Machine:
    """A QEMU guest; use it in a with statement so QEMU is killed on every way out."""

    def __init__(self, kernel, initramfs, folder, devices, memory=512, extra_accel="",
                 line_chardev=True, keep=()):
        """`keep`: host paths the guest's script uses (programs, scripts); the folders under
        /tmp that hold them stay visible in the guest, as does the run's own folder."""
        self.folder = folder
        self.share = os.path.join(folder, "share")
        os.makedirs(self.share, exist_ok=True)
        with open(os.path.join(self.share, ".host-path"), "w") as f:
            f.write(self.share + "\n")
        with open(os.path.join(self.share, ".host-keep"), "w") as f:
            for path in (folder, *keep):
                f.write(os.path.realpath(path) + "\n")
        self.trace_path = os.path.join(folder, "trace.log")
        self.line_path = os.path.join(folder, "line.sock")
        self.qmp_path = os.path.join(folder, "qmp.sock")
        for path in (self.trace_path, self.line_path, self.qmp_path):
            if os.path.lexists(path):
                os.unlink(path)
        args = [QEMU, "-accel", "tcg" + extra_accel, "-nodefaults", "-display", "none",
                "-no-reboot", "-m", str(memory), "-cpu", "max", "-msg", "timestamp=on",
                "-kernel", kernel, "-initrd", initramfs,
                "-append", "console=ttyS0,115200 loglevel=1 panic=-1",
                "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
                "-qmp", f"unix:{_option(self.qmp_path)},server=on,wait=off",
                "-D", self.trace_path,
                "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,"
                          "multidevs=remap",
                "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
                "-fsdev", f"local,id=share,path={_option(self.share)},security_model=none",
                "-device", "virtio-9p-pci,fsdev=share,mount_tag=share"]
        if line_chardev:
            args += ["-chardev",
                     f"socket,id=line,path={_option(self.line_path)},server=on,wait=off"]
        for event in TRACE_EVENTS:
            args += ["-trace", event]
        args += devices
        self.args = args
        self.process = None
        self.console = None
        self.line = None
        self.monitor = None

    def write_script(self, text):
        with open(os.path.join(self.share, "guest.sh"), "w") as f:
            f.write(text)

    def __enter__(self):
        log("starting: " + " ".join(self.args))
        self._stderr = open(os.path.join(self.folder, "qemu.stderr"), "wb")
        self.process = subprocess.Popen(self.args, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self._stderr,
                                        preexec_fn=_die_with_parent)
        self.console = Console(self.process, os.path.join(self.folder, "console.log"))
        if any(a.startswith("socket,id=line") for a in self.args):
            self.line = Line(self.line_path)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.qmp_path):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise Failed("QEMU did not start: " + self.qemu_errors())
            time.sleep(0.05)
        self.monitor = Monitor(self.qmp_path)
        self.console.expect(r"^@@ init: up", BOOT_WAIT, "the guest to boot")
        return self

    def __exit__(self, *exc):
        for part in (self.monitor, self.line):
            if part is not None:
                try:
                    part.close()
                except OSError:
                    pass
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        if self.process is not None:
            self.process.wait(timeout=30)
        self._stderr.close()
        return False

    def wait_for_end(self, timeout):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"the guest did not power off within {timeout:.0f} s")

    def qemu_errors(self):
        try:
            with open(os.path.join(self.folder, "qemu.stderr"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def trace(self):
        """QEMU's trace events so far: (wall-clock time, name, text)."""
        events = []
        with open(self.trace_path, errors="replace") as f:
            for line in f:
                m = re.match(r"^\d+@(\d+\.\d+):(\w+) (.*)$", line.rstrip("\n"))
                if m:
                    events.append((float(m.group(1)), m.group(2), m.group(3)))
        return events
