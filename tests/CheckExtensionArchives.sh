#!/usr/bin/env bash
# Reads the two extension archives out of a program's file (also of the x86 program, which cannot
# run here): each must be a ZIP with exactly one deflated entry named as its DLL, and that DLL must
# export the four COM entry points.
# Usage: CheckExtensionArchives.sh OBJDUMP PROGRAM...
set -uo pipefail
objdump=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for program in "$@"; do
    for width in 32 64; do
        zip=$work/ZDLL$width.zip
        rm -rf "$work/out" && mkdir "$work/out"
        if ! wrestool --raw -x -t 10 -n "ZDLL$width" "$program" >"$zip" 2>/dev/null || [ ! -s "$zip" ]; then
            echo "$program: no resource ZDLL$width"; status=1; continue
        fi
        if ! /usr/bin/python3 - "$zip" "Tervanix.Extension.RU.$width.dll" "$work/out" <<'PY'
import sys, zipfile
path, name, out = sys.argv[1:4]
archive = zipfile.ZipFile(path)
entries = archive.infolist()
ok = len(entries) == 1 and entries[0].filename == name and entries[0].compress_type == zipfile.ZIP_DEFLATED
if not ok:
    print(f"{path}: expected one deflated entry {name}, found", [(e.filename, e.compress_type) for e in entries])
    sys.exit(1)
if archive.testzip() is not None:
    print(f"{path}: CRC error")
    sys.exit(1)
archive.extractall(out)
PY
        then status=1; continue; fi
        "$here/CheckExports.sh" "$objdump" "$work/out/Tervanix.Extension.RU.$width.dll" >/dev/null || {
            echo "$program: ZDLL$width holds a DLL without the four exports"; status=1; continue; }
        echo "$program: ZDLL$width holds Tervanix.Extension.RU.$width.dll with its exports"
    done
done
exit $status
