#!/usr/bin/python3
"""FTP servers for the tests, each on its own loopback address, port 21.

  127.0.0.2  pyftpdlib: user alice / wonderland, home ROOT/alice; MLSD, UTF8, SIZE
  127.0.0.3  vsftpd: anonymous with writes, home ROOT/vsftpd (writable folder "pub")
  127.0.0.4  accepts connections and never answers
  127.0.0.5  pyftpdlib, one process per connection: user victim / victim, home ROOT/victim;
             the process kills itself once 1 MiB of a transfer has passed (logged in as
             "victim.once-TAG", only the first time for that tag: ROOT/killed/TAG marks it)
  127.0.0.6  pyftpdlib without MLSD (LIST in "ls -l" form): user alice / wonderland,
             home ROOT/alice
  127.0.0.8, .11, .12, .13  servers that misbehave on purpose (faulty.py)
  127.0.0.14 pyftpdlib that moves data at 64 KiB/s and answers every stored file 0.4 s late: user
             alice / wonderland, home ROOT/alice (so that a test can watch an upload while it runs)
  127.0.0.15 pyftpdlib with TLS required (AUTH TLS, PROT P): user alice / wonderland, home
             ROOT/alice; certificate from the test CA for the address
  127.0.0.16 vsftpd with TLS required and its packaged TLS defaults (a data connection must
             resume the control connection's TLS session: require_ssl_reuse=YES): anonymous with
             writes, home ROOT/vsftpd-tls ("pub"); certificate from the test CA for the address
  127.0.0.17 as .15 with a self-signed certificate
  127.0.0.18 as .15 with a certificate from a CA that nobody trusts
  127.0.0.19 as .15 with a certificate from the test CA for another name and address
  127.0.0.20 as .15, one process per connection: user victim / victim, home ROOT/victim; the
             process kills itself once 1 MiB of a transfer has passed
  127.0.0.21 left free: FtpsTest starts a fake server of its own there
  127.0.0.22 as .15, but its data connections end without TLS's close_notify (as a connection
             cut on the way looks), each transfer still answered "226"
  127.0.0.23 ProFTPD as Debian packages it: user alice / wonderland, home ROOT/proftpd
  127.0.0.24 as .23 with TLS required and mod_tls's defaults (a data connection must resume the
             control connection's session), home ROOT/proftpd-tls
  127.0.0.25 pure-ftpd as Debian packages it: user alice / wonderland, home ROOT/pure-ftpd
  127.0.0.26 as .25 with TLS required on control and data connections, home ROOT/pure-ftpd-tls
  (.23 to .26 come from scripts/ftp-servers; their files are written as the account "nobody".)
  127.0.0.27 as .15, but its data connections show the self-signed certificate of .17
  127.0.0.28 as .15, but it never answers a data connection's TLS handshake: 0.3 s after the
             connection it refuses the transfer on the control connection ("425 Unable to build
             data connection: TLS negotiation failed."), the data connection left open
  127.0.0.30 vsftpd as .3 that takes 2 connections per client address (max_per_ip), home
             ROOT/vsftpd-limited ("pub")
  127.0.0.31 pure-ftpd as .25 that takes 2 connections per client address (-C 2), home
             ROOT/pure-ftpd-limited
  127.0.0.32 pure-ftpd as .25 on port 2121 (and not on 21), home ROOT/pure-ftpd-port
  127.0.0.33 ProFTPD as .23 that does not announce MLST (so clients list with LIST), home
             ROOT/proftpd-list
  [::1]      IPv6: pyftpdlib as .2 on port 21 (user alice, home ROOT/alice), vsftpd as .3 on port
             2121 (home ROOT/vsftpd-v6, "pub"), pure-ftpd as .25 on port 2122 (home ROOT/pure-ftpd-v6),
             pyftpdlib with TLS as .15 on port 2123 (its certificate names ::1)
  127.0.0.35 Twisted's FTP server as Debian packages it (twistedftp.py tells its manners): user
             alice / wonderland, home ROOT/twisted
  127.0.0.34 vsftpd as .16, but with implicit TLS (TLS from the first byte) on port 990 only,
             home ROOT/vsftpd-implicit ("pub")
  127.0.0.40 to .42, port 2222: OpenSSH's sshd for SFTP, a relay to it that cuts connections
             and one that makes it distant (sshd.py tells the users and keys)
  127.0.0.45, port 80: a web server (Python's http.server) that serves ROOT/alice, the home of .2,
             as a site whose root is that home; 127.0.0.46, port 80: one that serves ROOT/web-other,
             a site of other files; nobody serves 127.0.0.47
The certificates are made at start in ROOT/tls; the test CA is ROOT/tls/ca.pem (ca.der too), and
each server certificate's SHA-256 fingerprint is in ROOT/tls/NAME.fingerprint ("AB:CD:...").
Each home (vsftpd's "pub") has a folder "fixed" with "readme.txt" and a link "shortcut" to it.
vsftpd's "pub", ProFTPD's and pure-ftpd's homes also have a folder "listing" of names, owners,
dates, sizes and links that servers print in every way "ls -l" can (make_listing_tree); what it
holds, read back from the disk, is ROOT/listing-HOME.tsv ("name<TAB>kind<TAB>size", kind "d", "f"
or "l", HOME with "/" as "-").
Each pyftpdlib server appends one line per accepted connection to ROOT/connections-<address>.log,
and one line per login, the user name, to ROOT/logins-<address>.log. Its users also log in as
USER.TAG (any tag; same password and home): a test that counts its own logins takes a tag of its own.
Writes ROOT/ready when every server answers; ends everything it started on SIGTERM.
"""
import argparse
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

