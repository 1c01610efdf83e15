#!/usr/bin/python3
"""FTP servers for the tests, each on its own loopback address, port 21.

  127.0.0.2  pyftpdlib: user alice / wonderland, home ROOT/alice; MLSD, UTF8, SIZE
  127.0.0.3  vsftpd: anonymous with writes, home ROOT/vsftpd (writable folder "pub")
  127.0.0.4  accepts connections and never answers
  127.0.0.5  pyftpdlib, one process per connection: user victim / victim, home ROOT/victim;
             the process kills itself once 1 MiB of a transfer has passed
  127.0.0.6  pyftpdlib without MLSD (LIST in "ls -l" form): user alice / wonderland,
             home ROOT/alice
  127.0.0.8, .11, .12, .13  servers that misbehave on purpose (faulty.py)
  127.0.0.14 pyftpdlib that moves data at 64 KiB/s and answers every stored file 0.4 s late: user
             alice / wonderland, home ROOT/alice (so that a test can watch an upload while it runs)
Each home (vsftpd's "pub") has a folder "fixed" with "readme.txt" and a link "shortcut" to it.
Each pyftpdlib server appends one line per accepted connection to ROOT/connections-<address>.log.
Writes ROOT/ready when every server answers; ends everything it started on SIGTERM.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import faulty
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer, MultiprocessFTPServer

KILL_AFTER_BYTES = 1 << 20


class SlowDTP(ThrottledDTPHandler):
    """64 KiB/s, and every stored file answered 0.4 s late: an upload that tests can watch."""
    read_limit = 64 << 10
    write_limit = 64 << 10

    def handle_close(self):
        if self.receive and not self._closed:
            time.sleep(0.4)
        ThrottledDTPHandler.handle_close(self)


def make_handler(root, address, authorizer, base=FTPHandler, **attributes):
    log_path = os.path.join(root, "connections-%s.log" % address)

    def on_connect(self):
        with open(log_path, "a") as log:
            log.write("%s:%d\n" % (self.remote_ip, self.remote_port))

    namespace = dict(attributes, authorizer=authorizer, on_connect=on_connect,
                     banner="Tervanix test server ready.", timeout=120)
    return type("Handler_" + address.replace(".", "_"), (base,), namespace)


class SuicidalDTP(DTPHandler):
    """Kills its whole server process after a megabyte, as a crashing server would."""

    def _count(self, n):
        self._moved = getattr(self, "_moved", 0) + n
        if self._moved >= KILL_AFTER_BYTES:
            os.kill(os.getpid(), signal.SIGKILL)

    def handle_read(self):
        before = self.tot_bytes_received
        DTPHandler.handle_read(self)
        self._count(self.tot_bytes_received - before)

    handle_read_event = handle_read  # the base class binds its own function under this name too

    def send(self, data):
        sent = DTPHandler.send(self, data)
        self._count(sent or 0)
        return sent


def serve_pyftpd(root, address, users, server_class=FTPServer, **handler_attributes):
    """Runs one pyftpdlib server in this process until it is terminated."""
    authorizer = DummyAuthorizer()
    for name, password in users:
        home = os.path.join(root, name)
        os.makedirs(home, exist_ok=True)
        authorizer.add_user(name, password, home, perm="elradfmwMT")
    handler = make_handler(root, address, authorizer, **handler_attributes)
    server = server_class((address, 21), handler)
    server.max_cons = 64
    server.serve_forever()


def serve(root, name):
    if name == "main":
        serve_pyftpd(root, "127.0.0.2", [("alice", "wonderland")])
    elif name == "silent":
        silent_server("127.0.0.4")
    elif name == "killer":
        serve_pyftpd(root, "127.0.0.5", [("victim", "victim")], server_class=MultiprocessFTPServer,
                     dtp_handler=SuicidalDTP, use_sendfile=False)
    elif name == "slow":
        serve_pyftpd(root, "127.0.0.14", [("alice", "wonderland")], dtp_handler=SlowDTP)
    elif name == "faulty":
        faulty.serve_faults()
    elif name == "plain":
        plain = dict(FTPHandler.proto_cmds)
        for command in ("MLSD", "MLST", "OPTS"):
            plain.pop(command, None)
        serve_pyftpd(root, "127.0.0.6", [("alice", "wonderland")], proto_cmds=plain)


def silent_server(address):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 21))
    listener.listen(16)
    held = []

    def accept_forever():
        while True:
            connection, _ = listener.accept()
            held.append(connection)
            del held[:-32]

    accept_forever()


VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address={address}
listen_port=21
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_umask=022
anon_root={home}
ftp_username=ftp
pasv_enable=YES
port_enable=NO
seccomp_sandbox=NO
secure_chroot_dir={empty}
xferlog_enable=NO
utf8_filesystem=YES
dirmessage_enable=NO
use_localtime=YES
idle_session_timeout=600
data_connection_timeout=300
max_clients=0
"""


def start_vsftpd(root, address, home):
    """vsftpd with anonymous writes into HOME/pub. Also used by the benchmark."""
    os.makedirs(os.path.join(home, "pub"), exist_ok=True)
    os.chmod(home, 0o755)
    os.chmod(os.path.join(home, "pub"), 0o777)
    # The anonymous user writes as another account: whatever the tests (or the benchmark) create
    # below "pub" stays writable for it, whatever their umask.
    subprocess.run(["setfacl", "-d", "-m", "u::rwx,g::rwx,o::rwx", os.path.join(home, "pub")], check=True)
    empty = os.path.join(root, "vsftpd-empty")
    os.makedirs(empty, exist_ok=True)
    os.chmod(empty, 0o755)
    conf = os.path.join(root, "vsftpd-%s.conf" % address)
    with open(conf, "w") as out:
        out.write(VSFTPD_CONF.format(address=address, home=home, empty=empty))
    os.chmod(conf, 0o600)
    return subprocess.Popen(["/usr/sbin/vsftpd", conf], stdin=subprocess.DEVNULL)


def wait_for_greeting(address, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection((address, 21), timeout=2) as probe:
                if probe.recv(64).startswith(b"220"):
                    return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("fixture: no FTP server answered on %s:21" % address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--vsftpd-only", metavar="ADDRESS",
                        help="start only vsftpd on ADDRESS (the benchmark's server)")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if args.serve:
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
        return serve(root, args.serve)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)

    children = []
    os.setpgrp()  # one group for every server and the processes they fork

    def stop(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        os.killpg(0, signal.SIGTERM)
        for child in children:
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    for home in ("alice", "victim", "vsftpd/pub"):
        fixed = os.path.join(root, home, "fixed")
        os.makedirs(fixed)
        with open(os.path.join(fixed, "readme.txt"), "w") as readme:
            readme.write("fixture\n")
        os.symlink("readme.txt", os.path.join(fixed, "shortcut"))

    if args.vsftpd_only:
        children.append(start_vsftpd(root, args.vsftpd_only, os.path.join(root, "vsftpd")))
        wait_for_greeting(args.vsftpd_only)
    else:
        for name in ("main", "silent", "killer", "plain", "faulty", "slow"):
            children.append(subprocess.Popen([sys.executable, os.path.abspath(__file__),
                                              "--root", root, "--serve", name],
                                             stdin=subprocess.DEVNULL))
        children.append(start_vsftpd(root, "127.0.0.3", os.path.join(root, "vsftpd")))
        for address in ("127.0.0.2", "127.0.0.3", "127.0.0.5", "127.0.0.6", "127.0.0.14", faulty.SCRIPTED):
            wait_for_greeting(address)

    with open(os.path.join(root, "ready"), "w") as ready:
        ready.write(str(os.getpid()))
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
