#!/usr/bin/python3
"""Runs the crash driver, kills it with SIGKILL at random points, and checks after each restart
that no acknowledged write was lost. CORVANE_TEST_SIZE=long runs longer and bigger."""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def main():
    driver = sys.argv[1]
    long_run = os.environ.get("CORVANE_TEST_SIZE") == "long"
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else (60 if long_run else 20)
    threads = 8
    ops = 1_000_000
    max_run = 6.0 if long_run else 1.2
    seed = int(os.environ.get("CORVANE_CRASH_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="corvane_crash_")
    print(f"crash harness: {kills} kills, seed {seed}, dir {work}", flush=True)
    env = dict(os.environ, SPDLOG_LEVEL="error")
    try:
        for i in range(kills):
            args = [driver, work, "run", str(threads), str(ops), str(rng.randrange(1 << 30))]
            if i % 4 == 3:
                # one injected WAL write failure somewhere in this run
                args.append(str(rng.randrange(1, 400)))
            p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            time.sleep(rng.uniform(0.05, max_run))
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            out, err = p.communicate()
            if p.returncode not in (0, -signal.SIGKILL):
                print(f"run {i}: driver exited with {p.returncode}\n{err.decode()[-4000:]}", flush=True)
                return 1
            if b"verified" not in out and p.returncode != -signal.SIGKILL:
                print(f"run {i}: no verification\n{err.decode()[-4000:]}", flush=True)
                return 1
            print(f"run {i}: killed after start, exit {p.returncode}", flush=True)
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
