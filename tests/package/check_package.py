#!/usr/bin/python3
"""The Debian package as a user and a Debian reviewer get it: cpack builds it
from the build folder's install rules (scripts/check-package makes that
build: just the programs, with Debian's build flags), then

- its contents: the programs, the menu entry, the hicolor icons, the polkit
  action, the manual pages, the user unit and the Debian documents, nothing
  else, no build-tree RUNPATH;
- the programs stripped, their debug symbols in the -dbgsym package under
  their build ids, and hardened (PIE, RELRO with BIND_NOW, stack protector,
  fortified functions), also by hardening-check where installed;
- the documents: a DEP-5 copyright file naming every licence that ships, the
  changelog of this version, manual pages with every switch that --help
  names, the files, the environment and the exit status, clean for man;
- the user unit and the menu entry as systemd and desktop-file-validate read
  them; lintian --pedantic with no error and no warning, where installed;
- its dependencies, by apt resolving an install of the .deb on this system
  (simulated);
- the unpacked program started through its menu entry shows its wizard;
- as root: apt installs the .deb, both programs answer from /usr/bin, the
  installed program writes its autostart entry with TryExec, then the package
  is purged, nothing of it is left and the autostart entry starts nothing.

    check_package.py BUILD_DIR [OUT_DIR]

Exits 77 (skipped) when the build folder has no package rules or no desktop
program yet, and after all other checks when not root (installing needs it)
or when lumidock is already installed here (it is not ours to remove)."""

import configparser
import glob
import gzip
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
EXECUTABLE = "usr/bin/lumidock"
SERVICE = "usr/bin/lumidock-service"
PROGRAMS = (EXECUTABLE, SERVICE)
DESKTOP_ENTRY = "usr/share/applications/app.lumidock.desktop"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
ICON_NAME = "app.lumidock"
POLKIT_POLICY = "usr/share/polkit-1/actions/app.lumidock.firewall.policy"
USER_UNIT = "usr/lib/systemd/user/lumidock-service.service"
COPYRIGHT = "usr/share/doc/lumidock/copyright"
# The version has no Debian revision: Debian names a native package's
# changelog changelog.gz.
CHANGELOG = "usr/share/doc/lumidock/changelog.gz"
MAN_PAGES = {EXECUTABLE: "usr/share/man/man1/lumidock.1.gz", SERVICE: "usr/share/man/man1/lumidock-service.1.gz"}
# What each manual page must name besides the switches of --help: the
# switches that --help leaves out on purpose, the environment and the exit
# codes.
MAN_PAGE_MUST_NAME = {
    EXECUTABLE: ["--autostart", "--help", "--version", "--firewall-allow", "MERVANTO_LANG",
                 "MERVANTO_UPDATE_ENDPOINT", "LUMIDOCK_LOG", "NO_COLOR", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                 "config.json", "paired_devices.json", "sessions.json", "identity/", "logs/",
                 "autostart/app.lumidock.desktop"],
    SERVICE: ["--data-dir", "--mdns", "--json", "--help", "--version", "SPDLOG_LEVEL", "NO_COLOR",
              "XDG_CONFIG_HOME", "config.json", "paired_devices.json", "lumidock-service.service"],
}
MAN_PAGE_EXIT_CODES = {EXECUTABLE: ("0", "4", "101", "1"), SERVICE: ("0", "1", "2", "3", "4")}
# Switches a program knows for its tests only, left out of its manual page.
UNDOCUMENTED_SWITCHES = {"--test-body-stall-ms", "--test-pairing-ttl-ms"}
# Licences of what ships: our own (the LICENSE file), the page's fonts and the
# BLAKE3 library compiled in.
LICENCES = ("Expat", "OFL-1.1", "CC0-1.0", "Apache-2.0")
# Libraries the program cannot start without, whatever else it links.
NEEDED_PACKAGES = ("libgtk-3-0", "libwebkit2gtk-4.1-0")
# Declared by hand: what the programs run rather than link.
DECLARED_PACKAGES = ("pkexec",)
# The main categories of the Desktop Menu rules; an entry names one.
MAIN_CATEGORIES = {"AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics", "Network",
                   "Office", "Science", "Settings", "System", "Utility"}
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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
    ddebs = glob.glob(os.path.join(out_dir, "lumidock-dbgsym_*.ddeb"))
    if len(debs) != 1 or len(ddebs) != 1:
        fail(["cpack made %r, not one lumidock_….deb and one lumidock-dbgsym_….ddeb" % sorted(os.listdir(out_dir))])
    return debs[0], ddebs[0]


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
    expected = {EXECUTABLE, SERVICE, DESKTOP_ENTRY, POLKIT_POLICY, USER_UNIT, COPYRIGHT, CHANGELOG,
                "usr/share/icons/hicolor/scalable/apps/%s.svg" % ICON_NAME}
    expected |= set(MAN_PAGES.values())
    expected |= {"usr/share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, ICON_NAME) for s in ICON_SIZES}
    present = files_of(root)
    if not os.path.exists(os.path.join(root, EXECUTABLE)):
        print("skipped: the package holds no desktop program yet; it holds %s" % sorted(present))
        sys.exit(SKIP)
    for missing in sorted(expected - present):
        problems.append("missing from the package: " + missing)
    for extra in sorted(present - expected):
        problems.append("not expected in the package: " + extra)

    for program in PROGRAMS:
        exe = os.path.join(root, program)
        if not os.path.exists(exe):
            continue
        if not os.access(exe, os.X_OK):
            problems.append(program + " is not executable")
        dynamic = run(["readelf", "-d", exe]).stdout
        for line in dynamic.splitlines():
            if "(RUNPATH)" in line or "(RPATH)" in line:
                problems.append("%s carries a library path from the build: %s" % (program, line.strip()))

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
            main = [c for c in group.get("Categories", "").split(";") if c in MAIN_CATEGORIES]
            if len(main) != 1:
                problems.append("menu entry names the main categories %r, not one" % main)
            for key in ("Keywords", "Keywords[de]"):
                if len([k for k in group.get(key, "").split(";") if k.strip()]) < 2:
                    problems.append("menu entry has no %s" % key)
        if shutil.which("desktop-file-validate"):
            validated = run(["desktop-file-validate", entry_path])
            if validated.returncode != 0 or validated.stdout.strip():
                problems.append("desktop-file-validate: " + (validated.stdout + validated.stderr).strip())
        else:
            print("desktop-file-validate not installed (desktop-file-utils): the menu entry is not validated")
    return problems


def elf_sections(path):
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run(["readelf", "-S", "-W", path]).stdout, re.M))


