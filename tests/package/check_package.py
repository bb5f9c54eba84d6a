#!/usr/bin/python3
"""The Debian package as a user gets it: cpack builds it from the build
folder's install rules, then its contents (the program, the menu entry and
the hicolor icons, nothing else, no build-tree RUNPATH) and its dependencies
are checked, the latter by apt resolving an install of the .deb on this
system (simulated: nothing is installed); then the unpacked program is
started through its menu entry and shows its wizard.

    check_package.py BUILD_DIR [OUT_DIR]

Exits 77 (skipped) when the build folder has no package rules or no desktop
program yet."""

import configparser
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
EXECUTABLE = "usr/bin/lumidock"
DESKTOP_ENTRY = "usr/share/applications/app.lumidock.desktop"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
ICON_NAME = "app.lumidock"
POLKIT_POLICY = "usr/share/polkit-1/actions/app.lumidock.firewall.policy"
# Libraries the program cannot start without, whatever else it links.
NEEDED_PACKAGES = ("libgtk-3-0", "libwebkit2gtk-4.1-0")


def run(cmd, timeout=600, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def fail(problems):
    for problem in problems:
        print("FAIL:", problem)
    sys.exit(1)


def build_package(build_dir, out_dir):
    config = os.path.join(build_dir, "CPackConfig.cmake")
    if not os.path.exists(config):
        print("skipped: %s has no package rules (CPackConfig.cmake)" % build_dir)
        sys.exit(SKIP)
    with open(config) as f:
        if "lumidock" not in f.read():
            print("skipped: the package rules name no lumidock package")
            sys.exit(SKIP)
    built = run(["cpack", "-G", "DEB", "--config", config, "-B", out_dir], timeout=1200, cwd=build_dir)
    print(built.stdout[-3000:], built.stderr[-3000:])
    if built.returncode != 0:
        fail(["cpack failed with %d" % built.returncode])
    debs = glob.glob(os.path.join(out_dir, "lumidock_*.deb"))
    if len(debs) != 1:
        fail(["cpack made %r, not one lumidock_….deb" % sorted(os.listdir(out_dir))])
    return debs[0]


def unpack(deb, folder):
    unpacked = run(["dpkg-deb", "-x", deb, folder])
    if unpacked.returncode != 0:
        fail(["dpkg-deb -x: " + unpacked.stderr])


def files_of(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def check_polkit_policy(path):
    """The firewall helper's action: for the packaged program with its
    switch, a message in English and German, the password kept a while."""
    if not os.path.exists(path):
        return []
    import xml.etree.ElementTree as ElementTree
    try:
        actions = ElementTree.parse(path).getroot().findall("action")
    except ElementTree.ParseError as error:
        return ["%s is no XML: %s" % (POLKIT_POLICY, error)]
    if [a.get("id") for a in actions] != ["app.lumidock.firewall-allow"]:
        return ["%s has the actions %r" % (POLKIT_POLICY, [a.get("id") for a in actions])]
    action = actions[0]
    lang = "{http://www.w3.org/XML/1998/namespace}lang"
    problems = []
    annotations = {a.get("key"): a.text for a in action.findall("annotate")}
    if annotations.get("org.freedesktop.policykit.exec.path") != "/" + EXECUTABLE:
        problems.append("the polkit action is for %r" % annotations.get("org.freedesktop.policykit.exec.path"))
    if annotations.get("org.freedesktop.policykit.exec.argv1") != "--firewall-allow":
        problems.append("the polkit action is not limited to --firewall-allow")
    if action.findtext("defaults/allow_active") != "auth_admin_keep":
        problems.append("the polkit action does not ask for an administrator")
    for tag in ("description", "message"):
        if sorted(e.get(lang, "en") for e in action.findall(tag)) != ["de", "en"]:
            problems.append("the polkit action's %s is not in English and German" % tag)
    return problems


def check_contents(root):
    problems = []
    expected = {EXECUTABLE, DESKTOP_ENTRY, POLKIT_POLICY, "usr/share/icons/hicolor/scalable/apps/%s.svg" % ICON_NAME}
    expected |= {"usr/share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, ICON_NAME) for s in ICON_SIZES}
    present = files_of(root)
    if not os.path.exists(os.path.join(root, EXECUTABLE)):
        print("skipped: the package holds no desktop program yet; it holds %s" % sorted(present))
        sys.exit(SKIP)
    for missing in sorted(expected - present):
        problems.append("missing from the package: " + missing)
    for extra in sorted(present - expected):
        problems.append("not expected in the package: " + extra)

    exe = os.path.join(root, EXECUTABLE)
    if not os.access(exe, os.X_OK):
        problems.append(EXECUTABLE + " is not executable")
    dynamic = run(["readelf", "-d", exe]).stdout
    for line in dynamic.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            problems.append("the program carries a library path from the build: " + line.strip())

    problems += check_polkit_policy(os.path.join(root, POLKIT_POLICY))

    # Each icon is a PNG of the size its folder names.
    for size in ICON_SIZES:
        path = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, ICON_NAME))
        if os.path.exists(path):
            seen = run(["identify", "-format", "%m %wx%h", path]).stdout.strip()
            if seen != "PNG %dx%d" % (size, size):
                problems.append("%s is %r" % (path, seen))

    entry_path = os.path.join(root, DESKTOP_ENTRY)
    if os.path.exists(entry_path):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(entry_path, encoding="utf-8")
        if not entry.has_section("Desktop Entry"):
            problems.append("the menu entry has no [Desktop Entry] group")
        else:
            group = entry["Desktop Entry"]
            for key, value in (("Type", "Application"), ("Name", "Lumidock"), ("Icon", ICON_NAME)):
                if group.get(key) != value:
                    problems.append("menu entry %s=%r, not %r" % (key, group.get(key), value))
            command = group.get("Exec", "").split()
            # The menu starts the installed program, found on PATH or by its
            # absolute path.
            if not command or command[0] not in ("lumidock", "/" + EXECUTABLE):
                problems.append("menu entry Exec=%r does not start /%s" % (group.get("Exec"), EXECUTABLE))
    return problems


def packages_of_needed_libraries(exe):
    """The Debian packages that hold the shared libraries the program names
    (its NEEDED entries), as this system resolves them."""
    cache = run(["ldconfig", "-p"]).stdout
    packages = {}
    for soname in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", exe]).stdout):
        match = re.search(r"^\s*" + re.escape(soname) + r" \(libc6,x86-64\) => (\S+)$", cache, re.M)
        if not match:
            packages[soname] = None
            continue
        path = os.path.realpath(match.group(1))
        owner = run(["dpkg", "-S", path])
        if owner.returncode != 0:
            # usrmerge: dpkg may know the file under /lib rather than /usr/lib.
            owner = run(["dpkg", "-S", re.sub(r"^/usr/lib/", "/lib/", path)])
        packages[soname] = owner.stdout.split(":")[0] if owner.returncode == 0 else None
    return packages


def provided_by(package):
    """The virtual names a package provides: a library's shlibs entry may name
    one of them (libspdlog1.10 provides libspdlog1.10-fmt9) instead of the
    package itself."""
    shown = run(["apt-cache", "show", package])
    names = set()
    for line in shown.stdout.splitlines():
        if line.startswith("Provides:"):
            names.update(re.split(r"[ (]", p.strip())[0] for p in line[len("Provides:"):].split(",") if p.strip())
    return names


def check_dependencies(deb, needed):
    problems = []
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout.strip()
    print("Depends:", depends)
    declared = {re.split(r"[ (]", d.strip())[0] for d in depends.split(",") if d.strip()}
    for package in NEEDED_PACKAGES:
        if package not in declared:
            problems.append("the package does not depend on " + package)
    for soname, package in sorted(needed.items()):
        if package is None:
            problems.append("no installed package holds %s, which the program needs" % soname)
        elif package not in declared and not (provided_by(package) & declared):
            problems.append("the program needs %s of %s, which the package does not depend on" % (soname, package))
    for field, value in (("Package", "lumidock"), ("Architecture", run(["dpkg", "--print-architecture"]).stdout.strip())):
        seen = run(["dpkg-deb", "-f", deb, field]).stdout.strip()
        if seen != value:
            problems.append("%s is %r, not %r" % (field, seen, value))
    # apt resolves the install of this very file against Debian's package
    # lists: every dependency must name a package and version that exists.
    simulated = run(["apt-get", "install", "--simulate", "--no-install-recommends", "-o", "Debug::NoLocking=1",
                     os.path.abspath(deb)])
    print(simulated.stdout[-3000:], simulated.stderr[-2000:])
    if simulated.returncode != 0:
        problems.append("apt cannot resolve the install: " + simulated.stderr.strip()[-800:])
    elif not re.search(r"^Inst lumidock ", simulated.stdout, re.M):
        problems.append("apt's simulation does not install lumidock")
    return problems


def check_start_from_menu_entry(root):
    """Starts the packaged program the way the menu does (the entry's Exec
    line, with the package's own bin folder first on PATH) in a fresh home on
    a private X server and session bus, and waits for the set-up wizard's
    window. No configuration exists, so no server starts and nothing is
    announced on the network."""
    entry = configparser.ConfigParser(interpolation=None)
    entry.read(os.path.join(root, DESKTOP_ENTRY), encoding="utf-8")
    command = [part for part in entry["Desktop Entry"]["Exec"].split() if not part.startswith("%")]
    with tempfile.TemporaryDirectory() as home:
        env = {
            "PATH": os.path.join(root, "usr", "bin") + ":/usr/bin:/bin",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "NO_AT_BRIDGE": "1",
            "MERVANTO_LANG": "en",
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-system-bus"),
        }
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        script = ('%s & program=$!; '
                  'for i in $(seq 1 120); do '
                  '  if xwininfo -root -tree | grep -q "Set up Lumidock"; then echo WIZARD-SHOWN; break; fi; '
                  '  kill -0 $program 2>/dev/null || break; sleep 0.5; '
                  'done; kill $program 2>/dev/null; wait $program 2>/dev/null; true'
                  % " ".join(shlex.quote(part) for part in command))
        started = run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--", "bash", "-c",
                       script], timeout=180, env=env)
        log_folder = os.path.join(env["XDG_CONFIG_HOME"], "Lumidock", "logs")
        logged = os.path.isdir(log_folder) and any(name.startswith("desktop.log.") for name in os.listdir(log_folder))
    print("start from the menu entry (%s):" % " ".join(command), started.stdout[-2000:], started.stderr[-2000:])
    problems = []
    if "WIZARD-SHOWN" not in started.stdout:
        problems.append("the packaged program started from its menu entry showed no wizard window")
    if not logged:
        problems.append("the packaged program wrote no log file in its data directory")
    return problems


def main():
    build_dir = os.path.abspath(sys.argv[1])
    out_dir = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build_dir, "package-check")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    deb = build_package(build_dir, out_dir)
    print("built", deb)
    with tempfile.TemporaryDirectory() as root:
        unpack(deb, root)
        problems = check_contents(root)
        needed = packages_of_needed_libraries(os.path.join(root, EXECUTABLE))
        print("libraries:", needed)
        problems += check_dependencies(deb, needed)
        if not problems:
            problems += check_start_from_menu_entry(root)
    if problems:
        fail(problems)
    print("package ok:", os.path.basename(deb))


if __name__ == "__main__":
    main()
