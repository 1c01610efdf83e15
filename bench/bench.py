#!/usr/bin/python3
"""Times our FTP client, curl and lftp on the same server, alternating them run by run.

Workloads: one 512 MiB upload, 1000 files of 4 KiB uploaded on one connection, the download of
the 512 MiB file, and a walk of a tree of 200 folders with 20 files each (every folder entered and
listed, as the remote tree does; lftp's "find" is the peer there, curl has no such walk). Prints
each client's median and our ratio to the faster peer.

With --latency HOST: through a proxy at HOST that delays every byte by 25 ms each way (a server
50 ms away): 100 files of 4 KiB up and down, and a walk of 50 folders with 5 files each; the peers
are curl, lftp, and lftp with four transfers at once ("mirror -P 4"). Plain FTP.

With --tls: FTP over TLS (each client takes the newest TLS version, 1.3 here), the 512 MiB upload
and download and the 1000 small files, our Windows build under Wine against curl with --ssl-reqd;
the server (vsftpd as packaged) takes a data connection only when it resumes the control
connection's TLS session, and both clients resume it.

With --sftp FINGERPRINT: SFTP to OpenSSH's sshd (internal-sftp), the 512 MiB upload and download
and the 1000 small files, our Windows build under Wine against curl (sftp://) and OpenSSH's
"sftp -b", each with the password and the host key of that fingerprint.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time

BIG = 512 << 20
SMALL_COUNT = 1000
SMALL_SIZE = 4 << 10
TREE_TOP = 10          # folders under the tree's root, each with TREE_SUB folders: 200 in all
TREE_SUB = 19
TREE_FILES = 20


def prepare_data(work, with_big=True):
    os.makedirs(work, exist_ok=True)
    big = os.path.join(work, "big.bin")
    if with_big and (not os.path.exists(big) or os.path.getsize(big) != BIG):
        with open(big, "wb") as out:
            for _ in range(BIG // (8 << 20)):
                out.write(os.urandom(8 << 20))
    small_dir = os.path.join(work, "small")
    os.makedirs(small_dir, exist_ok=True)
    small = []
    for i in range(SMALL_COUNT):
        path = os.path.join(small_dir, "f%04d.bin" % i)
        if not os.path.exists(path):
            with open(path, "wb") as out:
                out.write(os.urandom(SMALL_SIZE))
        small.append(path)
    return big, small


def make_tree(root, tops=TREE_TOP, subs=TREE_SUB, files=TREE_FILES):
    """Folders two levels deep (200 folders of 20 files each unless told otherwise)."""
    shutil.rmtree(root, ignore_errors=True)
    folders = []
    for top in range(tops):
        folders.append(os.path.join(root, "d%02d" % top))
        for sub in range(subs):
            folders.append(os.path.join(root, "d%02d" % top, "s%02d" % sub))
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
        for index in range(files):
            with open(os.path.join(folder, "file %02d.html" % index), "w") as out:
                out.write("x")
    return len(folders) * (files + 1)


def clean(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    os.chmod(folder, 0o777)


def windows(path):
    """A Unix path as the Windows programs under Wine see it."""
    return "Z:" + path.replace("/", "\\")


def download_target(work, client):
    """The file a client's download writes, removed beforehand."""
    target = os.path.join(work, "down-%s.bin" % client)
    if os.path.exists(target):
        os.remove(target)
    return target


def run(command):
    started = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        raise SystemExit("bench: %s failed (exit code %d): %s" % (command[0], result.returncode,
                                                              result.stderr.decode(errors="replace")))
    return elapsed