def build_id(path):
    match = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", path]).stdout)
    return match.group(1) if match else None


def check_binaries(root, ddeb):
    """Stripped programs whose debug symbols are in the -dbgsym package under
    their build id, built hardened: position independent, RELRO with
    BIND_NOW, stack protector and fortified libc calls."""
    problems = []
    with tempfile.TemporaryDirectory() as debug_root:
        unpack(ddeb, debug_root)
        for program in PROGRAMS:
            exe = os.path.join(root, program)
            if not os.path.exists(exe):
                continue
            sections = elf_sections(exe)
            if ".symtab" in sections or ".comment" in sections or any(n.startswith(".debug_") for n in sections):
                problems.append("%s is not stripped (sections %s)" % (program, sorted(sections)))
            identifier = build_id(exe)
            if identifier is None:
                problems.append(program + " has no build id")
                continue
            debug_file = os.path.join(debug_root, "usr/lib/debug/.build-id", identifier[:2], identifier[2:] + ".debug")
            if not os.path.exists(debug_file):
                problems.append("the -dbgsym package has no %s for %s" % (os.path.relpath(debug_file, debug_root),
                                                                          program))
            elif build_id(debug_file) != identifier or ".debug_info" not in elf_sections(debug_file):
                problems.append("%s holds no debug information for %s" % (debug_file, program))

            header = run(["readelf", "-h", "-l", "-d", "-W", exe]).stdout
            if not re.search(r"Type:\s+DYN", header) or not re.search(r"FLAGS_1.*\bPIE\b", header):
                problems.append(program + " is not position independent")
            if "GNU_RELRO" not in header:
                problems.append(program + " has no RELRO segment")
            if not re.search(r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", header):
                problems.append(program + " is not linked with BIND_NOW")
            symbols = run(["readelf", "--dyn-syms", "-W", exe]).stdout
            if "__stack_chk_fail" not in symbols:
                problems.append(program + " has no stack protector")
            if not re.search(r"\b__\w+_chk\b", symbols.replace("__stack_chk_fail", "")):
                problems.append(program + " calls no fortified libc function (_FORTIFY_SOURCE)")

    if shutil.which("hardening-check"):
        exes = [os.path.join(root, program) for program in PROGRAMS if os.path.exists(os.path.join(root, program))]
        # Control-flow protection needs IBT/SHSTK-marked C start-up files,
        # which Debian 12 does not have: no program there can pass that one.
        checked = run(["hardening-check", "--nocfprotection"] + exes)
        print("hardening-check:\n" + checked.stdout + checked.stderr)
        if checked.returncode != 0:
            problems.append("hardening-check failed:\n" + checked.stdout)
    else:
        print("hardening-check not installed (devscripts): only the checks above ran")
    return problems


def read_gzip(path, problems):
    """The text of a gzip file made as Debian makes them: maximum compression
    and no name or time stamp in the header."""
    with open(path, "rb") as f:
        header = f.read(10)
    if header[:2] != b"\x1f\x8b":
        problems.append(path + " is not gzip-compressed")
        return ""
    if header[3] & 0x08 or header[4:8] != b"\0\0\0\0":
        problems.append(path + " carries a file name or time stamp (gzip -n)")
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return f.read()


def paragraphs(text):
    """The paragraphs of a Debian control-style file, as lists of (field,
    value) with continuation lines joined."""
    found = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields = []
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and fields:
                fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line[1:])
            elif ":" in line:
                name, value = line.split(":", 1)
                fields.append((name, value.strip()))
        found.append(fields)
    return found


