#!/usr/bin/env python3
"""Fails when a core source includes a file of a layer above its own.

The core's folders are its layers; an include names its file from core/src/.
An include that points upwards, or one that climbs with "..", would let the
transport learn of routes or the store of the service, which is what the
folders exist to prevent.
"""
import pathlib
import re
import sys

# What each folder may include, besides itself and the standard and library headers.
ALLOWED = {
    "base": set(),
    "platform": {"base"},
    "store": {"base", "platform"},
    "http": {"base", "platform"},
    "mdns": {"base", "platform"},
    "service": {"base", "platform", "store", "http"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[1] / "src")
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(src)
        layer = relative.parts[0]
        if layer not in ALLOWED:
            faults.append(f"{relative}: outside every layer folder")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if ".." in pathlib.PurePosixPath(target).parts:
                faults.append(f'{relative}: "{target}" climbs with ..')
                continue
            if not (src / target).is_file():
                if (path.parent / target).is_file():
                    faults.append(f'{relative}: "{target}" is named from its own folder, not from core/src/')
                continue  # a library header that happens to use quotes
            other = pathlib.PurePosixPath(target).parts[0]
            if other != layer and other not in ALLOWED[layer]:
                faults.append(f'{relative}: "{target}" is in {other}/, above {layer}/')
    for fault in faults:
        print(fault)
    print(f"{len(faults)} upward or stray includes")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
