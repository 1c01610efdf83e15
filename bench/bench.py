#!/usr/bin/python3
"""Times our FTP client, curl and lftp on the same server, alternating them run by run.

Workloads: one 512 MiB upload, 1000 files of 4 KiB uploaded on one connection, and the download
of the 512 MiB file. Prints each client's median and our ratio to the faster peer.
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


def prepare_data(work):
    os.makedirs(work, exist_ok=True)
    big = os.path.join(work, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != BIG:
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


def clean(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    os.chmod(folder, 0o777)


def run(command):
    started = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        raise SystemExit("bench: %s failed: %s" % (command[0], result.stderr.decode(errors="replace")))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ours", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--server-root", required=True, help="the server's folder behind /pub")
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--only", help="run only the workload of this name")
    args = parser.parse_args()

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
        target = os.path.join(args.work, "down-%s.bin" % client)
        if os.path.exists(target):
            os.remove(target)
        return {
            "ours": [args.ours, "get", host, *login, "/pub", "big.bin", target],
            "curl": ["curl", "-sS", "-o", target, "ftp://%s/pub/big.bin" % host],
            "lftp": ["lftp", "-c", lftp_open + "get /pub/big.bin -o %s" % target],
        }[client]

    workloads = [("upload-512MiB", upload_big), ("upload-1000x4KiB", upload_small),
                 ("download-512MiB", download_big)]
    clients = ["ours", "curl", "lftp"]
    lines = []
    for name, command_for in workloads:
        if args.only and name != args.only:
            continue
        for client in clients:  # one warm-up each: page cache, server start-up
            run(command_for(client))
        times = {client: [] for client in clients}
        for round_number in range(args.runs):
            order = clients[round_number % 3:] + clients[:round_number % 3]
            for client in order:
                times[client].append(run(command_for(client)))
        medians = {client: statistics.median(values) for client, values in times.items()}
        peer = min(("curl", "lftp"), key=lambda c: medians[c])
        detail = ", ".join("%s %s" % (c, " ".join("%.3f" % t for t in times[c])) for c in clients)
        print("%s runs: %s" % (name, detail))
        lines.append("%s: ours %.2f s, best peer %.2f s (%s), ratio %.2f"
                     % (name, medians["ours"], medians[peer], peer, medians["ours"] / medians[peer]))
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
