"""FTP servers that misbehave on purpose: fault injectors for the client's tests.

  127.0.0.8   a scripted server; the user name picks the fault (any password):
                doubled   sends "226" twice after every transfer, in one write
                late      sends a second "226" 200 ms after the first, unasked
                extra1xx  sends a second "150" after the data and before the "226"
                stray     sends "150 stray" before its answer to every DELE and CWD
                refusal   sends "226" and then an unasked "451" after every transfer
                busy      answers CWD with "120 busy" for ever, fast
                trickle   sends listings and files one byte every 100 ms
                unknown   lists in a form no parser knows
                unsafe    holds files named "CON", "..\\..\\evil.txt", "trail." and "ok.txt"
                nostor    refuses every STOR with "553 Could not create file."
                nodata    offers passive ports on which nobody listens
                dropmid   takes 64 KiB of a stored file, then hangs up both connections
                droplist  hangs up at the second listing of a session
                short     offers SIZE and tells every file 100 bytes longer than it sends
                refusedata  accepts a stored file's data connection, closes it at once and
                          answers "425 Data connection refused by policy."
                idleclose closes the control connection right after answering a file stored under
                          its name (or renamed to it) or a listing, as a server does with a
                          connection left idle too long
                norename  refuses every rename ("550 Permission denied"), as servers where the
                          user may write but not rename do
                cp1251    keeps names in Windows-1251, as older servers do: starts with
                          "Отчёт 2024.txt" in that code page (and announces no UTF8)
                deaf      answers USER, then reads nothing for a second (so that a client
                          sending much waits for room with the answer unread), then takes
                          everything until the client hangs up
                droponce-TAG  holds "f00.txt" to "f39.txt"; the first connection of that user
                          name to fetch, store or delete its sixth file is hung up (once per name)
                huge      lists a million files in every folder
                slowlogin answers every password 3 s late, as servers that hash passwords
                          slowly do
                baddigest offers HASH with SHA-256 and tells a digest of zeros for every file
                eager     takes a command that comes within 0.3 s of a sent file's or
                          listing's end (or with its command) before it ends the transfer: a PASV
                          then is answered and the transfer never ended, any other command answered
                          before the end (as servers that answer commands during a transfer do);
                          lists "eager-N" too, N such PASV answers this session
                eagerport as eager, but answers any other command after the transfer's end (as a
                          server that reads commands only between transfers would), and a PASV
                          that came with the transfer's command cuts the data short
                abortport as eagerport, but such a PASV breaks the transfer off with "426" first
                nofeat    answers FEAT with "500 Unknown command" and has SIZE all the same
                stor426   breaks a STOR off with "426" when a command comes before its end, and then
                          answers that command
                splice-TAG holds "big.bin" (300,000 bytes); the first RETR of the user name sends a
                          third of it and hangs up, and the file is then another of the same size and
                          time (MDTM never changes); offers SIZE, MDTM, REST and HASH SHA-256
                noopearly answers a command that comes with a listing's or a file's command before
                          its "150", while the transfer waits for its data connection
                lateabort answers a command that comes during a transfer before its end, and holds
                          "big.bin" (300,000 bytes): its first RETR of a session is broken off
                          after a third, and the "426" comes after the answer to a command sent
                          meanwhile
                nooverwrite renames onto free names only ("550 Cannot create a file when that file
                          already exists."), as IIS does; offers SIZE
                phppolicy refuses names ending in ".php" for STOR and RNTO ("553 Forbidden
                          filename"), allows DELE; offers SIZE
                swapfails as nooverwrite, and refuses to rename any file but an old one moved
                          aside (".old") onto a name of the site ("450 Target busy")
                swapdrop  as nooverwrite, and hangs up at the rename of a file onto a name of the
                          site taken by none
                  These four start with "page.php" ("old page\n") and keep their files across
                  sessions of one user name: "nooverwrite-TAG" has files of its own.
                anything else: behaves (STOR keeps the file in memory)
              Every session starts with the same files, held in memory under their exact bytes:
              "dup\\xff", "dup\\xef\\xbf\\xbd" (both look like "dup\\ufffd"), "plain.txt" and
              "nul\\0name" (a NUL in a listed name). DELE removes exactly the bytes it names;
              LIST shows what is left, in "ls -l" form.
  127.0.0.11  greets one byte every 200 ms
  127.0.0.12  greets with "120 busy" every 250 ms for ever
  127.0.0.13  never accepts: its backlog is full, so a connect to it waits until given up
"""
import hashlib
import select
import socket
import socketserver
import threading
import time