def check_copyright(root):
    """A machine-readable copyright file: the format, our licence as the
    LICENSE file states it, the fonts and BLAKE3 with their licences, and a
    licence text or reference for every licence it names."""
    path = os.path.join(root, COPYRIGHT)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    problems = []
    blocks = [dict(block) for block in paragraphs(text)]
    if blocks[0].get("Format") != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/":
        problems.append("the copyright file is not in the machine-readable format")
    files = [b for b in blocks if "Files" in b]
    standalone = {b["License"].split("\n")[0]: b["License"] for b in blocks if "Files" not in b and "License" in b}
    named = set()
    for block in files:
        if "Copyright" not in block or "License" not in block:
            problems.append("copyright paragraph %r lacks Copyright or License" % block.get("Files"))
            continue
        short = block["License"].split("\n")[0]
        named.update(name.strip() for name in re.split(r"\bor\b|\band\b", short))
    for licence in named:
        if licence not in standalone:
            problems.append("the copyright file names %s but gives neither its text nor where it is" % licence)
    for licence in LICENCES:
        if licence not in named:
            problems.append("the copyright file names no part under " + licence)
    own = next((b for b in files if b["Files"] == "*"), None)
    if own is None or own["License"] != "Expat" or "Lumidock developers" not in own["Copyright"]:
        problems.append("the copyright file does not give the project's own licence (Files: *)")

    def words(text):
        return re.sub(r"\s+", " ", re.sub(r"(?m)^\.$", "", text)).strip()

    with open(os.path.join(SOURCE_DIR, "LICENSE"), encoding="utf-8") as f:
        licence_file = f.read()
    if "Expat" in standalone and words(standalone["Expat"].split("\n", 1)[-1]) not in words(licence_file):
        problems.append("the Expat text of the copyright file is not the LICENSE file's")
    for pattern, holder in (("desktop/src/fonts/schibsted-*", "Schibsted-Grotesk Project Authors"),
                            ("desktop/src/fonts/sourcesans-*", "Adobe"), ("third_party/blake3/*", "Jack O'Connor")):
        block = next((b for b in files if b["Files"].startswith(pattern)), None)
        if block is None or holder not in block.get("Copyright", ""):
            problems.append("the copyright file gives no paragraph for %s (%s)" % (pattern, holder))
    for font_pattern in ("schibsted-*.woff2", "sourcesans-*.woff2"):
        if not glob.glob(os.path.join(SOURCE_DIR, "desktop/src/fonts", font_pattern)):
            problems.append("the copyright file names desktop/src/fonts/%s, which is gone" % font_pattern)
    return problems