def check_walk(ours, host, login, entries, path="/pub/tree"):
    """The walk must see the whole tree, or its time means nothing."""
    out = subprocess.run([ours, "walk", host, *login, path], capture_output=True, text=True, check=True)
    if not out.stdout.startswith("%d entries, 0 failures" % entries):
        raise SystemExit("bench: the walk saw %r, expected %d entries" % (out.stdout.strip(), entries))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ours", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--server-root", required=True, help="the server's folder behind /pub")
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--only", help="run only the workload of this name")
    parser.add_argument("--tls", metavar="FINGERPRINT",
                        help="FTP over TLS; ours (a Windows build, run with wine) trusts this certificate")
    parser.add_argument("--cacert", help="with --tls: the CA that curl checks the server against")
    parser.add_argument("--latency", metavar="PROXY", help="go through the delaying proxy at PROXY")
    parser.add_argument("--sftp", metavar="FINGERPRINT",
                        help="SFTP; every client trusts the host key of this fingerprint (SHA256:...)")
    parser.add_argument("--sftp-port", type=int, default=22)
    parser.add_argument("--program", nargs=2, metavar=("PROGRAM", "HELPER"),
                        help="the program end to end (Windows builds, run with wine) against its own upload "
                             "worker alone (--ours, ftpbench.exe)")
    args = parser.parse_args()
    if args.program:
        return main_program(args)
    if args.tls:
        return main_tls(args)
    if args.sftp:
        return main_sftp(args)
    if args.latency:
        return main_latency(args)

    big, small = prepare_data(args.work)
    host, pub = args.host, args.server_root
    login = ["anonymous", "bench@example.org"]
    lftp_open = "set net:max-retries 1; set xfer:clobber on; open -u anonymous,bench@example.org ftp://%s; " % host
    shutil.copyfile(big, os.path.join(pub, "big.bin"))

    def upload_big(client):
        clean(os.path.join(pub, "up-" + client))
        remote = "/pub/up-" + client
        return {
            "ours": [args.ours, "put", host, *login, remote, big],
            "curl": ["curl", "-sS", "-T", big, "ftp://%s%s/" % (host, remote)],
            "lftp": ["lftp", "-c", lftp_open + "cd %s; put %s" % (remote, big)],
        }[client]

    def upload_small(client):
        clean(os.path.join(pub, "small-" + client))
        remote = "/pub/small-" + client
        return {
            "ours": [args.ours, "put", host, *login, remote, *small],
            "curl": ["curl", "-sS", "-T", "{" + ",".join(small) + "}", "ftp://%s%s/" % (host, remote)],
            "lftp": ["lftp", "-c", lftp_open + "cd %s; mput %s/*.bin" % (remote, os.path.dirname(small[0]))],
        }[client]

    def download_big(client):
        target = download_target(args.work, client)
        return {
            "ours": [args.ours, "get", host, *login, "/pub", "big.bin", target],
            "curl": ["curl", "-sS", "-o", target, "ftp://%s/pub/big.bin" % host],
            "lftp": ["lftp", "-c", lftp_open + "get /pub/big.bin -o %s" % target],
        }[client]

    entries = make_tree(os.path.join(pub, "tree"))

    def walk_tree(client):
        return {
            "ours": [args.ours, "walk", host, *login, "/pub/tree"],
            "lftp": ["lftp", "-c", lftp_open + "find /pub/tree"],
        }[client]

    workloads = [("upload-512MiB", upload_big, ["ours", "curl", "lftp"]),
                 ("upload-1000x4KiB", upload_small, ["ours", "curl", "lftp"]),
                 ("download-512MiB", download_big, ["ours", "curl", "lftp"]),
                 ("walk-200x20", walk_tree, ["ours", "lftp"])]
    measure(args, workloads, lambda name: name.startswith("walk") and check_walk(args.ours, host, login, entries))


LATENCY_FILES = 100
LATENCY_TREE = (5, 9, 5)  # 5 folders with 9 sub-folders each: 50 folders of 5 files
ROUND_TRIP = 0.050        # the proxy's delay, both ways
CONNECTIONS = 4           # what the program opens to a server by default


