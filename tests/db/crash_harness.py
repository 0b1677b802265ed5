#!/usr/bin/python3
"""Runs the crash driver, kills it with SIGKILL at random points, and checks after each restart
that no acknowledged write was lost, none was applied twice, and every key kept the sequence
it was acknowledged with. CORVANE_TEST_SIZE=long runs longer and bigger.

  crash_harness.py <driver> [kills] [--flush]

--flush: the driver also flushes by hand every 20-60 ms, and every third run ends with a clean
close (flush before close) instead of a kill."""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def main():
    argv = [a for a in sys.argv[1:] if a != "--flush"]
    flush_mode = "--flush" in sys.argv[1:]
    driver = argv[0]
    long_run = os.environ.get("CORVANE_TEST_SIZE") == "long"
    kills = int(argv[1]) if len(argv) > 1 else (60 if long_run else 20)
    threads = 8
    ops = 1_000_000
    max_run = 6.0 if long_run else 1.2
    seed = int(os.environ.get("CORVANE_CRASH_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="corvane_crash_")
    mode = "run-flush" if flush_mode else "run"
    print(f"crash harness ({mode}): {kills} runs, seed {seed}, dir {work}", flush=True)
    env = dict(os.environ, SPDLOG_LEVEL="error")
    try:
        for i in range(kills):
            args = [driver, work, mode, str(threads), str(ops), str(rng.randrange(1 << 30))]
            fail_after = str(rng.randrange(1, 400)) if i % 4 == 3 else "-1"
            clean_close = flush_mode and i % 3 == 1
            if flush_mode:
                close_after = int(rng.uniform(0.05, max_run) * 1000) if clean_close else 0
                args += [fail_after, str(close_after)]
            elif fail_after != "-1":
                # one injected WAL write failure somewhere in this run
                args.append(fail_after)
            p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            if clean_close:
                try:
                    p.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    p.send_signal(signal.SIGKILL)
            else:
                time.sleep(rng.uniform(0.05, max_run))
                if p.poll() is None:
                    p.send_signal(signal.SIGKILL)
            out, err = p.communicate()
            if clean_close and (p.returncode != 0 or b"closed" not in out):
                print(f"run {i}: clean close failed, exit {p.returncode}\n{err.decode()[-4000:]}", flush=True)
                return 1
            if p.returncode not in (0, -signal.SIGKILL):
                print(f"run {i}: driver exited with {p.returncode}\n{err.decode()[-4000:]}", flush=True)
                return 1
            if b"verified" not in out and p.returncode != -signal.SIGKILL:
                print(f"run {i}: no verification\n{err.decode()[-4000:]}", flush=True)
                return 1
            print(f"run {i}: {'closed cleanly' if clean_close else 'killed after start'}, exit {p.returncode}",
                  flush=True)
        r = subprocess.run([driver, work, "verify", str(threads)], capture_output=True, env=env)
        if r.returncode != 0:
            print(f"final verify failed\n{r.stderr.decode()[-4000:]}", flush=True)
            return 1
        print("crash harness: all acknowledged writes present", flush=True)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
