#!/usr/bin/env bash
# Checks that each extension DLL exports exactly the five plain names that COM and regsvr32 look
# up. 32-bit MinGW would export "DllGetClassObject@12" and the like without the .def file.
# Usage: CheckExports.sh OBJDUMP DLL...
set -uo pipefail
objdump=$1; shift
expected=$'DllCanUnloadNow\nDllGetClassObject\nDllInstall\nDllRegisterServer\nDllUnregisterServer'
status=0
for dll in "$@"; do
    if [ ! -f "$dll" ]; then echo "missing: $dll"; status=1; continue; fi
    names=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n -E 's/^\s*\[\s*[0-9]+\]\s+(\S+)$/\1/p' | sort)
    if [ "$names" != "$expected" ]; then
        echo "$dll exports:"; echo "$names"; status=1
    else
        echo "$dll: the five COM exports"
    fi
done
exit $status