def main_latency(args):
    _, small = prepare_data(args.work)
    host, pub = args.latency, args.server_root
    login = ["anonymous", "bench@example.org"]
    lftp_open = "set net:max-retries 1; set xfer:clobber on; open -u anonymous,bench@example.org ftp://%s; " % host
    local_up = os.path.join(args.work, "latency-up")
    clean(local_up)
    for path in small[:LATENCY_FILES]:
        shutil.copy(path, local_up)
    served = os.path.join(pub, "latency-down")
    clean(served)
    for path in small[:LATENCY_FILES]:
        shutil.copy(path, served)
    top, sub, files = LATENCY_TREE
    entries = make_tree(os.path.join(pub, "latency-tree"), top, sub, files)

    def upload(client):
        clean(os.path.join(pub, "lat-up-" + client))
        remote = "/pub/lat-up-" + client
        names = sorted(os.listdir(local_up))
        return {
            "ours": [args.ours, "put", host, *login, remote, local_up],
            "curl": ["curl", "-sS", "-T", "{" + ",".join(os.path.join(local_up, n) for n in names) + "}",
                     "ftp://%s%s/" % (host, remote)],
            "lftp": ["lftp", "-c", lftp_open + "cd %s; mput %s/*.bin" % (remote, local_up)],
            "lftp-P4": ["lftp", "-c", lftp_open + "mirror -R -P 4 %s %s" % (local_up, remote)],
        }[client]

    def download(client):
        target = os.path.join(args.work, "lat-down-" + client)
        clean(target)
        return {
            "ours": [args.ours, "getall", host, *login, "/pub/latency-down", target],
            "curl": ["curl", "-sS", "ftp://%s/pub/latency-down/f[0000-%04d].bin" % (host, LATENCY_FILES - 1),
                     "-o", os.path.join(target, "f#1.bin")],
            "lftp": ["lftp", "-c", lftp_open + "mget -O %s /pub/latency-down/*" % target],
            "lftp-P4": ["lftp", "-c", lftp_open + "mirror -P 4 /pub/latency-down %s" % target],
        }[client]

    def walk(client):
        return {
            "ours": [args.ours, "walk", host, *login, "/pub/latency-tree"],
            "lftp": ["lftp", "-c", lftp_open + "find /pub/latency-tree"],
        }[client]

    def check(name):
        if name.startswith("latency-walk"):
            check_walk(args.ours, host, login, entries, "/pub/latency-tree")
        elif name.startswith("latency-download"):
            run(download("ours"))
            if len(os.listdir(os.path.join(args.work, "lat-down-ours"))) != LATENCY_FILES:
                raise SystemExit("bench: the download did not fetch every file")

    # What a connection pays before its first item: the first login, timed by itself (the process
    # started, the session opened and logged in to).
    login_only = [args.ours, "login", host, *login]
    run(login_only)
    login_time = statistics.median(run(login_only) for _ in range(max(args.runs, 3)))
    folders = (top + top * sub)
    items = {"latency-upload-100x4KiB": LATENCY_FILES, "latency-download-100x4KiB": LATENCY_FILES,
             "latency-walk-50x5": folders}
    measure(args, [("latency-upload-100x4KiB", upload, ["ours", "curl", "lftp", "lftp-P4"]),
                   ("latency-download-100x4KiB", download, ["ours", "curl", "lftp", "lftp-P4"]),
                   ("latency-walk-50x5", walk, ["ours", "lftp"])], check,
            per_item=lambda name, median: "%.2f round trips per item per connection (the first login %.2f s)"
            % ((median - login_time) * CONNECTIONS / (items[name] * ROUND_TRIP), login_time))