import faulty
import sshd
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer, MultiprocessFTPServer

KILL_AFTER_BYTES = 1 << 20
# Where the killer marks the "once-" tags it died for (set in the killer's process).
KILLED_MARKS = None


class SlowDTP(ThrottledDTPHandler):
    """64 KiB/s, and every stored file answered 0.4 s late: an upload that tests can watch."""
    read_limit = 64 << 10
    write_limit = 64 << 10

    def handle_close(self):
        if self.receive and not self._closed:
            time.sleep(0.4)
        ThrottledDTPHandler.handle_close(self)


class TaggedUsers(dict):
    """The authorizer's user table, where "USER.TAG" is USER."""

    @staticmethod
    def _untagged(name):
        return name.split(".", 1)[0]

    def __getitem__(self, name):
        return super().__getitem__(self._untagged(name))

    def __contains__(self, name):
        return super().__contains__(self._untagged(name))


def make_handler(root, address, authorizer, base=FTPHandler, **attributes):
    log_path = os.path.join(root, "connections-%s.log" % address)
    login_path = os.path.join(root, "logins-%s.log" % address)

    def on_connect(self):
        with open(log_path, "a") as log:
            log.write("%s:%d\n" % (self.remote_ip, self.remote_port))

    def on_login(self, username):
        with open(login_path, "a") as log:
            log.write(username + "\n")

    namespace = dict(attributes, authorizer=authorizer, on_connect=on_connect, on_login=on_login,
                     banner="Tervanix test server ready.", timeout=120)
    return type("Handler_" + address.replace(".", "_"), (base,), namespace)