SCRIPTED = "127.0.0.8"
SLOW_GREETING = "127.0.0.11"
ENDLESS_GREETING = "127.0.0.12"
NEVER_ACCEPTS = "127.0.0.13"
SLOW_LOGIN_SECONDS = 3
HUGE_LISTING = 1000000
# The files of the renaming faults' user names, kept across sessions.
KEPT = {}
KEPT_LOCK = threading.Lock()
RENAMING_FAULTS = ("nooverwrite", "phppolicy", "swapfails", "swapdrop")
# "splice": the two versions of its file, and the user names whose first download was cut.
SPLICE_FIRST = bytes(range(256)) * 1171 + b"x" * 224
SPLICE_SECOND = bytes(reversed(range(256))) * 1171 + b"y" * 224
SPLICED = set()
# The "droponce" users whose one connection was hung up already.
DROPPED = set()
DROPPED_LOCK = threading.Lock()

FILES = {b"dup\xff": b"latin one\n", b"dup\xef\xbf\xbd": b"replacement\n", b"plain.txt": b"plain\n",
         b"nul\x00name": b"nul\n"}
# Names that are fine on a Unix server and dangerous as Windows file names.
UNSAFE_FILES = {b"CON": b"device\n", b"..\\..\\evil.txt": b"evil\n", b"trail.": b"dot\n", b"ok.txt": b"ok\n"}