def main_tls(args):
    big, small = prepare_data(args.work)
    host, pub = args.host, args.server_root
    login = ["anonymous", "bench@example.org"]
    ours = ["wine", args.ours, "--tls", args.tls]
    curl = ["curl", "-sS", "--ssl-reqd", "--cacert", args.cacert, "--user", ":".join(login)]
    shutil.copyfile(big, os.path.join(pub, "big.bin"))

    def upload_big(client):
        clean(os.path.join(pub, "up-" + client))
        remote = "/pub/up-" + client
        return {
            "ours": ours + ["put", host, *login, remote, windows(big)],
            "curl": curl + ["-T", big, "ftp://%s%s/" % (host, remote)],
        }[client]

    def upload_small(client):
        clean(os.path.join(pub, "small-" + client))
        remote = "/pub/small-" + client
        return {
            # The folder stands for its files: a Windows command line holds no thousand paths.
            "ours": ours + ["put", host, *login, remote, windows(os.path.dirname(small[0]))],
            # curl (7.88) resumes every data connection with the same TLS 1.3 ticket, which vsftpd
            # takes once: with TLS 1.3 its second file is refused ("522"). With TLS 1.2 it resumes
            # by session id, an abbreviated handshake that costs less than ours (TLS 1.3 resumption
            # makes a new key exchange): the peer keeps the advantage.
            "curl": curl + ["--tls-max", "1.2", "-T", "{" + ",".join(small) + "}", "ftp://%s%s/" % (host, remote)],
        }[client]

    def upload_small_one_connection(client):
        # What each file costs: ours on one connection, as curl.
        command = upload_small(client)
        return ["env", "TERVANIX_BENCH_CONNECTIONS=1"] + command if client == "ours" else command

    def download_big(client):
        target = download_target(args.work, client)
        return {
            "ours": ours + ["get", host, *login, "/pub", "big.bin", windows(target)],
            "curl": curl + ["-o", target, "ftp://%s/pub/big.bin" % host],
        }[client]

    def check():
        # Ours must move the whole file, or its times mean nothing.
        run(upload_big("ours"))
        run(download_big("ours"))
        run(upload_small("ours"))
        if os.path.getsize(os.path.join(pub, "up-ours", "big.bin")) != BIG or \
                os.path.getsize(os.path.join(args.work, "down-ours.bin")) != BIG or \
                len(os.listdir(os.path.join(pub, "small-ours"))) != SMALL_COUNT:
            raise SystemExit("bench: the TLS transfers did not move every file whole")

    check()
    measure(args, [("ftps-upload-512MiB", upload_big, ["ours", "curl"]),
                   ("ftps-upload-1000x4KiB", upload_small, ["ours", "curl"]),
                   ("ftps-upload-1000x4KiB-1conn", upload_small_one_connection, ["ours", "curl"]),
                   ("ftps-download-512MiB", download_big, ["ours", "curl"])], lambda name: None)


def main_sftp(args):
    """SFTP as user sftpalice, whose login folder /site is SERVER_ROOT on the disk."""
    big, small = prepare_data(args.work)
    host, site, port = args.host, args.server_root, args.sftp_port
    user, password = "sftpalice", "wonderland"
    ours = ["wine", args.ours, "--sftp", args.sftp, str(port)]
    curl = ["curl", "-sS", "--hostpubsha256", args.sftp[len("SHA256:"):], "--user", user + ":" + password]
    # OpenSSH's client takes the password from an askpass helper; the host key from a known_hosts
    # file of the benchmark's own.
    askpass = os.path.join(args.work, "askpass")
    with open(askpass, "w") as out:
        out.write("#!/bin/sh\necho %s\n" % password)
    os.chmod(askpass, 0o700)
    known = os.path.join(args.work, "known_hosts")
    key = open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(site))), "ssh", "host_ed25519.pub")).read()
    with open(known, "w") as out:
        out.write("[%s]:%d %s" % (host, port, " ".join(key.split()[:2]) + "\n"))
    shutil.copyfile(big, os.path.join(site, "big.bin"))

    def openssh(*commands):
        batch = os.path.join(args.work, "sftp-batch")
        with open(batch, "w") as out:
            out.write("\n".join(commands) + "\n")
        return ["env", "SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0",
                "setsid", "sftp", "-q", "-o", "BatchMode=no", "-o", "UserKnownHostsFile=" + known,
                "-o", "StrictHostKeyChecking=yes", "-P", str(port), "-b", batch, "%s@%s" % (user, host)]

    def upload_big(client):
        clean(os.path.join(site, "up-" + client))
        remote = "/site/up-" + client
        return {
            "ours": ours + ["put", host, user, password, remote, windows(big)],
            "curl": curl + ["-T", big, "sftp://%s:%d%s/" % (host, port, remote)],
            "openssh": openssh("put %s %s/" % (big, remote)),
        }[client]

    def upload_small(client):
        clean(os.path.join(site, "small-" + client))
        remote = "/site/small-" + client
        return {
            "ours": ours + ["put", host, user, password, remote, windows(os.path.dirname(small[0]))],
            "curl": curl + ["-T", "{" + ",".join(small) + "}", "sftp://%s:%d%s/" % (host, port, remote)],
            "openssh": openssh("put %s/* %s/" % (os.path.dirname(small[0]), remote)),
        }[client]

    def download_big(client):
        target = download_target(args.work, client)
        return {
            "ours": ours + ["get", host, user, password, "/site", "big.bin", windows(target)],
            "curl": curl + ["-o", target, "sftp://%s:%d/site/big.bin" % (host, port)],
            "openssh": openssh("get /site/big.bin %s" % target),
        }[client]

    def check():
        for client in ("ours", "curl", "openssh"):
            run(upload_big(client))
            run(download_big(client))
            run(upload_small(client))
            if os.path.getsize(os.path.join(site, "up-" + client, "big.bin")) != BIG or \
                    os.path.getsize(os.path.join(args.work, "down-%s.bin" % client)) != BIG or \
                    len(os.listdir(os.path.join(site, "small-" + client))) != SMALL_COUNT:
                raise SystemExit("bench: %s did not move every file whole over SFTP" % client)

    check()
    measure(args, [("sftp-upload-512MiB", upload_big, ["ours", "curl", "openssh"]),
                   ("sftp-upload-1000x4KiB", upload_small, ["ours", "curl", "openssh"]),
                   ("sftp-download-512MiB", download_big, ["ours", "curl", "openssh"])], lambda name: None)