def check_changelog(root, deb):
    """The Debian changelog, gzip-compressed, whose newest entry is this
    package's version."""
    path = os.path.join(root, CHANGELOG)
    if not os.path.exists(path):
        return []
    problems = []
    text = read_gzip(path, problems)
    with tempfile.NamedTemporaryFile("w", suffix=".changelog") as plain:
        plain.write(text)
        plain.flush()
        parsed = run(["dpkg-parsechangelog", "-l", plain.name, "-S", "Version"])
    version = run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()
    if parsed.returncode != 0:
        problems.append("dpkg-parsechangelog cannot read the changelog: " + parsed.stderr.strip())
    elif parsed.stdout.strip() != version:
        problems.append("the changelog's newest entry is %r, the package %r" % (parsed.stdout.strip(), version))
    description = run(["dpkg-deb", "-f", deb, "Description"]).stdout.rstrip().splitlines()
    if len(description) < 3:
        problems.append("the package has no extended description: %r" % description)
    return problems


def switches_of_help(program):
    shown = run([program, "--help"], timeout=30)
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", shown.stdout + shown.stderr))


def check_man_pages(root):
    """One gzip-compressed manual page per program that man renders without
    a warning, naming every switch its --help names, the environment, the
    files and the exit codes."""
    problems = []
    for program, page in MAN_PAGES.items():
        path = os.path.join(root, page)
        if not os.path.exists(path):
            continue
        source = read_gzip(path, problems)
        rendered = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                       env=dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80"))
        if rendered.returncode != 0 or rendered.stderr.strip():
            problems.append("man warns about %s: %s" % (page, rendered.stderr.strip()[:800]))
        shown = run(["man", "-l", path], env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200", MAN_KEEP_FORMATTING="",
                                                 PAGER="cat")).stdout
        shown = re.sub(r".\x08", "", shown)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES"):
            if not re.search(r"^%s$" % section, shown, re.M):
                problems.append("%s has no %s section" % (page, section))
        wanted = (switches_of_help(os.path.join(root, program)) - UNDOCUMENTED_SWITCHES) | set(MAN_PAGE_MUST_NAME[program])
        for name in sorted(wanted):
            if name not in shown:
                problems.append("%s does not name %s" % (page, name))
        exit_status = shown.split("EXIT STATUS", 1)[-1].split("ENVIRONMENT", 1)[0]
        for code in MAN_PAGE_EXIT_CODES[program]:
            if not re.search(r"^\s+%s(\s|$)" % code, exit_status, re.M):
                problems.append("%s does not explain exit status %s" % (page, code))
        if "@PROJECT_VERSION@" in source:
            problems.append(page + " was installed without its version filled in")
    return problems


def check_user_unit(root):
    """The systemd user unit runs the packaged service with mDNS, restarts it
    after a failure but not after a bad command line (2), an unreadable
    configuration (3) or a data directory in use (4), and is enabled into the
    user's default target."""
    path = os.path.join(root, USER_UNIT)
    if not os.path.exists(path):
        return []
    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.optionxform = str
    unit.read(path, encoding="utf-8")
    problems = []
    service = unit["Service"] if unit.has_section("Service") else {}
    for key, value in (("ExecStart", "/usr/bin/lumidock-service --mdns"), ("Restart", "on-failure")):
        if service.get(key) != value:
            problems.append("the user unit's %s is %r, not %r" % (key, service.get(key), value))
    if set(service.get("RestartPreventExitStatus", "").split()) != {"2", "3", "4"}:
        problems.append("the user unit restarts after exit status 2, 3 or 4: RestartPreventExitStatus=%r"
                        % service.get("RestartPreventExitStatus"))
    if service.get("NoNewPrivileges") != "yes":
        problems.append("the user unit does not set NoNewPrivileges")
    if not unit.has_section("Install") or unit["Install"].get("WantedBy") != "default.target":
        problems.append("the user unit is not wanted by the user's default.target")
    return problems


