#!/usr/bin/env python3
"""fio through the board's NBD export against fio through nbdkit's memory plugin, in one run.

For each workload (4 KiB random and 1 MiB sequential, reads and writes) it serves a fresh board
image with `cx41board serve`, fills it first for the reads, runs fio's nbd engine for a fixed time
against it and against `nbdkit memory` of the same size, and prints IOPS and MiB/s of both with
their ratio. The board's write amplification and device time for each run come from
`cx41board info` (the image's tally of clean boots) before and after the run.

    python3 bench/board_nbd_bench.py [--build build/release] [--chip NAME] [--runtime S]

Not a test: it measures, it does not judge.
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

WORKLOADS = [
    ("4k-randread", "randread", "4k"),
    ("4k-randwrite", "randwrite", "4k"),
    ("1m-read", "read", "1m"),
    ("1m-write", "write", "1m"),
]


def wait_for_socket(path, proc, seconds=120):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server ended: exit %d" % proc.returncode)
        if subprocess.run(["nbdinfo", "--size", "nbd+unix:///?socket=" + path],
                          capture_output=True).returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError("server did not come up on " + path)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    if proc.wait(timeout=300) != 0:
        raise RuntimeError("server did not shut down cleanly: exit %d" % proc.returncode)


def fio(uri, rw, bs, size, runtime, iodepth):
    out = subprocess.run(
        ["fio", "--name=bench", "--ioengine=nbd", "--uri=" + uri, "--rw=" + rw, "--bs=" + bs,
         "--iodepth=%d" % iodepth, "--size=%d" % size, "--runtime=%d" % runtime,
         "--time_based", "--output-format=json"],
        check=True, capture_output=True, text=True).stdout
    job = json.loads(out[out.index("{"):])["jobs"][0]
    side = job["read"] if "read" in rw else job["write"]
    return side["iops"], side["bw_bytes"] / (1 << 20)


def fill(uri, size):
    subprocess.run(["fio", "--name=fill", "--ioengine=nbd", "--uri=" + uri, "--rw=write",
                    "--bs=1m", "--iodepth=4", "--size=%d" % size],
                   check=True, capture_output=True)


def tally(board, image):
    """Device time (ms), pages programmed and host sectors written over the image's clean boots."""
    text = subprocess.run([board, "info", image], check=True, capture_output=True,
                          text=True).stdout
    line = [l for l in text.splitlines() if l.startswith("clean boots together")][0]
    ms = float(re.search(r"device time ([0-9.]+) ms", line).group(1))
    pages = int(re.search(r"pages programmed (\d+)", line).group(1))
    host = int(re.search(r"host sectors written (\d+)", line).group(1))
    return ms, pages, host


def sectors_per_page(board, image):
    text = subprocess.run([board, "info", image], check=True, capture_output=True,
                          text=True).stdout
    return int(re.search(r"physical page (\d+) sectors", text).group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--chip", default="samsung-k9f2g08-da")
    ap.add_argument("--runtime", type=int, default=10)
    ap.add_argument("--iodepth", type=int, default=16)
    args = ap.parse_args()
    board = os.path.join(args.build, "board", "cx41board")
    work = tempfile.mkdtemp(prefix="cx41board-bench-")
    rows = []
    for name, rw, bs in WORKLOADS:
        image = os.path.join(work, name + ".nand")
        sock = os.path.join(work, name + ".sock")
        subprocess.run([board, "make", image, "--chip", args.chip, "--force"], check=True,
                       capture_output=True)
        uri = "nbd+unix:///?socket=" + sock
        proc = subprocess.Popen([board, "serve", image, "--socket", sock],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_socket(sock, proc)
        size = int(subprocess.run(["nbdinfo", "--size", uri], check=True, capture_output=True,
                                  text=True).stdout)
        if "read" in rw:
            fill(uri, size)
            stop(proc)
            proc = subprocess.Popen([board, "serve", image, "--socket", sock],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for_socket(sock, proc)
        before = tally(board, image)
        board_iops, board_mib = fio(uri, rw, bs, size, args.runtime, args.iodepth)
        stop(proc)
        after = tally(board, image)
        ms = after[0] - before[0]
        pages = after[1] - before[1]
        host = after[2] - before[2]
        spp = sectors_per_page(board, image)
        wa = (pages * spp / host) if host else float("nan")

        msock = os.path.join(work, name + "-memory.sock")
        mem = subprocess.Popen(["nbdkit", "--foreground", "--unix", msock, "memory",
                                "size=%d" % size])
        wait_for_socket(msock, mem)
        if "read" in rw:
            fill("nbd+unix:///?socket=" + msock, size)
        mem_iops, mem_mib = fio("nbd+unix:///?socket=" + msock, rw, bs, size, args.runtime,
                                args.iodepth)
        mem.send_signal(signal.SIGTERM)
        mem.wait()
        rows.append((name, board_iops, board_mib, mem_iops, mem_mib, wa, ms))

    print("%-13s %12s %10s %12s %10s %8s %8s %6s %12s" % (
        "workload", "board IOPS", "MiB/s", "memory IOPS", "MiB/s", "IOPS %", "MiB/s %", "WA",
        "device ms"))
    for name, bi, bm, mi, mm, wa, ms in rows:
        print("%-13s %12.0f %10.1f %12.0f %10.1f %7.1f%% %7.1f%% %6.2f %12.1f" % (
            name, bi, bm, mi, mm, 100 * bi / mi if mi else 0, 100 * bm / mm if mm else 0, wa, ms))
    print("(board images and sockets in %s)" % work)


if __name__ == "__main__":
    sys.exit(main())
