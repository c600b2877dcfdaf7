#!/usr/bin/env python3
"""Checks what a deployer gets: `cmake --install` into a staging root, and the .deb of cpack.

Usage: packaging_test.py --stage ROOT --prefix PREFIX --build KIOSK_BUILD

ROOT holds an install made with DESTDIR=ROOT; PREFIX is its install prefix; KIOSK_BUILD is
the build folder it came from (for cpack).
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def run(*argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=240, **kwargs)


def installed_files():
    return {
        f"{ARGS.prefix}/corvent",
        "/etc/default/corvent",
        "/lib/systemd/system/corvent.service",
        "/lib/systemd/system/corvent.socket",
        "/usr/lib/sysusers.d/corvent.conf",
        "/usr/lib/tmpfiles.d/corvent.conf",
        "/usr/share/doc/corvent/changelog.gz",
        "/usr/share/doc/corvent/copyright",
        "/usr/share/corvent/corvent.rules.yml",
        "/usr/share/lintian/overrides/corvent",
    }


def unit_value(unit_text, key):
    values = re.findall(rf"^{key}=(.*)$", unit_text, re.MULTILINE)
    return values[-1] if values else None


class Install(unittest.TestCase):
    def setUp(self):
        self.root = ARGS.stage
        self.program = os.path.join(self.root, ARGS.prefix.lstrip("/"), "corvent")
        with open(os.path.join(self.root, "lib/systemd/system/corvent.service")) as f:
            self.unit = f.read()
        self.socket_unit_path = os.path.join(self.root, "lib/systemd/system/corvent.socket")

    def test_files(self):
        found = set()
        for folder, _, files in os.walk(self.root):
            for name in files:
                found.add("/" + os.path.relpath(os.path.join(folder, name), self.root))
        self.assertEqual(found, installed_files())
        self.assertTrue(os.access(self.program, os.X_OK))

    def test_unit_starts_the_installed_program_on_cage_with_the_sites_options(self):
        self.assertEqual(unit_value(self.unit, "EnvironmentFile"), "-/etc/default/corvent")
        # Unbraced, so that systemd splits the options into words.
        self.assertEqual(unit_value(self.unit, "ExecStart"),
                         f"/usr/bin/cage -s -- {ARGS.prefix}/corvent $CORVENT_OPTS")

    def test_options_file_has_an_accepted_example_for_every_option(self):
        with open(os.path.join(self.root, "etc/default/corvent")) as f:
            lines = f.read().splitlines()
        settings = [l for l in lines if l and not l.startswith("#")]
        self.assertEqual(settings, ['CORVENT_OPTS=""'])
        examples = [m.group(1) for m in
                    (re.fullmatch(r'#CORVENT_OPTS="(.*)"', l) for l in lines) if m]
        help_text = run(self.program, "--help", env={}).stdout
        options = set(re.findall(r"^\s+(--[a-z-]+)=", help_text, re.MULTILINE))
        self.assertEqual(options, {"--home-url", "--serial-device", "--device-address",
                                   "--http-port", "--allow-from", "--allow-pages",
                                   "--allow-dispense", "--metrics-file"})
        given = {word for example in examples for word in example.split()
                 if word.startswith("--")}
        self.assertEqual(given, options)
        # With no display the program ends with 1 once it has accepted its options, and with 2
        # when it refuses them. Split at white space, as systemd does.
        for example in [""] + examples:
            result = run(self.program, *example.split(), env={})
            self.assertEqual((result.returncode, result.stderr.split(": ", 1)[-1]),
                             (1, "Application Error: cannot open the display\n"), example)

    def test_reinstall_keeps_the_sites_options(self):
        with tempfile.TemporaryDirectory() as root:
            install = lambda: run("cmake", "--install", ARGS.build,
                                  env={**os.environ, "DESTDIR": root})
            self.assertEqual(install().returncode, 0)
            path = os.path.join(root, "etc/default/corvent")
            with open(path, "a") as f:
                f.write('CORVENT_OPTS="--http-port 8080"\n')
            with open(path, "rb") as f:
                edited = f.read()
            result = install()
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), edited)

    def test_unit_is_supervised(self):
        # Ready when the kiosk says so, from cage's child; restarted when its pings stop.
        self.assertEqual(unit_value(self.unit, "Type"), "notify")
        self.assertEqual(unit_value(self.unit, "NotifyAccess"), "all")
        self.assertEqual(unit_value(self.unit, "WatchdogSec"), "30")
        self.assertEqual(unit_value(self.unit, "Restart"), "always")

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_unit_is_valid(self):
        # cage need not be installed where the tests run: a stand-in takes its place, and
        # the unit is otherwise checked as it stands.
        with tempfile.TemporaryDirectory() as folder:
            cage = os.path.join(folder, "cage")
            with open(cage, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(cage, 0o755)
            unit = os.path.join(folder, "corvent.service")
            with open(unit, "w") as f:
                f.write(self.unit.replace("/usr/bin/cage ", f"{cage} "))
            socket_unit = shutil.copy(self.socket_unit_path, folder)
            result = run("systemd-analyze", "verify", "--man=no", unit, socket_unit, cwd=folder)
            self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_socket_hands_the_compiled_port_to_the_kiosk(self):
        # The end-to-end build compiles in port 80; the kiosk serves every IPv4 address.
        with open(self.socket_unit_path) as f:
            socket_unit = f.read()
        self.assertEqual(unit_value(socket_unit, "ListenStream"), "0.0.0.0:80")
        self.assertEqual(unit_value(socket_unit, "Backlog"), "15")
        self.assertEqual(unit_value(socket_unit, "WantedBy"), "sockets.target")

    @unittest.skipUnless(shutil.which("systemd-sysusers") and shutil.which("systemd-tmpfiles"),
                         "systemd is not installed")
    def test_user_and_folder(self):
        # The deployer's two set-up commands, run against a scratch root: the kiosk's user
        # exists and may write in the program's folder, where the sticky bit keeps the
        # program safe from it.
        with tempfile.TemporaryDirectory() as scratch:
            shutil.copytree(self.root, scratch, dirs_exist_ok=True, symlinks=True)
            os.makedirs(os.path.join(scratch, "etc"), exist_ok=True)
            result = run("systemd-sysusers", f"--root={scratch}", "corvent.conf")
            self.assertEqual(result.returncode, 0, result.stderr)
            result = run("systemd-tmpfiles", "--create", f"--root={scratch}", "corvent.conf")
            self.assertEqual(result.returncode, 0, result.stderr)

            with open(os.path.join(scratch, "etc/group")) as f:
                groups = {line.split(":")[0]: int(line.split(":")[2]) for line in f if ":" in line}
            with open(os.path.join(scratch, "etc/passwd")) as f:
                users = {line.split(":")[0]: line.split(":") for line in f if ":" in line}
            self.assertIn("corvent", users)
            self.assertEqual(users["corvent"][5], "/var/lib/corvent")
            folder = os.stat(os.path.join(scratch, ARGS.prefix.lstrip("/")))
            self.assertEqual(stat.S_IMODE(folder.st_mode), 0o1775)
            self.assertEqual((folder.st_uid, folder.st_gid), (0, groups["corvent"]))
            # The metrics file's folder: the kiosk's to write, anyone's (node exporter's) to read.
            metrics = os.stat(os.path.join(scratch, "run/corvent-metrics"))
            self.assertEqual(stat.S_IMODE(metrics.st_mode), 0o755)
            self.assertEqual((metrics.st_uid, metrics.st_gid),
                             (int(users["corvent"][2]), groups["corvent"]))


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="corvent-deb-")
        result = run("cpack", "--config", os.path.join(ARGS.build, "CPackConfig.cmake"),
                     "-B", cls.out)
        if result.returncode != 0:
            raise AssertionError(f"cpack failed:\n{result.stdout}\n{result.stderr}")
        debs = [n for n in os.listdir(cls.out) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.out, debs[0])
        cls.contents = os.path.join(cls.out, "contents")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.contents], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def depends(self):
        return {d.split()[0] for d in self.field("Depends").split(", ")}

    def test_control(self):
        self.assertEqual(self.field("Package"), "corvent")
        # What the unit runs is there without recommended packages too.
        self.assertEqual(self.field("Recommends"), "")
        self.assertEqual(self.field("Suggests"), "prometheus-node-exporter")
        self.assertLessEqual({"systemd", "cage", "xwayland", "seatd", "procps"}, self.depends())
        # Port 80 comes from the socket unit, not from a capability of the program file.
        self.assertNotIn("libcap2-bin", self.depends())

    def test_depends_on_the_package_of_every_library_the_program_links(self):
        program = os.path.join(self.contents, ARGS.prefix.lstrip("/"), "corvent")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                            run("readelf", "-d", program).stdout)
        self.assertIn("libwebkitgtk-6.0.so.4", needed)
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", program).stdout,
                                   re.MULTILINE))
        depends = self.depends()
        for library in needed:
            owner = run("dpkg", "-S", os.path.realpath(resolved[library]))
            if owner.returncode != 0:  # found through the merged /usr alias
                owner = run("dpkg", "-S", resolved[library])
            package = owner.stdout.split(":")[0]
            self.assertIn(package, depends, f"{library} comes from {package}")

    def test_holds_what_cmake_install_does(self):
        for path in installed_files() - {f"{ARGS.prefix}/corvent"}:
            with open(os.path.join(self.contents, path.lstrip("/")), "rb") as packaged, \
                 open(os.path.join(ARGS.stage, path.lstrip("/")), "rb") as installed:
                self.assertEqual(packaged.read(), installed.read(), path)
        self.assertTrue(os.access(os.path.join(self.contents, ARGS.prefix.lstrip("/"),
                                               "corvent"), os.X_OK))

    def control_files(self):
        control = os.path.join(self.out, "control")
        if not os.path.isdir(control):
            subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
        return control

    def test_sites_options_are_a_conffile(self):
        # dpkg then keeps the site's edits on upgrades, and asks before replacing them.
        with open(os.path.join(self.control_files(), "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/corvent"])

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_reports_only_the_overridden_tag(self):
        result = run("lintian", "--fail-on", "error,warning", self.deb)
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        # The override is what keeps the one tag quiet, and it covers nothing else.
        result = run("lintian", "--show-overrides", self.deb)
        tags = [line for line in result.stdout.splitlines() if not line.startswith("N:")]
        folder = ARGS.prefix.lstrip("/")
        self.assertEqual(tags, [f"O: corvent: dir-or-file-in-opt [{folder}/]",
                                f"O: corvent: dir-or-file-in-opt [{folder}/corvent]"])

    def test_maintainer_scripts(self):
        control = self.control_files()
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            result = run("sh", "-n", path)
            self.assertEqual(result.returncode, 0, f"{script}: {result.stderr}")
        with open(os.path.join(control, "postinst")) as f:
            postinst = f.read()
        self.assertIn("systemd-sysusers corvent.conf", postinst)
        self.assertIn("systemd-tmpfiles --create corvent.conf", postinst)
        self.assertNotIn("setcap", postinst)
        for script in ("postinst", "prerm", "postrm"):
            with open(os.path.join(control, script)) as f:
                self.assertIn("corvent.socket", f.read(), script)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stage", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