def suicidal(base):
    """A data handler that kills its whole server process after a megabyte, as a crashing server
    would."""

    class Suicidal(base):
        def _count(self, n):
            self._moved = getattr(self, "_moved", 0) + n
            if self._moved >= KILL_AFTER_BYTES and self._dies_now():
                os.kill(os.getpid(), signal.SIGKILL)

        def _dies_now(self):
            """Always, but for users tagged "once-...", who meet it once per tag."""
            user = getattr(self.cmd_channel, "username", None) or ""
            tag = user.split(".", 1)[1] if "." in user else ""
            if not tag.startswith("once-") or KILLED_MARKS is None:
                return True
            mark = os.path.join(KILLED_MARKS, tag)
            try:
                os.close(os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                return True
            except FileExistsError:
                return False

        def handle_read(self):
            before = self.tot_bytes_received
            base.handle_read(self)
            self._count(self.tot_bytes_received - before)

        handle_read_event = handle_read  # the base class binds its own function under this name too

        def send(self, data):
            sent = base.send(self, data)
            self._count(sent or 0)
            return sent

    return Suicidal


SuicidalDTP = suicidal(DTPHandler)


class RudeTlsDTP(TLS_DTPHandler):
    """Closes its data connection without TLS's close_notify."""

    def close(self):
        self._ssl_established = False  # the base class then skips the TLS shutdown
        super().close()


class StalledTlsDTP(TLS_DTPHandler):
    """Never answers a data connection's TLS handshake: 0.3 s after it connects, the transfer is
    refused on the control connection with "425", the data connection left open and silent, as
    servers do whose own side of the data connection's TLS failed."""

    def secure_connection(self, ssl_context):
        self.cmd_channel.ioloop.call_later(0.3, self._refuse)

    def _refuse(self):
        self.cmd_channel.respond("425 Unable to build data connection: TLS negotiation failed.")

    def push(self, data):
        pass

    def push_with_producer(self, producer):
        pass

    def close_when_done(self):
        pass

    def enable_receiving(self, type, cmd):
        pass

    def readable(self):
        return True

    def writable(self):
        return False

    def handle_read(self):
        """The client's handshake is read and left unanswered; its close ends the connection."""
        try:
            if not self.socket.recv(65536):
                self.close()
        except OSError:
            self.close()

    handle_read_event = handle_read


def swapped_certificate(pem):
    """Data connections that show another certificate (PEM) than the control connection."""
    from OpenSSL import SSL
    context = SSL.Context(SSL.TLS_SERVER_METHOD)
    context.use_certificate_chain_file(pem)
    context.use_privatekey_file(pem)

    class SwappedTlsDTP(TLS_DTPHandler):
        def secure_connection(self, ssl_context):
            super().secure_connection(context)

    return SwappedTlsDTP


def serve_pyftpd(root, address, users, server_class=FTPServer, port=21, **handler_attributes):
    """Runs one pyftpdlib server in this process until it is terminated."""
    authorizer = DummyAuthorizer()
    authorizer.user_table = TaggedUsers()
    for name, password in users:
        home = os.path.join(root, name)
        os.makedirs(home, exist_ok=True)
        authorizer.add_user(name, password, home, perm="elradfmwMT")
    handler = make_handler(root, address, authorizer, **handler_attributes)
    server = server_class((address, port), handler)
    server.max_cons = 64
    server.serve_forever()


def serve(root, name):
    if name == "main":
        serve_pyftpd(root, "127.0.0.2", [("alice", "wonderland")])
    elif name == "silent":
        silent_server("127.0.0.4")
    elif name == "killer":
        global KILLED_MARKS
        KILLED_MARKS = os.path.join(root, "killed")
        os.makedirs(KILLED_MARKS, exist_ok=True)
        serve_pyftpd(root, "127.0.0.5", [("victim", "victim")], server_class=MultiprocessFTPServer,
                     dtp_handler=SuicidalDTP, use_sendfile=False)
    elif name == "slow":
        serve_pyftpd(root, "127.0.0.14", [("alice", "wonderland")], dtp_handler=SlowDTP)
    elif name == "faulty":
        faulty.serve_faults()
    elif name.startswith("tls-"):
        serve_tls(root, name[len("tls-"):])
    elif name == "main6":
        serve_pyftpd(root, "::1", [("alice", "wonderland")])
    elif name == "plain":
        plain = dict(FTPHandler.proto_cmds)
        for command in ("MLSD", "MLST", "OPTS"):
            plain.pop(command, None)
        serve_pyftpd(root, "127.0.0.6", [("alice", "wonderland")], proto_cmds=plain)


# Servers with TLS: the address and the certificate each one shows.
# pyftpdlib with TLS on [::1], its certificate naming the address.
V6_TLS_PORT = 2123
TLS_SERVERS = {
    "good": ("127.0.0.15", "good"),
    "selfsigned": ("127.0.0.17", "selfsigned"),
    "unknownca": ("127.0.0.18", "unknownca"),
    "wrongname": ("127.0.0.19", "wrongname"),
    "killer": ("127.0.0.20", "good"),
    "rude": ("127.0.0.22", "good"),
    "swapped": ("127.0.0.27", "good"),
    "stalled": ("127.0.0.28", "good"),
    "v6": ("::1", "good"),
}


def serve_tls(root, name):
    address, certificate = TLS_SERVERS[name]
    pem = os.path.join(root, "tls", certificate + ".pem")
    tls = dict(base=TLS_FTPHandler, certfile=pem, keyfile=pem,
               tls_control_required=True, tls_data_required=True)
    if name == "killer":
        serve_pyftpd(root, address, [("victim", "victim")], server_class=MultiprocessFTPServer,
                     dtp_handler=suicidal(TLS_DTPHandler), use_sendfile=False, **tls)
    elif name == "rude":
        serve_pyftpd(root, address, [("alice", "wonderland")], dtp_handler=RudeTlsDTP, **tls)
    elif name == "stalled":
        serve_pyftpd(root, address, [("alice", "wonderland")], dtp_handler=StalledTlsDTP, **tls)
    elif name == "swapped":
        selfsigned = os.path.join(root, "tls", "selfsigned.pem")
        serve_pyftpd(root, address, [("alice", "wonderland")], dtp_handler=swapped_certificate(selfsigned), **tls)
    elif name == "v6":
        serve_pyftpd(root, address, [("alice", "wonderland")], port=V6_TLS_PORT, **tls)
    else:
        serve_pyftpd(root, address, [("alice", "wonderland")], **tls)


def openssl(*arguments):
    subprocess.run(["openssl"] + list(arguments), check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    """The test CA, a CA nobody trusts, and one certificate (key and chain in one PEM file) for
    each TLS server."""
    os.makedirs(folder)
    path = lambda name: os.path.join(folder, name)

    def authority(name, subject):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", subject,
                "-keyout", path(name + ".key"), "-out", path(name + ".pem"),
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    authority("ca", "/CN=Tervanix Test CA")
    authority("rogue-ca", "/CN=Tervanix Rogue CA")
    openssl("x509", "-in", path("ca.pem"), "-outform", "DER", "-out", path("ca.der"))

    def server(name, names, issuer):
        extensions = path(name + ".ext")
        with open(extensions, "w") as out:
            out.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                      "basicConstraints=CA:FALSE\n" % names)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                "-keyout", path(name + ".key"), "-out", path(name + ".csr"))
        if issuer is None:
            openssl("x509", "-req", "-in", path(name + ".csr"), "-signkey", path(name + ".key"),
                    "-days", "30", "-extfile", extensions, "-out", path(name + ".crt"))
        else:
            openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path(issuer + ".pem"),
                    "-CAkey", path(issuer + ".key"), "-CAcreateserial", "-days", "30",
                    "-extfile", extensions, "-out", path(name + ".crt"))
        fingerprint = subprocess.run(["openssl", "x509", "-in", path(name + ".crt"), "-noout", "-fingerprint",
                                      "-sha256"], check=True, capture_output=True, text=True).stdout
        with open(path(name + ".fingerprint"), "w") as out:
            out.write(fingerprint.strip().split("=", 1)[1])
        with open(path(name + ".pem"), "w") as out:
            for part in (name + ".key", name + ".crt") + ((issuer + ".pem",) if issuer else ()):
                with open(path(part)) as piece:
                    out.write(piece.read())

    server("good", "IP:127.0.0.15,IP:127.0.0.16,IP:127.0.0.20,IP:127.0.0.22,IP:127.0.0.24,IP:127.0.0.26,IP:127.0.0.27,IP:127.0.0.28,IP:127.0.0.34,IP:127.0.0.9,IP:::1", "ca")  # .9: the benchmark's
    server("selfsigned", "IP:127.0.0.17", None)
    server("unknownca", "IP:127.0.0.18", "rogue-ca")
    server("wrongname", "DNS:elsewhere.test,IP:127.0.0.99", "ca")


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
listen_port={port}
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


