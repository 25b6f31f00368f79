#!/usr/bin/env python3
"""How closely paced serving holds requests to SCALE x their device latency.

It fills a fresh board image once (unpaced), then for each scale (1 and 0.1), workload (4 KiB
random reads and writes, 1 MiB sequential reads and writes) and queue depth (1 and 16) serves it
with `cx41board serve --pace SCALE --request-log FILE`, runs fio's nbd engine for a fixed time
and reads the board's log of requests: kind, device latency and host latency of each. For every
request that took device time it takes host latency / (SCALE x device latency) and prints the
mean and the 99th percentile of that ratio, with the share of requests that took none (a write
the pool took at once). Of the requests more than 5 % late it counts those whose host work alone
(the log's fourth field, before the pacing wait) took longer than SCALE x device latency: a host
too slow for the pace rather than a wait that overshot. The load average is printed with each
row, since a shared machine makes the host side of these figures.

    python3 bench/board_pace_bench.py [--build build/release] [--chip NAME] [--runtime S]
        [--scales 1,0.1] [--workloads 4k-randread,...] [--depths 1,16]

Goal: mean within 1 % of 1, p99 within 5 %. Not a test: it measures, it does not judge.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_nbd_bench import fill, stop, wait_for_socket  # noqa: E402

WORKLOADS = [
    ("4k-randread", "randread", "4k"),
    ("4k-randwrite", "randwrite", "4k"),
    ("1m-read", "read", "1m"),
    ("1m-write", "write", "1m"),
]


def serve(board, image, sock, extra):
    proc = subprocess.Popen([board, "serve", image, "--socket", sock] + extra,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_socket(sock, proc)
    return proc


def ratios(log, scale):
    """Ratios host / (scale x device) of the requests with device time, those without, and of
    the requests more than 5 % late those whose work alone overran (host-bound)."""
    r, idle, late, host_bound = [], 0, 0, 0
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4 or parts[0] == "flush":
                continue
            device, host, work = int(parts[1]), int(parts[2]), int(parts[3])
            if device == 0:
                idle += 1
                continue
            r.append(host / (scale * device))
            if r[-1] > 1.05:
                late += 1
                host_bound += work > 1.05 * scale * device
    r.sort()
    return r, idle, late, host_bound


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--chip", default="samsung-k9f2g08-da")
    ap.add_argument("--runtime", type=int, default=5)
    ap.add_argument("--scales", default="1,0.1")
    ap.add_argument("--workloads", default=",".join(w[0] for w in WORKLOADS))
    ap.add_argument("--depths", default="1,16")
    args = ap.parse_args()
    board = os.path.join(args.build, "board", "cx41board")
    work = tempfile.mkdtemp(prefix="cx41board-pace-")
    image = os.path.join(work, "paced.nand")
    sock = os.path.join(work, "paced.sock")
    subprocess.run([board, "make", image, "--chip", args.chip, "--force"], check=True,
                   capture_output=True)
    proc = serve(board, image, sock, [])
    uri = "nbd+unix:///?socket=" + sock
    size = int(subprocess.run(["nbdinfo", "--size", uri], check=True, capture_output=True,
                              text=True).stdout)
    fill(uri, size)
    stop(proc)

    print("%-6s %-13s %3s %8s %9s %9s %9s %7s %7s %7s %6s" % (
        "scale", "workload", "qd", "requests", "mean", "p99", "p50", "no dev", "late", "host",
        "load"))
    for scale in [float(s) for s in args.scales.split(",")]:
        for name, rw, bs in [w for w in WORKLOADS if w[0] in args.workloads.split(",")]:
            for qd in [int(q) for q in args.depths.split(",")]:
                log = os.path.join(work, "%s-%g-%d.log" % (name, scale, qd))
                proc = serve(board, image, sock, ["--pace", repr(scale), "--request-log", log])
                subprocess.run(
                    ["fio", "--name=paced", "--ioengine=nbd", "--uri=" + uri, "--rw=" + rw,
                     "--bs=" + bs, "--iodepth=%d" % qd, "--size=%d" % size,
                     "--runtime=%d" % args.runtime, "--time_based"],
                    check=True, capture_output=True)
                stop(proc)
                r, idle, late, host_bound = ratios(log, scale)
                load = os.getloadavg()[0]
                if not r:
                    print("%-6g %-13s %3d %8d %9s %9s %9s %7d %7s %7s %6.1f" % (
                        scale, name, qd, 0, "-", "-", "-", idle, "-", "-", load))
                    continue
                print("%-6g %-13s %3d %8d %9.4f %9.4f %9.4f %7d %7d %7d %6.1f" % (
                    scale, name, qd, len(r), sum(r) / len(r), r[min(len(r) - 1,
                                                                    int(0.99 * len(r)))],
                    r[len(r) // 2], idle, late, host_bound, load))
    print("(image and request logs in %s)" % work)


if __name__ == "__main__":
    sys.exit(main())
