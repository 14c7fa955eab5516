#!/usr/bin/python3
"""Measures how soon zintaro-cli stops after Ctrl+C (SIGINT), sent at several
moments of one file's reversal, and how soon --max-time ends it.

usage: bench/stop-latency.py CLI FILE [SECONDS...]

SECONDS: when to send SIGINT (default 0.2 0.5 1 1.5 2 3 4). Prints, for each,
the time from the signal to the exit and the exit status; then the wall time
of --max-time 0.5, 1 and 2.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def run(cli, path, extra, signal_at=None):
    out = tempfile.mkdtemp(prefix="stop-latency.")
    try:
        start = time.monotonic()
        child = subprocess.Popen([cli, "-q", *extra, "-d", out, path], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        sent = None
        if signal_at is not None:
            try:
                child.wait(timeout=signal_at)
            except subprocess.TimeoutExpired:
                child.send_signal(signal.SIGINT)
                sent = time.monotonic()
        status = child.wait()
        end = time.monotonic()
        return status, end - start, (end - sent) if sent else None
    finally:
        shutil.rmtree(out, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    cli, path = sys.argv[1], sys.argv[2]
    moments = [float(a) for a in sys.argv[3:]] or [0.2, 0.5, 1, 1.5, 2, 3, 4]
    status, whole, _ = run(cli, path, [])
    print(f"whole run: {whole:.2f} s, exit {status}")
    for at in moments:
        status, _, latency = run(cli, path, [], at)
        print(f"SIGINT at {at:.1f} s: " + (f"stopped {latency:.3f} s later, exit {status}" if latency is not None
                                            else f"ended before it, exit {status}"))
    for limit in ("0.5", "1", "2"):
        status, took, _ = run(cli, path, ["--max-time", limit])
        print(f"--max-time {limit}: ended at {took:.2f} s, exit {status}")


if __name__ == "__main__":
    main()