class Session(socketserver.StreamRequestHandler):
    # Commands are read from the socket itself, unbuffered: a command that came during a transfer
    # is seen there (by select) as it is by servers that read commands at any time.
    rbufsize = 0

    def setup(self):
        super().setup()
        self.fault = ""
        self.files = dict(FILES)
        self.passive = None

    def reply(self, text):
        self.wfile.write(text if isinstance(text, bytes) else text.encode() + b"\r\n")

    def handle(self):
        try:
            self.converse()
        except OSError:
            pass  # the client hung up, as clients that detect a fault do

    def converse(self):
        self.reply("220 Scripted fault server")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            if not self.dispatch(line):
                return

    def dispatch(self, line):
        """Answers one command line; False once the session is over."""
        command, _, argument = line.rstrip(b"\r\n").partition(b" ")
        command = command.decode(errors="replace").upper()
        if command == "QUIT":
            self.reply("221 Bye")
            return False
        handler = getattr(self, "do_" + command, None)
        if handler is None:
            self.reply("502 Not implemented")
        else:
            handler(argument)
        return True

    def do_USER(self, argument):
        self.fault = argument.decode(errors="replace")
        if self.fault == "unsafe":
            self.files = dict(UNSAFE_FILES)
        if self.fault == "cp1251":
            self.files = {"Отчёт 2024.txt".encode("cp1251"): b"report\n"}
        if self.fault.startswith("droponce"):
            self.files = {b"f%02d.txt" % i: b"file %02d\n" % i * 100 for i in range(40)}
        if self.fault == "lateabort":
            self.files[b"big.bin"] = bytes(range(256)) * 1171 + b"x" * 224
        if self.fault.startswith("splice"):
            with DROPPED_LOCK:
                self.files = {b"big.bin": SPLICE_SECOND if self.fault in SPLICED else SPLICE_FIRST}
        if self.fault.split("-")[0] in RENAMING_FAULTS:
            with KEPT_LOCK:
                self.files = KEPT.setdefault(self.fault, {b"page.php": b"old page\n"})
            self.fault = self.fault.split("-")[0]
        self.reply("331 Password please")
        if self.fault == "deaf":
            self.wfile.flush()
            time.sleep(1)
            while self.rfile.read(1 << 16):
                pass

    def do_PASS(self, _):
        if self.fault == "slowlogin":
            time.sleep(SLOW_LOGIN_SECONDS)
        self.reply("230 Logged in")

    def do_TYPE(self, _):
        self.reply("200 Binary")

    def do_FEAT(self, _):
        if self.fault == "nofeat":
            self.reply("500 Unknown command")
        elif self.fault == "short" or self.fault in RENAMING_FAULTS:
            self.reply(b"211-Features:\r\n SIZE\r\n211 End\r\n")
        elif self.fault.startswith("splice"):
            self.reply(b"211-Features:\r\n SIZE\r\n MDTM\r\n REST STREAM\r\n HASH SHA-256*\r\n211 End\r\n")
        elif self.fault == "baddigest":
            self.reply(b"211-Features:\r\n SIZE\r\n HASH SHA-1;SHA-256*\r\n211 End\r\n")
        else:
            self.reply("211 No features")

    def do_SIZE(self, name):
        name = name.rsplit(b"/", 1)[-1]
        if name not in self.files:
            self.reply("550 No such file")
        else:
            self.reply("213 %d" % (len(self.files[name]) + (100 if self.fault == "short" else 0)))

    def do_MDTM(self, name):
        if not self.fault.startswith("splice") or name.rsplit(b"/", 1)[-1] not in self.files:
            self.reply("550 No such file")
        else:
            self.reply("213 20240101000000")

    def do_REST(self, offset):
        self.rest = int(offset)
        self.reply("350 Restarting at %d" % self.rest)

    def do_OPTS(self, _):
        self.reply("200 OK")

    def do_HASH(self, name):
        name = name.rsplit(b"/", 1)[-1]
        if self.fault.startswith("splice") and name in self.files:
            digest = hashlib.sha256(self.files[name]).hexdigest().encode()
            self.reply(b"213 SHA-256 0-%d %s %s\r\n" % (len(self.files[name]), digest, name))
            return
        if self.fault != "baddigest" or name not in self.files:
            self.reply("550 No such file")
        else:
            self.reply(b"213 SHA-256 0-%d %s %s\r\n" % (len(self.files[name]), b"0" * 64, name))

    def do_NOOP(self, _):
        self.reply("200 OK")

    def do_CWD(self, _):
        if self.fault == "busy":
            while True:
                self.reply("120 busy, try again in a moment")
                time.sleep(0.01)
        if self.fault == "stray":
            self.reply("150 stray")
        self.reply("250 OK")

    def do_DELE(self, name):
        self.drop_once()
        name = name.rsplit(b"/", 1)[-1]  # every folder holds the same files
        if self.fault == "stray":
            self.reply("150 stray")
        if self.files.pop(name, None) is None:
            self.reply("550 No such file")
        else:
            self.reply("250 Deleted")

    def do_RNFR(self, name):
        name = name.rsplit(b"/", 1)[-1]
        self.renaming = None
        if self.fault == "norename":
            self.reply("550 Permission denied")
        elif name not in self.files:
            self.reply("550 No such file")
        else:
            self.renaming = name
            self.reply("350 Ready for RNTO")

    def do_RNTO(self, name):
        source, self.renaming = getattr(self, "renaming", None), None
        if source is None:
            self.reply("503 RNFR first")
            return
        name = name.rsplit(b"/", 1)[-1]
        ours = name.startswith(b".tervanix-")
        if self.fault == "phppolicy" and name.endswith(b".php"):
            self.reply("553 Forbidden filename")
            return
        if self.fault in ("nooverwrite", "swapfails", "swapdrop") and name in self.files:
            self.reply("550 Cannot create a file when that file already exists.")
            return
        if self.fault == "swapfails" and not ours and not source.endswith(b".old"):
            self.reply("450 Target busy")
            return
        if self.fault == "swapdrop" and not ours:
            self.hang_up()
        self.files[name] = self.files.pop(source)
        self.reply("250 Renamed")
        if self.fault == "idleclose":
            self.connection.shutdown(socket.SHUT_RDWR)
            raise OSError("closed as idle on purpose")

    def do_PASV(self, _):
        address = self.connection.getsockname()[0]
        if self.fault == "nodata":
            with socket.create_server((address, 0)) as probe:
                port = probe.getsockname()[1]  # closed again at once: connecting there is refused
            self.reply("227 Entering Passive Mode (%s,%d,%d)" % (address.replace(".", ","), port >> 8, port & 255))
            return
        self.passive = socket.create_server((address, 0))
        port = self.passive.getsockname()[1]
        self.reply("227 Entering Passive Mode (%s,%d,%d)" % (address.replace(".", ","), port >> 8, port & 255))

    def do_LIST(self, _):
        self.listings = getattr(self, "listings", 0) + 1
        if self.fault == "droplist" and self.listings == 2:
            self.hang_up()
        if self.fault == "unknown":
            lines = [b"+i8388621.29609,m824255902,/,\tdev", b"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF"]
        elif self.fault == "huge":
            lines = [b"-rw-r--r-- 1 o g 1 Mar 05 14:22 f%d" % i for i in range(HUGE_LISTING)]
        else:
            lines = [b"-rw-r--r--   1 owner group %8d Mar 05 14:22 %s" % (len(data), name)
                     for name, data in sorted(self.files.items())]
        if self.fault in ("eager", "eagerport", "abortport"):
            lines.append(b"-rw-r--r--   1 owner group        0 Mar 05 14:22 eager-%d" % getattr(self, "eager", 0))
        listing = b"".join(line + b"\r\n" for line in lines)
        if self.fault == "lateabort":
            self.transfer_late(listing, False)
            return
        self.transfer(listing)

    def drop_once(self):
        """"droponce": the first session of the user name to move or delete its sixth file is hung up."""
        if not self.fault.startswith("droponce"):
            return
        self.moved = getattr(self, "moved", 0) + 1
        with DROPPED_LOCK:
            drop = self.moved == 6 and self.fault not in DROPPED
            if drop:
                DROPPED.add(self.fault)
        if drop:
            self.hang_up()

    def do_RETR(self, name):
        name = name.rsplit(b"/", 1)[-1]  # every folder holds the same files
        self.drop_once()
        if name not in self.files:
            self.reply("550 No such file")
            return
        if self.fault == "lateabort":
            cut, self.cut = name == b"big.bin" and not getattr(self, "cut", False), True
            self.transfer_late(self.files[name], cut)
            return
        data, self.rest = self.files[name][getattr(self, "rest", 0):], 0
        if self.fault.startswith("splice") and self.fault not in SPLICED:
            connection = self.accept_data("150 Opening data connection")
            with connection:
                connection.sendall(data[: len(data) // 3])
            with DROPPED_LOCK:
                SPLICED.add(self.fault)  # the next session finds the other version
            self.hang_up()
        self.transfer(data)

    def do_STOR(self, name):
        self.drop_once()
        if self.fault == "nostor":
            self.reply("553 Could not create file.")
            return
        if self.fault == "phppolicy" and name.endswith(b".php"):
            self.reply("553 Forbidden filename")
            return
        connection = self.accept_data("150 Ok to send data")
        if connection is None:
            return
        if self.fault == "refusedata":
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            connection.close()  # a reset, as a server that will not take the data gives
            time.sleep(0.2)
            self.reply("425 Data connection refused by policy.")
            return
        received = b""
        with connection:
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
                if self.fault == "dropmid" and len(received) >= 65536:
                    self.hang_up()
        if self.fault == "stor426" and select.select([self.connection], [], [], 0.3)[0]:
            # A command during the transfer breaks it off; then it is answered.
            self.reply("426 Connection closed; transfer aborted.")
            self.dispatch(self.rfile.readline())
            return
        self.files[name] = received
        self.reply("226 Transfer complete")
        if self.fault == "idleclose" and not name.startswith(b".tervanix-"):
            self.connection.shutdown(socket.SHUT_RDWR)
            raise OSError("closed as idle on purpose")

    def hang_up(self):
        """Ends the session as a crashing server does: no reply, both connections closed."""
        self.connection.shutdown(socket.SHUT_RDWR)
        raise OSError("hung up on purpose")

    def accept_data(self, preliminary):
        """The data connection of the PASV before, after the preliminary reply; None without PASV."""
        if self.passive is None:
            self.reply("425 Use PASV first")
            return None
        listener, self.passive = self.passive, None
        if self.fault == "noopearly" and select.select([self.connection], [], [], 0.2)[0]:
            self.dispatch(self.rfile.readline())  # answered while the transfer waits for its connection
        self.reply(preliminary)
        with listener:
            listener.settimeout(10)
            connection, _ = listener.accept()
        return connection

    def transfer_late(self, data, cut):
        """"lateabort": a command sent during the transfer is answered before its end."""
        connection = self.accept_data("150 Opening data connection")
        if connection is None:
            return
        with connection:
            connection.sendall(data[: len(data) // 3] if cut else data)
        if select.select([self.connection], [], [], 0.3)[0]:
            self.dispatch(self.rfile.readline())
        self.reply("426 Connection closed; transfer aborted." if cut else "226 Done")

    def transfer(self, data):
        connection = self.accept_data("150 Opening data connection")
        if connection is None:
            return
        # "eagerport" and "abortport": a command that came with this one is read at once; a PASV
        # then opens a new data port, which cuts this transfer short, as servers that read commands
        # at any time do.
        early = None
        if self.fault in ("eagerport", "abortport") and select.select([self.connection], [], [], 0.1)[0]:
            early = self.rfile.readline()
        cut = early is not None and early.upper().startswith(b"PASV")
        with connection:
            try:
                if self.fault == "trickle":
                    for byte in (data * 100)[:2000]:
                        connection.sendall(bytes([byte]))
                        time.sleep(0.1)
                else:
                    connection.sendall(data[: len(data) // 2] if cut else data)
            except OSError:
                return  # the client gave up on the data connection
        if early is None and self.fault in ("eager", "eagerport") and select.select([self.connection], [], [], 0.3)[0]:
            early = self.rfile.readline()
        if early is not None:
            if early.upper().startswith(b"PASV"):
                self.eager = getattr(self, "eager", 0) + 1
                if self.fault == "abortport":
                    self.reply("426 Connection closed; transfer aborted.")
                self.dispatch(early)
                return
            if self.fault == "eager":
                self.dispatch(early)  # any other command is answered before the transfer's end
                self.finish_transfer()
            else:
                self.finish_transfer()
                self.dispatch(early)
            return
        self.finish_transfer()
        if self.fault == "idleclose":
            self.connection.shutdown(socket.SHUT_RDWR)
            raise OSError("closed as idle on purpose")

    def finish_transfer(self):
        if self.fault == "doubled":
            self.reply(b"226 Done\r\n226 Done\r\n")
        elif self.fault == "late":
            self.reply("226 Done")
            time.sleep(0.2)
            self.reply("226 Done again")
        elif self.fault == "extra1xx":
            self.reply("150 Still here")
            self.reply("226 Done")
        elif self.fault == "refusal":
            self.reply(b"226 Done\r\n451 Local error in processing\r\n")
        else:
            self.reply("226 Done")


class ThreadedServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def greet_slowly(connection):
    with connection:
        try:
            for byte in b"220 Welcome to a very slow server\r\n":
                connection.sendall(bytes([byte]))
                time.sleep(0.2)
            time.sleep(60)
        except OSError:
            pass


def greet_busy(connection):
    with connection:
        try:
            while True:
                connection.sendall(b"120 Service ready in a few minutes\r\n")
                time.sleep(0.25)
        except OSError:
            pass


def serve_each(address, talk):
    listener = socket.create_server((address, 21), reuse_port=False)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=talk, args=(connection,), daemon=True).start()


def hold_full_backlog(address):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 21))
    listener.listen(0)
    held = []
    for _ in range(3):  # fill the queue; later connects get no answer at all
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect((address, 21))
        except BlockingIOError:
            pass
        held.append(filler)
    return listener, held


def serve_faults():
    """Runs every fault server of this module until the process ends."""
    kept = hold_full_backlog(NEVER_ACCEPTS)
    for address, talk in ((SLOW_GREETING, greet_slowly), (ENDLESS_GREETING, greet_busy)):
        threading.Thread(target=serve_each, args=(address, talk), daemon=True).start()
    server = ThreadedServer((SCRIPTED, 21), Session)
    try:
        server.serve_forever()
    finally:
        del kept
