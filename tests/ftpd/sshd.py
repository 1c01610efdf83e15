"""OpenSSH's sshd for the SFTP tests: loopback only, never a system service.

  127.0.0.40 port 2222  sshd with internal-sftp only, each user chrooted into ROOT/sftp/<user>
                        (ROOT/sftp links to this run's folder below /var/lib/tervanix-tests, since
                        sshd takes a chroot only below folders that root alone may change, and a
                        clone may lie anywhere, /tmp among them)
                        and starting in its folder "site" (the login folder "/site"):
                          sftpalice / wonderland        password only
                          sftpkey   key ROOT/ssh/sftpkey (OpenSSH format, passphrase
                                    "looking glass")    public key only; in PuTTY's format
                                    (see make_putty_keys) also ROOT/ssh/sftpkey.ppk,
                                    sftpkey-v3.ppk, sftpkey-rsa.ppk, sftpkey-ecdsa.ppk
                          sftpkbd   / wonderland        keyboard-interactive only
                          sftpboth  / wonderland        password or keyboard-interactive
  [::1] port 2222       the same sshd over IPv6
  127.0.0.48 port 2222  the same sshd, its SFTP server refusing renames (internal-sftp -P rename)
  127.0.0.49 port 2222  the same sshd, its SFTP server without OpenSSH's "posix-rename" (-P
                        posix-rename): renames onto free names only, as the protocol's version 3 says
  127.0.0.41 port 2222  a relay to .40 that cuts both ways once 2 MiB have passed through it
  127.0.0.42 port 2222  a relay to .40 that delays every byte by 50 ms each way: a distant server
  127.0.0.43 port 2222  the same sshd, allowing one session channel a connection (MaxSessions 1)
  127.0.0.44 port 2222  a relay to .40 that passes the server's greeting, then trickles what the
                        server sends a byte every 0.5 s: a key exchange that would take minutes
The host key is ROOT/ssh/host_ed25519; its fingerprint as OpenSSH shows it ("SHA256:...") is in
ROOT/ssh/host.fingerprint. Each "site" has a folder "fixed" with "readme.txt" and a link
"shortcut" to it, and a folder "controls" with "ok.txt" beside files whose names hold control
characters. The accounts are made once per machine, without a home or a shell.
"""
import collections
import os
import pwd
import shutil
import socket
import subprocess
import threading
import time

ADDRESS = "127.0.0.40"
CUTTING = "127.0.0.41"
PORT = 2222
CUT_AFTER_BYTES = 2 << 20
DISTANT = "127.0.0.42"
ONE_CHANNEL = "127.0.0.43"
# The same sshd where the SFTP server refuses renames (as hosts that let users write but not
# rename do).
NO_RENAME = "127.0.0.48"
NO_POSIX_RENAME = "127.0.0.49"
TRICKLING = "127.0.0.44"
TRICKLE_SECONDS = 0.5
DELAY_SECONDS = 0.05
USERS = {"sftpalice": "password", "sftpkey": "publickey", "sftpkbd": "keyboard-interactive",
         "sftpboth": "password keyboard-interactive"}
PASSWORD = "wonderland"
PASSPHRASE = "looking glass"

SSHD_CONF = """ListenAddress {address}:{port}
ListenAddress {one_channel}:{port}
ListenAddress [::1]:{port}
ListenAddress {no_rename}:{port}
ListenAddress {no_posix_rename}:{port}
HostKey {folder}/host_ed25519
PidFile {folder}/sshd.pid
UsePAM yes
PermitRootLogin no
StrictModes no
PubkeyAuthentication yes
AuthorizedKeysFile {folder}/authorized/%u
PasswordAuthentication yes
KbdInteractiveAuthentication yes
X11Forwarding no
AllowTcpForwarding no
PermitTunnel no
AllowAgentForwarding no
PrintMotd no
UseDNS no
MaxStartups 100:30:200
MaxSessions 20
AllowUsers {users}
Subsystem sftp internal-sftp
Match LocalAddress {no_rename}
    ForceCommand internal-sftp -d /site -u 022 -P rename,posix-rename
Match LocalAddress {no_posix_rename}
    ForceCommand internal-sftp -d /site -u 022 -P posix-rename
Match User {users_list}
    ChrootDirectory {chroots}/%u
    ForceCommand internal-sftp -d /site -u 022
"""


def account(user):
    """The account USER, made without a home or a shell when missing; its password set."""
    try:
        pwd.getpwnam(user)
    except KeyError:
        subprocess.run(["useradd", "--no-create-home", "--home-dir", "/site", "--shell", "/usr/sbin/nologin",
                        "--comment", "Tervanix SFTP test", user], check=True)
    subprocess.run(["chpasswd"], input="%s:%s\n" % (user, PASSWORD), text=True, check=True)
    return pwd.getpwnam(user)