VSFTPD_TLS_CONF = """ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
ssl_tlsv1=NO
ssl_sslv2=NO
ssl_sslv3=NO
require_ssl_reuse=YES
strict_ssl_read_eof=YES
rsa_cert_file={pem}
rsa_private_key_file={pem}
"""


def start_vsftpd(root, address, home, tls_pem=None, per_ip=0, implicit=False, port=None):
    """vsftpd with anonymous writes into HOME/pub, with TLS required when given a certificate (and
    the package's TLS defaults: data connections resume the control connection's session), and
    from the first byte on port 990 when IMPLICIT. Also used by the benchmark."""
    os.makedirs(os.path.join(home, "pub"), exist_ok=True)
    os.chmod(home, 0o755)
    os.chmod(os.path.join(home, "pub"), 0o777)
    # The anonymous user writes as another account: whatever the tests (or the benchmark) create
    # below "pub" stays writable for it, whatever their umask.
    subprocess.run(["setfacl", "-d", "-m", "u::rwx,g::rwx,o::rwx", os.path.join(home, "pub")], check=True)
    empty = os.path.join(root, "vsftpd-empty")
    os.makedirs(empty, exist_ok=True)
    os.chmod(empty, 0o755)
    conf = os.path.join(root, "vsftpd-%s-%d.conf" % (address, port or 21))
    with open(conf, "w") as out:
        text = VSFTPD_CONF.format(address=address, port=port or (990 if implicit else 21), home=home, empty=empty)
        if ":" in address:  # IPv6: the other kind of listener
            text = text.replace("listen=YES\nlisten_ipv6=NO\nlisten_address=", "listen=NO\nlisten_ipv6=YES\nlisten_address6=")
        out.write(text)
        out.write("max_per_ip=%d\n" % per_ip)
        if tls_pem:
            out.write(VSFTPD_TLS_CONF.format(pem=tls_pem))
        if implicit:
            out.write("implicit_ssl=YES\n")
    os.chmod(conf, 0o600)
    return subprocess.Popen(["/usr/sbin/vsftpd", conf], stdin=subprocess.DEVNULL)