def check_lintian(deb):
    """lintian --pedantic: no error and no warning; the remaining notes are
    shown."""
    if not shutil.which("lintian"):
        print("lintian not installed: the package is not checked by it")
        return []
    checked = run(["lintian", "--pedantic", "--info", "--display-experimental", "--tag-display-limit", "0", deb],
                  timeout=900)
    print("lintian --pedantic:\n" + (checked.stdout + checked.stderr).strip())
    serious = [line for line in checked.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    if serious:
        return ["lintian: " + line for line in serious]
    if checked.returncode != 0:
        return ["lintian failed (%d): %s" % (checked.returncode, checked.stderr.strip()[:800])]
    return []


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
    for package in NEEDED_PACKAGES + DECLARED_PACKAGES:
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


def installed_status():
    """dpkg's status of lumidock ("ii", "rc"...), empty when not installed
    (a purged package may still be known as "un" or "pn")."""
    shown = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "lumidock"])
    status = shown.stdout.strip() if shown.returncode == 0 else ""
    return status if len(status) >= 2 and status[1] != "n" else ""


def autostart_entry_of_installed_program(home):
    """Starts the installed program as the session does at login (with a
    configuration, so its device service starts and it enables its
    autostart), on a private X server and session bus inside a network
    namespace of its own (the announcement stays there), and returns the
    autostart entry it wrote, or None."""
    config_home = os.path.join(home, ".config")
    data_dir = os.path.join(config_home, "Lumidock")
    target = os.path.join(home, "Pictures", "Lumidock")
    os.makedirs(data_dir)
    os.makedirs(target)
    with open(os.path.join(data_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"target_dir": target, "server_name": "Package check"}, f)
    entry = os.path.join(config_home, "autostart", "app.lumidock.desktop")
    env = {
        "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME": home,
        "XDG_CONFIG_HOME": config_home,
        "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        "NO_AT_BRIDGE": "1",
        "MERVANTO_LANG": "en",
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-system-bus"),
    }
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    script = ('ip link set lo up; '
              '/usr/bin/lumidock --autostart & program=$!; '
              'for i in $(seq 1 120); do '
              '  [ -s %s ] && break; kill -0 $program 2>/dev/null || break; sleep 0.5; '
              'done; kill $program 2>/dev/null; wait $program 2>/dev/null; true' % shlex.quote(entry))
    started = run(["unshare", "--net", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
                   "bash", "-c", script], timeout=180, env=env)
    if not os.path.exists(entry):
        print("the installed program wrote no autostart entry:", started.stdout[-2000:], started.stderr[-2000:])
        return None
    with open(entry, encoding="utf-8") as f:
        return f.read()


def gio_accepts(entry_path):
    """Whether GIO (what the session's autostart uses) takes the entry as
    something to start: it drops one whose TryExec program is missing."""
    # PyGObject raises TypeError where the constructor returns NULL.
    probe = ('import sys, gi; gi.require_version("Gio", "2.0"); from gi.repository import Gio\n'
             'try:\n    print(Gio.DesktopAppInfo.new_from_filename(sys.argv[1]) is not None)\n'
             'except TypeError:\n    print(False)\n')
    return run(["/usr/bin/python3", "-c", probe, entry_path]).stdout.strip()


