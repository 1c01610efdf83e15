#!/usr/bin/env bash
# A setup end to end under Wine, in a prefix of its own: the silent setup installs (files,
# Start-menu shortcut, uninstall entry, Run entry, the Explorer extension registered for the user
# alone by the program's own step, nothing of it for the machine), the program starts from the
# installed copy and takes a command, a second silent setup replaces the running program (it asks
# it to end), and the silent uninstaller removes all it said it would (the extension's registration
# and its unpacked DLL too) and keeps the server list. The x64 setup runs under this machine's 64-bit
# Wine, the x86 one under 32-bit Wine in the i386 root.
# Usage: CheckSetup.sh x64|x86 PROGRAM_DIR   (the built programs, from which the setup is made)
#        CheckSetup.sh --check x64|x86 SETUP (the checks alone, where that Wine runs)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "$1" != --check ]; then
    arch=$1
    setup=$(mktemp "$here/../build/setup-check.XXXXXX.exe")  # inside the clone: the i386 root sees it
    trap 'rm -f "$setup"' EXIT
    "$here/../scripts/make-setup" "$arch" "$2" "$setup" || { echo "FAILED: the setup could not be made"; exit 1; }
    if [ "$arch" = x86 ]; then
        "$here/../scripts/x86-run" /bin/bash "$here/CheckSetup.sh" --check x86 "$setup"
    else
        "$here/CheckSetup.sh" --check x64 "$setup"
    fi
    exit $?
fi
arch=$2
setup=$3
dll=Tervanix.Extension.RU.64.dll
[ "$arch" = x86 ] && dll=Tervanix.Extension.RU.32.dll
export WINEPREFIX=$(mktemp -d /tmp/tervanix-setup-prefix.XXXXXX) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver_pid=""
cleanup() {
    wineserver -k 2>/dev/null
    [ -n "$wineserver_pid" ] && wait "$wineserver_pid" 2>/dev/null
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

wineserver -f -p >/dev/null 2>&1 &
wineserver_pid=$!
wineboot -i >/dev/null 2>&1 </dev/null
cp "$setup" "$WINEPREFIX/drive_c/setup.exe"
user=$(wine cmd /c 'echo %USERNAME%' 2>/dev/null | tr -d '\r')
local_app="$WINEPREFIX/drive_c/users/$user/AppData/Local/Programs/Tervanix"
menu="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
installed='C:\users\'"$user"'\AppData\Local\Programs\Tervanix'
query() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v v="$2" '$1 == v { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }
has_key() { wine reg query "$1" >/dev/null 2>&1; }
registered() { wine reg query "$clsid" /ve 2>/dev/null | tr -d '\r' | grep -qF "$dll"; }
machine_registered() { has_key 'HKLM\Software\Classes\CLSID\{4656AC20-E230-43D0-AB86-AFE0CF4120E7}'; }
extension_folder="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Tervanix"
running() { grep -qas 'Programs.Tervanix.Tervanix\.exe' /proc/[0-9]*/cmdline; }
clsid='HKCU\Software\Classes\CLSID\{4656AC20-E230-43D0-AB86-AFE0CF4120E7}\InprocServer32'

wine 'C:\setup.exe' /S </dev/null || fail "the silent setup ended with $?"
for file in Tervanix.exe tervanix-send.exe readme-ru.txt uninstall.exe; do
    [ -f "$local_app/$file" ] || fail "not installed: $file"
done
[ -f "$menu/Tervanix Shell.lnk" ] || fail "no Start-menu shortcut"
uninstall='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tervanix'
[ "$(query "$uninstall" DisplayName)" = "Tervanix Shell" ] || fail "uninstall entry: DisplayName"
[ "$(query "$uninstall" DisplayVersion)" = "$(head -n1 "$(dirname "$0")/../VERSION")" ] || fail "uninstall entry: DisplayVersion"
[ "$(query "$uninstall" UninstallString)" = "\"$installed\\uninstall.exe\"" ] || fail "uninstall entry: UninstallString"
[ -n "$(query "$uninstall" Publisher)" ] && [ -n "$(query "$uninstall" DisplayIcon)" ] && [ -n "$(query "$uninstall" EstimatedSize)" ] \
    || fail "uninstall entry: publisher, icon or size missing"
run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
[ "$(query "$run" Tervanix)" = "\"$installed\\Tervanix.exe\"" ] || fail "Run entry: $(query "$run" Tervanix)"
for _ in $(seq 50); do registered && break; sleep 0.2; done  # the registration tool runs apart
registered || fail "the extension is not registered for the user"
machine_registered && fail "the extension is registered for the whole machine"
[ -f "$extension_folder/$dll" ] || fail "the extension's DLL is not unpacked"

# The installed program starts, as the shortcut and the Run entry start it, and takes a command
# from its installed tervanix-send ("3": the settings window).
wine "$installed\\Tervanix.exe" </dev/null >/dev/null 2>&1 &
for _ in $(seq 100); do running && break; sleep 0.2; done
taken=1
for _ in $(seq 30); do
    wine "$installed\\tervanix-send.exe" 3 </dev/null >/dev/null 2>&1 && { taken=0; break; }
    sleep 0.5
done
[ $taken -eq 0 ] || fail "the installed program did not start or take a command"

# Installing over the running program: it is asked to end, and its files are replaced.
before=$(stat -c %Z "$local_app/Tervanix.exe")
sleep 1
wine 'C:\setup.exe' /S </dev/null || fail "the setup over a running program ended with $?"
for _ in $(seq 50); do running || break; sleep 0.2; done
running && fail "the running program was not ended"
[ "$(stat -c %Z "$local_app/Tervanix.exe")" != "$before" ] || fail "the program file was not replaced"

# A server list, which the uninstaller keeps unless told otherwise.
wine reg add 'HKCU\Software\Tervanix\FTP_Preset1' /v Caption /d "My site" /f >/dev/null 2>&1

# The silent uninstaller (it goes on from a copy of itself: wait for it).
wine "$installed\\uninstall.exe" /S </dev/null || fail "the silent uninstaller ended with $?"
for _ in $(seq 100); do [ -f "$local_app/Tervanix.exe" ] || [ -f "$local_app/uninstall.exe" ] || break; sleep 0.2; done
for _ in $(seq 50); do [ -f "$local_app/uninstall.exe" ] || break; sleep 0.2; done
for file in Tervanix.exe tervanix-send.exe readme-ru.txt uninstall.exe; do
    [ -f "$local_app/$file" ] && fail "left behind: $file"
done
[ -f "$menu/Tervanix Shell.lnk" ] && fail "the shortcut is left"
has_key "$uninstall" && fail "the uninstall entry is left"
[ -n "$(query "$run" Tervanix)" ] && fail "the Run entry is left"
for _ in $(seq 50); do registered || break; sleep 0.2; done
registered && fail "the extension is still registered"
ls "$extension_folder" 2>/dev/null | grep -qi 'tervanix\.extension' && fail "the extension's DLL is left: $(ls "$extension_folder")"
[ "$(query 'HKCU\Software\Tervanix\FTP_Preset1' Caption)" = "My site" ] || fail "the server list was not kept"
[ $status -eq 0 ] && echo "setup ($arch): installs, replaces a running program and uninstalls as it says"
exit $status