def server_prefix(server):
    """Where scripts/ftp-servers unpacked SERVER (proftpd or pure-ftpd)."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "ftp-servers")
    return subprocess.run([script, "prefix", server], check=True, capture_output=True,
                          text=True).stdout.strip()


def make_home(home):
    """A home that the servers' own account (nobody) writes into, whatever the tests put there."""
    os.makedirs(home, exist_ok=True)
    os.chmod(home, 0o777)
    subprocess.run(["setfacl", "-d", "-m", "u::rwx,g::rwx,o::rwx", home], check=True)


def crypted(password):
    """PASSWORD as a SHA-512 crypt hash, for the servers' own user files."""
    return subprocess.run(["openssl", "passwd", "-6", password], check=True, capture_output=True,
                          text=True).stdout.strip()


PROFTPD_CONF = """# As Debian's package configures it, on one loopback address, with a user of its own
ServerName "Tervanix test ProFTPD"
ServerType standalone
DefaultServer on
DefaultAddress {address}
SocketBindTight on
UseIPv6 off
Port 21
DeferWelcome off
ShowSymlinks on
TimeoutNoTransfer 600
TimeoutStalled 600
TimeoutIdle 1200
ListOptions "-l"
DenyFilter \\*.*/
MaxInstances 30
User nobody
Group nogroup
Umask 022 022
AllowOverwrite on
RequireValidShell off
AuthOrder mod_auth_file.c
AuthUserFile {users}
DefaultRoot ~
UseReverseDNS off
PidFile {state}.pid
ScoreboardFile {state}.scoreboard
DelayTable {state}.delay
WtmpLog off
TransferLog none
SystemLog {state}.log
ModulePath {modules}
# Digests of stored files (HASH, XSHA256, XMD5, XCRC...): Debian ships the module, off unless loaded.
LoadModule mod_digest.c
"""

# mod_tls with its defaults: TLS 1.2 and 1.3, and a data connection must resume the control
# connection's session.
PROFTPD_TLS_CONF = """LoadModule mod_tls.c
TLSEngine on
TLSRequired on
TLSLog {state}.tls.log
TLSRSACertificateFile {pem}
TLSRSACertificateKeyFile {pem}
"""


