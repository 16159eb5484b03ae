#!/usr/bin/env python3
"""The server's folders as layers: no product file includes a header of a folder above its own.

Usage: check_app_layers.py SERVER_APP_DIR FOLDER...   (the folders from the lowest layer up)

Every folder is an include directory of app_core, so a file names a header by its name alone; this
check is what keeps the folders layered. It reports, and fails on:
  - a header name found in two folders (the include would depend on the order of the directories);
  - an #include "x.h" in a product file (not *_test.cpp) of one folder naming a header of a folder
    after it in the list.
Headers of other targets (tokens, game, the library's public header) are not in these folders and are
not looked at. Tests sit beside the code they test and are built above every folder: not checked.
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = Path(argv[1])
    folders = argv[2:]
    floor = {}
    faults = []
    for level, folder in enumerate(folders):
        for header in sorted((root / folder).glob("*.h")):
            if header.name in floor:
                faults.append(f"{header.name} is in both {folders[floor[header.name]]}/ and {folder}/")
            floor[header.name] = level
    for level, folder in enumerate(folders):
        for source in sorted((root / folder).iterdir()):
            if source.suffix not in (".h", ".cpp") or source.name.endswith("_test.cpp"):
                continue
            for number, line in enumerate(source.read_text().splitlines(), 1):
                match = INCLUDE.match(line)
                if match and floor.get(match.group(1), -1) > level:
                    above = folders[floor[match.group(1)]]
                    faults.append(f"{folder}/{source.name}:{number} includes {match.group(1)} of {above}/, "
                                  "a higher layer")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(floor)} headers in {len(folders)} layers ({', '.join(folders)}): no include upward")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