def chroot_for(chroots, user):
    """ROOT/sftp/USER, owned by root as sshd requires, with the user's writable "site"."""
    entry = account(user)
    chroot = os.path.join(chroots, user)
    site = os.path.join(chroot, "site")
    fixed = os.path.join(site, "fixed")
    os.makedirs(fixed)
    os.chmod(chroot, 0o755)
    with open(os.path.join(fixed, "readme.txt"), "w") as readme:
        readme.write("fixture\n")
    os.symlink("readme.txt", os.path.join(fixed, "shortcut"))
    # Names with control characters, which a listing must not show: a line break that would forge
    # a line of the log, a TAB, DEL and NEL (C1), beside a plain name.
    controls = os.path.join(site, "controls")
    os.makedirs(controls)
    for name in (b"ok.txt", b"forged\r\n[12:00:00] \xd0\x97\xd0\xb0\xd0\xb3\xd1\x80\xd1\x83\xd0\xb6\xd0\xb5\xd0\xbd\xd0\xbe",
                 b"tab\tname", b"del\x7fname", b"nel\xc2\x85name"):
        with open(os.path.join(controls.encode(), name), "wb") as out:
            out.write(b"x")
    for path in (site, fixed, os.path.join(fixed, "readme.txt")):
        os.lchown(path, entry.pw_uid, entry.pw_gid)
    os.chmod(site, 0o777)
    # The tests make folders there as root: the user writes into them whatever their umask.
    subprocess.run(["setfacl", "-d", "-m", "u::rwx,g::rwx,o::rwx", site], check=True)


CHROOTS_BASE = "/var/lib/tervanix-tests"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def make_chroots(root):
    """This run's folder of chroots, CHROOTS_BASE/run-PID, reached only through folders that root
    alone may change, linked as ROOT/sftp; the folders of runs that ended without removing theirs
    are removed."""
    os.makedirs(CHROOTS_BASE, mode=0o755, exist_ok=True)
    os.chown(CHROOTS_BASE, 0, 0)
    os.chmod(CHROOTS_BASE, 0o755)
    for name in os.listdir(CHROOTS_BASE):
        if name.startswith("run-") and name[4:].isdigit() and not alive(int(name[4:])):
            shutil.rmtree(os.path.join(CHROOTS_BASE, name), ignore_errors=True)
    chroots = os.path.join(CHROOTS_BASE, "run-%d" % os.getpid())
    shutil.rmtree(chroots, ignore_errors=True)
    os.makedirs(chroots, mode=0o755)
    os.chmod(chroots, 0o755)
    os.symlink(chroots, os.path.join(root, "sftp"))
    return chroots


def remove_chroots():
    """Removes this run's chroots (the fixture calls it when it stops)."""
    shutil.rmtree(os.path.join(CHROOTS_BASE, "run-%d" % os.getpid()), ignore_errors=True)


def both_ways(client, upstream, pump):
    """Runs PUMP(source, target) in each direction until both end, then closes both sockets."""
    threads = [threading.Thread(target=pump, args=(client, upstream), daemon=True),
               threading.Thread(target=pump, args=(upstream, client), daemon=True)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    client.close()
    upstream.close()


def shut_down(*sockets):
    """Ends both directions of every socket given; one already closed is passed over."""
    for end in sockets:
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(client, upstream_address):
    """Forwards CLIENT to UPSTREAM_ADDRESS until CUT_AFTER_BYTES have passed, then cuts both."""
    upstream = socket.create_connection(upstream_address)
    moved = [0]
    lock = threading.Lock()

    def pump(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
                with lock:
                    moved[0] += len(data)
                    if moved[0] >= CUT_AFTER_BYTES:
                        break
        except OSError:
            pass
        shut_down(client, upstream)

    both_ways(client, upstream, pump)


def trickling_relay(client, upstream_address):
    """Forwards CLIENT to UPSTREAM_ADDRESS as it comes; the way back passes the greeting line,
    then one byte every TRICKLE_SECONDS."""
    upstream = socket.create_connection(upstream_address)

    def pump(source, target):
        trickles = source is upstream
        greeting = b""  # the server's, until its line end
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if not trickles:
                    target.sendall(data)
                    continue
                if greeting is not None:
                    greeting += data
                    if b"\n" not in greeting:
                        continue
                    line, data = greeting.split(b"\n", 1)
                    target.sendall(line + b"\n")
                    greeting = None
                for byte in data:
                    target.sendall(bytes([byte]))
                    time.sleep(TRICKLE_SECONDS)
        except OSError:
            pass
        shut_down(client, upstream)

    both_ways(client, upstream, pump)


def delayed_relay(client, upstream_address):
    """Forwards CLIENT to UPSTREAM_ADDRESS and back, every byte DELAY_SECONDS late, in order."""
    upstream = socket.create_connection(upstream_address)

    def pump(source, target):
        queue = collections.deque()
        ready = threading.Condition()

        def send():
            while True:
                with ready:
                    while not queue:
                        ready.wait()
                    due, data = queue.popleft()
                time.sleep(max(0.0, due - time.monotonic()))
                try:
                    if not data:
                        target.shutdown(socket.SHUT_WR)
                        return
                    target.sendall(data)
                except OSError:
                    return

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            with ready:
                queue.append((time.monotonic() + DELAY_SECONDS, data))
                ready.notify()
            if not data:
                break
        sender.join()

    both_ways(client, upstream, pump)


def serve_relay(address, handler):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, PORT))
    listener.listen(32)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=handler, args=(client, (ADDRESS, PORT)), daemon=True).start()


