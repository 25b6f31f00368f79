#!/usr/bin/env python3
"""Host time against device time of whole-capacity passes over the board's NBD export.

For each chip (by default the board's default chip and an MLC chip, side by side in one run) it
makes a fresh image and, each in a boot of its own under `cx41board serve`:
  fill       writes the whole capacity sequentially (fio, 1 MiB requests, queue depth 4);
  read-back  reads it all back the same way;
  4k-rand    reads 4 KiB at random places (queue depth 16) for a fixed time, beside the same
             workload through nbdkit's memory plugin of the same size.
Host time is fio's wall time plus the clean shutdown's; device time is the boot's device time
(from the image's tally) less that of a boot that serves nothing, so that both cover the same
work. Peak resident memory is the serving process's high-water mark (VmHWM) just before the
shutdown. "cached" is the share of the image file's allocated bytes in the host's page cache as
the 4 KiB pass starts: a large image that other processes' memory pushed out is read from disk, and its random
reads then measure the disk.

    python3 bench/board_speed_bench.py [--build build/release] [--chips A,B] [--runtime S]
        [--repeat N]

With --repeat N each chip is measured N times (chips interleaved, so that each round sees the
same load); every round prints its row with the load average, and a summary gives the best and
the median of each ratio.

Goals: fill host/device <= 0.05, read-back <= 0.07, 4 KiB random reads >= 50 % of the memory
plugin's IOPS, peak resident memory <= 512 MiB. Not a test: it measures, it does not judge.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_nbd_bench import fio, tally, wait_for_socket  # noqa: E402

DEFAULT_CHIPS = "samsung-k9f2g08-da,samsung-k9gbg08-d7"


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Served:
    """One boot of the board serving an image; stop() ends it cleanly and times the shutdown."""

    def __init__(self, board, image, sock):
        self.proc = subprocess.Popen([board, "serve", image, "--socket", sock],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.uri = "nbd+unix:///?socket=" + sock
        wait_for_socket(sock, self.proc)

    def stop(self):
        hwm = vm_hwm_kib(self.proc.pid)
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        if self.proc.wait(timeout=600) != 0:
            raise RuntimeError("server did not shut down cleanly: exit %d" % self.proc.returncode)
        return time.monotonic() - t0, hwm


def cached_share(image):
    """Share of the file's allocated bytes (holes are never cached) in the page cache, from
    fincore (util-linux), or None."""
    try:
        out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", image],
                             check=True, capture_output=True, text=True).stdout.split()
        return min(100.0, 100.0 * int(out[0]) / max(1, os.stat(image).st_blocks * 512))
    except (OSError, subprocess.CalledProcessError, ValueError, IndexError):
        return None


def device_ms(board, image):
    return tally(board, image)[0]


def idle_boot_ms(board, image, sock):
    before = device_ms(board, image)
    Served(board, image, sock).stop()
    return device_ms(board, image) - before


def timed_pass(board, image, sock, rw, size):
    """(host s, device s, peak KiB) of one whole-capacity pass in a boot of its own."""
    idle = idle_boot_ms(board, image, sock)
    before = device_ms(board, image)
    s = Served(board, image, sock)
    t0 = time.monotonic()
    subprocess.run(["fio", "--name=pass", "--ioengine=nbd", "--uri=" + s.uri, "--rw=" + rw,
                    "--bs=1m", "--iodepth=4", "--size=%d" % size], check=True,
                   capture_output=True)
    host = time.monotonic() - t0
    shutdown, hwm = s.stop()
    device = (device_ms(board, image) - before - idle) / 1000.0
    return host + shutdown, device, hwm


def memory_randread(size, sock, runtime):
    if os.path.exists(sock):
        os.unlink(sock)  # nbdkit leaves its socket behind: an earlier round's would be in use
    mem = subprocess.Popen(["nbdkit", "--foreground", "--unix", sock, "memory",
                            "size=%d" % size])
    try:
        wait_for_socket(sock, mem)
        uri = "nbd+unix:///?socket=" + sock
        subprocess.run(["fio", "--name=fill", "--ioengine=nbd", "--uri=" + uri, "--rw=write",
                        "--bs=1m", "--iodepth=4", "--size=%d" % size],
                       check=True, capture_output=True)
        return fio(uri, "randread", "4k", size, runtime, 16)[0]
    finally:
        mem.send_signal(signal.SIGTERM)
        mem.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--chips", default=DEFAULT_CHIPS)
    ap.add_argument("--runtime", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    board = os.path.join(args.build, "board", "cx41board")
    work = tempfile.mkdtemp(prefix="cx41board-speed-")
    print("%-20s %9s %8s %8s %7s %8s %8s %7s %9s %9s %6s %7s %9s %5s" % (
        "chip", "MiB", "fill h", "fill d", "ratio", "read h", "read d", "ratio", "4k IOPS",
        "mem IOPS", "%", "cached", "peak MiB", "load"), flush=True)
    results = {}
    for _ in range(args.repeat):
        for chip in args.chips.split(","):
            r = measure(board, work, chip, args.runtime)
            results.setdefault(chip, []).append(r)
            print("%-20s %9d %8.2f %8.2f %7.3f %8.2f %8.2f %7.3f %9.0f %9.0f %5.1f%% %7s %9.0f %5.1f"
                  % ((chip[:20],) + r[:10] + ("-" if r[10] is None else "%.0f%%" % r[10],) + r[11:]),
                  flush=True)
    if args.repeat > 1:
        print("best / median of %d rounds:" % args.repeat)
        for chip, rs in results.items():
            fills, reads, shares = (sorted(r[i] for r in rs) for i in (3, 6, 9))
            print("%-20s fill %.3f / %.3f   read %.3f / %.3f   4k %.1f%% / %.1f%%   peak %.0f MiB"
                  % (chip[:20], fills[0], fills[len(fills) // 2], reads[0],
                     reads[len(reads) // 2], shares[-1], shares[(len(shares) - 1) // 2],
                     max(r[11] for r in rs)))
    print("(host and device seconds; images removed, sockets in %s)" % work)


def measure(board, work, chip, runtime):
    """One round on a fresh image: the row's figures and the load average at its end."""
    image = os.path.join(work, chip + ".nand")
    sock = os.path.join(work, chip + ".sock")
    subprocess.run([board, "make", image, "--chip", chip, "--force"], check=True,
                   capture_output=True)
    s = Served(board, image, sock)
    size = int(subprocess.run(["nbdinfo", "--size", s.uri], check=True,
                              capture_output=True, text=True).stdout)
    s.stop()
    fill = timed_pass(board, image, sock, "write", size)
    back = timed_pass(board, image, sock, "read", size)
    s = Served(board, image, sock)
    cached = cached_share(image)
    iops = fio(s.uri, "randread", "4k", size, runtime, 16)[0]
    _, rand_hwm = s.stop()
    mem_iops = memory_randread(size, os.path.join(work, chip + "-memory.sock"), runtime)
    os.unlink(image)
    peak = max(fill[2], back[2], rand_hwm) / 1024.0
    return (size >> 20, fill[0], fill[1], fill[0] / fill[1], back[0], back[1], back[0] / back[1],
            iops, mem_iops, 100.0 * iops / mem_iops, cached, peak, os.getloadavg()[0])


if __name__ == "__main__":
    sys.exit(main())