def main_program(args):
    """1000 x 4 KiB handed over to the running program, until its upload window hides again,
    against the same files stored by the program's upload worker alone (ftpbench put)."""
    _, small = prepare_data(args.work, with_big=False)
    folder = os.path.dirname(small[0])
    host, pub = args.host, args.server_root
    login = ["anonymous", "bench@example.org"]
    program, helper = args.program

    run(["wine", helper, "store", windows(program), host, *login, "/pub/e2e-program"])
    subprocess.Popen(["wine", program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)

    def upload(client):
        clean(os.path.join(pub, "e2e-" + client))
        return {
            "program": ["wine", helper, "send", windows(folder)],
            "worker": ["wine", args.ours, "put", host, *login, "/pub/e2e-worker", windows(folder)],
        }[client]

    # The program takes a moment to start: the first hand-over is tried until it is taken.
    deadline = time.time() + 60
    while subprocess.run(upload("program"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        if time.time() > deadline:
            raise SystemExit("bench: the program did not take the files")
        time.sleep(1)
    stored = os.listdir(os.path.join(pub, "e2e-program"))
    if len(stored) != SMALL_COUNT or any(os.path.getsize(os.path.join(pub, "e2e-program", name)) != SMALL_SIZE
                                         for name in stored):
        raise SystemExit("bench: the program did not store every file whole")
    measure(args, [("program-upload-1000x4KiB", upload, ["program", "worker"])], lambda name: None, "program")


def measure(args, workloads, before, ours="ours", per_item=None):
    lines = []
    for name, command_for, clients in workloads:
        if args.only and name != args.only:
            continue
        before(name)
        for client in clients:  # one warm-up each: page cache, server start-up
            run(command_for(client))
        times = {client: [] for client in clients}
        for round_number in range(args.runs):
            shift = round_number % len(clients)
            order = clients[shift:] + clients[:shift]
            for client in order:
                times[client].append(run(command_for(client)))
        medians = {client: statistics.median(values) for client, values in times.items()}
        peer = min((c for c in clients if c != ours), key=lambda c: medians[c])
        detail = ", ".join("%s %s" % (c, " ".join("%.3f" % t for t in times[c])) for c in clients)
        print("%s runs: %s" % (name, detail))
        others = "".join("; %s %.2f s, ratio %.2f" % (c, medians[c], medians[ours] / medians[c])
                         for c in clients if c != ours) if len(clients) > 2 else ""
        lines.append("%s: %s %.2f s, best peer %.2f s (%s), ratio %.2f%s"
                     % (name, ours, medians[ours], medians[peer], peer, medians[ours] / medians[peer], others))
        if per_item is not None:
            lines.append("%s: %s %s" % (name, ours, per_item(name, medians[ours])))
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