def make_putty_keys(folder):
    """sftpkey's keys in PuTTY's format, each taken by the server for sftpkey: its Ed25519 key as
    version 2 (sftpkey.ppk) and version 3 (sftpkey-v3.ppk), and an RSA and an ECDSA key of its own
    as version 2 (sftpkey-rsa.ppk, sftpkey-ecdsa.ppk), all with the same passphrase."""
    passphrase = os.path.join(folder, "passphrase")
    with open(passphrase, "w") as out:
        out.write(PASSPHRASE + "\n")
    for kind, bits in (("rsa", "2048"), ("ecdsa", "256")):
        key = os.path.join(folder, "sftpkey-" + kind)
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-b", bits, "-N", PASSPHRASE, "-C", "sftpkey-" + kind,
                        "-f", key], check=True)
        os.chmod(key, 0o644)  # read by the tests under Wine, in OpenSSH's format too
        with open(key + ".pub") as public, open(os.path.join(folder, "authorized", "sftpkey"), "a") as out:
            out.write(public.read())
        putty(key, key + ".ppk", 2, passphrase)
    key = os.path.join(folder, "sftpkey")
    putty(key, key + ".ppk", 2, passphrase)
    putty(key, key + "-v3.ppk", 3, passphrase)


def putty(key, ppk, version, passphrase):
    subprocess.run(["puttygen", key, "-O", "private", "-o", ppk, "--ppk-param", "version=%d" % version,
                    "--old-passphrase", passphrase, "--new-passphrase", passphrase],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)
    os.chmod(ppk, 0o644)  # read by the tests under Wine


def start(root):
    """Starts sshd and the two relays; returns sshd's process."""
    folder = os.path.join(root, "ssh")
    os.makedirs(os.path.join(folder, "authorized"))
    chroots = make_chroots(root)
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation folder
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tervanix-test-host",
                    "-f", os.path.join(folder, "host_ed25519")], check=True)
    listed = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(folder, "host_ed25519.pub")],
                            check=True, capture_output=True, text=True).stdout.split()
    with open(os.path.join(folder, "host.fingerprint"), "w") as out:
        out.write(listed[1])
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", PASSPHRASE, "-C", "sftpkey",
                    "-f", os.path.join(folder, "sftpkey")], check=True)
    os.chmod(os.path.join(folder, "sftpkey"), 0o644)  # read by the tests under Wine
    with open(os.path.join(folder, "sftpkey.pub")) as public, \
            open(os.path.join(folder, "authorized", "sftpkey"), "w") as out:
        out.write(public.read())
    make_putty_keys(folder)
    for user in USERS:
        chroot_for(chroots, user)
    conf = os.path.join(folder, "sshd_config")
    with open(conf, "w") as out:
        out.write(SSHD_CONF.format(address=ADDRESS, one_channel=ONE_CHANNEL, no_rename=NO_RENAME,
                                   no_posix_rename=NO_POSIX_RENAME, port=PORT, folder=folder,
                                   chroots=chroots, users=" ".join(USERS), users_list=",".join(USERS)))
        for user, method in USERS.items():
            out.write("Match User %s\n    AuthenticationMethods %s\n" % (user, method))
        out.write("Match LocalAddress %s\n    MaxSessions 1\n" % ONE_CHANNEL)
    threading.Thread(target=serve_relay, args=(CUTTING, relay), daemon=True).start()
    threading.Thread(target=serve_relay, args=(DISTANT, delayed_relay), daemon=True).start()
    threading.Thread(target=serve_relay, args=(TRICKLING, trickling_relay), daemon=True).start()
    # An absolute path: sshd starts itself anew for each connection.
    return subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", conf], stdin=subprocess.DEVNULL,
                            stderr=open(os.path.join(folder, "sshd.log"), "w"))


def wait_ready(seconds=20):
    """Until sshd greets on its address."""
    import time
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection((ADDRESS, PORT), timeout=2) as probe:
                if probe.recv(64).startswith(b"SSH-2.0-"):
                    return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("fixture: sshd did not answer on %s:%d" % (ADDRESS, PORT))