def start_proftpd(root, address, home, tls_pem=None, mlst=True):
    """ProFTPD as packaged: user alice / wonderland at HOME; TLS required when given a certificate;
    without MLST in its features when not MLST."""
    prefix = server_prefix("proftpd")
    make_home(home)
    state = os.path.join(root, "proftpd-" + address)
    password = crypted("wonderland")
    users = state + ".passwd"
    with open(users, "w") as out:
        out.write("alice:%s:65534:65534::%s:/bin/false\n" % (password, home))
    os.chmod(users, 0o600)
    conf = state + ".conf"
    with open(conf, "w") as out:
        out.write(PROFTPD_CONF.format(address=address, users=users, state=state,
                                      modules=os.path.join(prefix, "usr/lib/proftpd")))
        if tls_pem:
            out.write(PROFTPD_TLS_CONF.format(state=state, pem=tls_pem))
        if not mlst:
            out.write("<IfModule mod_facts.c>\nFactsAdvertise off\n</IfModule>\n")
    os.chmod(conf, 0o600)
    return subprocess.Popen([os.path.join(prefix, "usr/sbin/proftpd"), "--nodaemon", "--config", conf],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_pureftpd(root, address, home, tls_pem=None, per_ip=0, port=21):
    """pure-ftpd as packaged (virtual users, no anonymous): user alice / wonderland at
    HOME; TLS required on control and data connections when given a certificate."""
    prefix = server_prefix("pure-ftpd")
    make_home(home)
    state = os.path.join(root, "pure-ftpd-" + address.replace(":", "_"))
    # The user's line as pure-pw writes it, but with a SHA-512 crypt hash: pure-pw's own Argon2
    # costs seconds per login on a small machine, and the server takes any hash that crypt() knows.
    password = crypted("wonderland")
    with open(state + ".passwd", "w") as out:
        out.write("alice:%s:65534:65534::%s/./::::::::::::\n" % (password, home))
    subprocess.run([os.path.join(prefix, "usr/bin/pure-pw"), "mkdb", state + ".pdb", "-f", state + ".passwd"],
                   check=True, capture_output=True)
    command = [os.path.join(prefix, "usr/sbin/pure-ftpd"), "--bind", "%s,%d" % (address, port),
               "--login", "puredb:" + state + ".pdb", "--noanonymous", "--dontresolve",
               "--minuid", "1000", "--altlog", "clf:" + state + ".log"]
    if tls_pem:
        command += ["--tls", "3", "--certfile", tls_pem, "--tlsciphersuite", "HIGH"]
    if per_ip:
        command += ["--maxclientsperip", str(per_ip)]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start_twisted(root, address, home, tls_pem=None):
    """Twisted's FTP server (twistedftp.py): user alice / wonderland at HOME."""
    make_home(home)
    return subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "twistedftp.py"),
                             address, home, "alice", "wonderland"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ProFTPD, pure-ftpd and Twisted, plain and with TLS required: home folder, address, how to start, TLS.
OTHER_SERVERS = {
    "proftpd": ("127.0.0.23", start_proftpd, False),
    "proftpd-tls": ("127.0.0.24", start_proftpd, True),
    "pure-ftpd": ("127.0.0.25", start_pureftpd, False),
    "pure-ftpd-tls": ("127.0.0.26", start_pureftpd, True),
    "pure-ftpd-limited": ("127.0.0.31", lambda root, address, home, tls: start_pureftpd(root, address, home, tls, 2),
                          False),
    "proftpd-list": ("127.0.0.33", lambda root, address, home, tls: start_proftpd(root, address, home, mlst=False),
                     False),
    "pure-ftpd-port": ("127.0.0.32", lambda root, address, home, tls: start_pureftpd(root, address, home, tls,
                                                                                   port=2121), False),
    "twisted": ("127.0.0.35", start_twisted, False),
}
# Servers that listen on a port other than 21.
PORTS = {"127.0.0.32": 2121, "127.0.0.34": 990}


# A user whose account has no name on this machine: servers print its number as owner and group.
NAMELESS_ID = 54321
# The account ProFTPD's user "alice" writes as: ProFTPD prints that name as the owner.
NAMED_ID = 65534