def check_install_and_purge(deb):
    """apt installs the .deb; both programs answer from /usr/bin; the
    installed manual pages and user unit are found by man and systemd; the
    installed program writes its autostart entry with TryExec; after a purge
    nothing the package listed is left and the entry starts nothing."""
    problems = []
    apt_env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    installed = run(["apt-get", "install", "-y", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300",
                     os.path.abspath(deb)], timeout=1200, env=apt_env)
    print("apt-get install:", installed.stdout[-2500:], installed.stderr[-1500:])
    if installed.returncode != 0 or not installed_status().startswith("ii"):
        return ["apt-get could not install the package: " + installed.stderr.strip()[-800:]]
    listed, autostart = [], None
    with tempfile.TemporaryDirectory() as home:
        entry = os.path.join(home, "user", ".config", "autostart", "app.lumidock.desktop")
        try:
            listed = run(["dpkg", "-L", "lumidock"]).stdout.splitlines()
            version = run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()
            for program, switch, expected in (("lumidock", "--version", "lumidock %s\n" % version),
                                              ("lumidock-service", "--version", "lumidock-service %s\n" % version),
                                              ("lumidock-service", "--help", None)):
                answered = run([program, switch], timeout=30, env=dict(os.environ, PATH="/usr/bin:/bin"))
                print("%s %s -> %d %r %r" % (program, switch, answered.returncode, answered.stdout[:300],
                                            answered.stderr[:300]))
                if answered.returncode != 0:
                    problems.append("installed %s %s exits with %d" % (program, switch, answered.returncode))
                elif expected is not None and answered.stdout != expected:
                    problems.append("installed %s %s says %r, not %r" % (program, switch, answered.stdout, expected))
                elif expected is None and "--data-dir" not in answered.stdout:
                    problems.append("installed %s --help names no --data-dir: %r" % (program, answered.stdout))
            for page in ("lumidock", "lumidock-service"):
                found = run(["man", "-w", page]).stdout.strip()
                if found != "/" + MAN_PAGES["usr/bin/" + page]:
                    problems.append("man -w %s finds %r" % (page, found))
            runtime = os.path.join(home, "verify-runtime")
            os.makedirs(runtime, mode=0o700)
            verified = run(["systemd-analyze", "verify", "--user", "/" + USER_UNIT],
                           env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
            if verified.returncode != 0 or verified.stdout.strip() or verified.stderr.strip():
                problems.append("systemd-analyze verify --user: " + (verified.stdout + verified.stderr).strip())
            autostart = autostart_entry_of_installed_program(os.path.join(home, "user"))
            if autostart is None:
                problems.append("the installed program wrote no autostart entry")
            elif "\nTryExec=/%s\n" % EXECUTABLE not in autostart:
                problems.append("the autostart entry has no TryExec=/%s: %r" % (EXECUTABLE, autostart))
            if autostart is not None and gio_accepts(entry) != "True":
                problems.append("GIO does not take the installed program's autostart entry: %r" % autostart)
        finally:
            purged = run(["apt-get", "purge", "-y", "-o", "DPkg::Lock::Timeout=300", "lumidock"], timeout=600,
                         env=apt_env)
            print("apt-get purge:", purged.stdout[-1500:], purged.stderr[-1000:])
        if purged.returncode != 0 or installed_status():
            problems.append("the package could not be purged (%r): %s" % (installed_status(), purged.stderr[-800:]))
        for path in listed:
            if os.path.isdir(path) and not os.path.islink(path):
                # A folder stays when another package owns it or holds
                # files in it; an empty one of nobody's is ours, left.
                if not os.listdir(path) and run(["dpkg", "-S", path]).returncode != 0:
                    problems.append("left after the purge: the empty folder " + path)
            elif os.path.lexists(path):
                problems.append("left after the purge: " + path)
        if autostart is not None and gio_accepts(entry) != "False":
            problems.append("after the purge the autostart entry would still start something: %r" % autostart)
    return problems


def main():
    build_dir = os.path.abspath(sys.argv[1])
    out_dir = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build_dir, "package-check")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    deb, ddeb = build_package(build_dir, out_dir)
    print("built", deb, ddeb)
    with tempfile.TemporaryDirectory() as root:
        unpack(deb, root)
        problems = check_contents(root)
        problems += check_binaries(root, ddeb)
        problems += check_copyright(root)
        problems += check_changelog(root, deb)
        problems += check_man_pages(root)
        problems += check_user_unit(root)
        needed = {}
        for program in PROGRAMS:
            needed.update(packages_of_needed_libraries(os.path.join(root, program)))
        print("libraries:", needed)
        problems += check_dependencies(deb, needed)
        problems += check_lintian(deb)
        if not problems:
            problems += check_start_from_menu_entry(root)
    if problems:
        fail(problems)
    if os.geteuid() != 0:
        print("skipped: the package is good, but installing and purging it needs root")
        sys.exit(SKIP)
    if installed_status():
        print("skipped: the package is good, but lumidock is installed here (%s) and not ours to purge"
              % installed_status())
        sys.exit(SKIP)
    problems = check_install_and_purge(deb)
    if problems:
        fail(problems)
    print("package ok:", os.path.basename(deb))


if __name__ == "__main__":
    main()