def make_listing_tree(root, home):
    """ROOT/HOME/listing: names that look like dates, sizes or nothing at all, owners with and
    without a name, dates of today, two months ago, last year, the future and 29 February, sizes
    0, 1 and over 4 GiB (sparse), links to a file and to a folder (ProFTPD prints NAMED_ID's owner as
    "alice", the others as numbers). Then what the disk holds is
    written to ROOT/listing-HOME.tsv, as the tests compare listings with it."""
    folder = os.path.join(root, home, "listing")
    os.makedirs(folder)
    now = time.time()
    day = 24 * 3600
    files = [  # name, size, modified, owner
        ("old.html", 3000, time.mktime((2001, 2, 23, 10, 0, 0, 0, 0, -1)), NAMELESS_ID),
        ("report 2001.pdf", 2001, time.mktime((2001, 5, 1, 9, 30, 0, 0, 0, -1)), NAMELESS_ID),
        ("12 Feb notes.txt", 12, now - 400 * day, NAMELESS_ID),
        ("Feb 23 2001 x", 23, now - 3 * day, 0),
        ("Jan  1 12:00 spaced", 7, now - 500 * day, 0),
        ("x", 1, now, NAMED_ID),
        ("1234", 1234, now - 60 * day, NAMELESS_ID),
        ("4096 Mar 3 2020", 4096, now - 60 * day, 0),
        (" leading blank.txt", 5, now - 30 * day, 0),
        ("many   blanks  inside.txt", 11, now + 400 * day, 0),  # in the future
        ("today.txt", 0, now, NAMED_ID),
        ("leap day.txt", 29, time.mktime((2024, 2, 29, 12, 0, 0, 0, 0, -1)), 0),
        ("\u041e\u0442\u0447\u0451\u0442 2024.txt", 2024, now - 200 * day, NAMELESS_ID),
        ("huge.bin", (5 << 30) + 17, now - 10 * day, 0),
        ("2024-03-05 14:22 iso-like", 6, now - 100 * day, 0),
    ]
    for name, size, modified, owner in files:
        path = os.path.join(folder, name)
        with open(path, "wb") as out:
            if size < (1 << 20):
                out.write(b"x" * size)
            else:
                out.truncate(size)
        os.chmod(path, 0o644)
        os.chown(path, owner, owner)
        os.utime(path, (modified, modified))
    for name, modified in (("2001 archive", time.mktime((2001, 3, 1, 8, 0, 0, 0, 0, -1))), ("folder", now)):
        os.mkdir(os.path.join(folder, name))
        os.chmod(os.path.join(folder, name), 0o755)
        os.utime(os.path.join(folder, name), (modified, modified))
    os.symlink("x", os.path.join(folder, "link to file"))
    os.symlink("2001 archive", os.path.join(folder, "link to folder"))
    lines = []
    for name in sorted(os.listdir(folder)):
        status = os.lstat(os.path.join(folder, name))
        kind = "l" if stat.S_ISLNK(status.st_mode) else "d" if stat.S_ISDIR(status.st_mode) else "f"
        lines.append("%s\t%s\t%d\n" % (name, kind, status.st_size if kind == "f" else 0))
    with open(os.path.join(root, "listing-%s.tsv" % home.replace("/", "-")), "w", encoding="utf-8") as out:
        out.writelines(lines)


# The web servers: address and the folder below ROOT that each serves.
WEB_SERVERS = {"127.0.0.45": "alice", "127.0.0.46": "web-other"}


def start_web_server(root, address, folder):
    """Python's own http.server on port 80 of ADDRESS, serving ROOT/FOLDER."""
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    return subprocess.Popen([sys.executable, "-m", "http.server", "80", "--bind", address,
                             "--directory", os.path.join(root, folder)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for_web_server(address, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection((address, 80), timeout=2):
                return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("fixture: no web server answered on %s:80" % address)


def wait_for_implicit_tls(address, port=990, seconds=20):
    """An implicit FTP over TLS server greets only after the handshake."""
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection((address, port), timeout=2) as plain:
                with context.wrap_socket(plain) as probe:
                    if probe.recv(64).startswith(b"220"):
                        return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("fixture: no implicit FTP over TLS server answered on %s:%d" % (address, port))


def wait_for_greeting(address, seconds=20, port=None):
    port = port or PORTS.get(address, 21)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection((address, port), timeout=2) as probe:
                if probe.recv(64).startswith(b"220"):
                    return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("fixture: no FTP server answered on %s:%d" % (address, port))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--vsftpd-only", metavar="ADDRESS",
                        help="start only vsftpd on ADDRESS (the benchmark's server)")
    parser.add_argument("--tls", action="store_true",
                        help="with --vsftpd-only: TLS required, certificates in ROOT/tls")
    parser.add_argument("--sshd-only", action="store_true", help="start only sshd (the SFTP benchmark's server)")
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
        sshd.remove_chroots()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    make_certificates(os.path.join(root, "tls"))
    tls_pem = os.path.join(root, "tls", "good.pem")
    for home in ("alice", "victim", "vsftpd/pub", "vsftpd-tls/pub", "vsftpd-limited/pub") + tuple(OTHER_SERVERS):
        fixed = os.path.join(root, home, "fixed")
        os.makedirs(fixed)
        with open(os.path.join(fixed, "readme.txt"), "w") as readme:
            readme.write("fixture\n")
        os.symlink("readme.txt", os.path.join(fixed, "shortcut"))
    if not args.sshd_only and not args.vsftpd_only:
        for home in ("vsftpd/pub", "proftpd-list", "pure-ftpd"):
            make_listing_tree(root, home)

    if args.sshd_only:
        children.append(sshd.start(root))
        sshd.wait_ready()
    elif args.vsftpd_only:
        children.append(start_vsftpd(root, args.vsftpd_only, os.path.join(root, "vsftpd"),
                                     tls_pem if args.tls else None))
        wait_for_greeting(args.vsftpd_only)
    else:
        for name in ["main", "silent", "killer", "plain", "faulty", "slow"] + ["tls-" + t for t in TLS_SERVERS]:
            children.append(subprocess.Popen([sys.executable, os.path.abspath(__file__),
                                              "--root", root, "--serve", name],
                                             stdin=subprocess.DEVNULL))
        children.append(start_vsftpd(root, "127.0.0.3", os.path.join(root, "vsftpd")))
        children.append(start_vsftpd(root, "127.0.0.16", os.path.join(root, "vsftpd-tls"), tls_pem))
        children.append(start_vsftpd(root, "127.0.0.30", os.path.join(root, "vsftpd-limited"), per_ip=2))
        children.append(start_vsftpd(root, "127.0.0.34", os.path.join(root, "vsftpd-implicit"), tls_pem, implicit=True))
        children.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), "--root", root, "--serve", "main6"],
                                         stdin=subprocess.DEVNULL))
        children.append(start_vsftpd(root, "::1", os.path.join(root, "vsftpd-v6"), port=2121))
        children.append(start_pureftpd(root, "::1", os.path.join(root, "pure-ftpd-v6"), port=2122))
        for home, (address, start, tls) in OTHER_SERVERS.items():
            children.append(start(root, address, os.path.join(root, home), tls_pem if tls else None))
        children.append(sshd.start(root))
        for address, folder in WEB_SERVERS.items():
            children.append(start_web_server(root, address, folder))
        addresses = ["127.0.0.2", "127.0.0.3", "127.0.0.5", "127.0.0.6", "127.0.0.14", faulty.SCRIPTED, "127.0.0.16", "127.0.0.30"]
        addresses += [address for address, _ in TLS_SERVERS.values() if address != "::1"]
        addresses += [address for address, _, _ in OTHER_SERVERS.values()]
        for address in addresses:
            wait_for_greeting(address)
        for address in WEB_SERVERS:
            wait_for_web_server(address)
        wait_for_implicit_tls("127.0.0.34")
        for port in (21, 2121, 2122, V6_TLS_PORT):
            wait_for_greeting("::1", port=port)
        sshd.wait_ready()

    with open(os.path.join(root, "ready"), "w") as ready:
        ready.write(str(os.getpid()))
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
