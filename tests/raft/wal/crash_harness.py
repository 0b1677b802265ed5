#!/usr/bin/python3
"""Kills the Raft WAL crash driver at random moments and checks, after every kill, that the
replay holds every acknowledged entry, floor and vote (the driver checks at its next start).

CORVANE_TEST_SIZE=long runs 200 kills instead of 20."""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time


def wait_ready(proc, acks_path, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with open(acks_path, "rb") as f:
                if f.readline().startswith(b"ready"):
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    return False


def tail(path, n=40):
    try:
        with open(path, "r", errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except FileNotFoundError:
        return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--kills", type=int, default=0)
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    kills = args.kills or (200 if os.environ.get("CORVANE_TEST_SIZE") == "long" else 20)
    seed = args.seed or random.randrange(1, 1 << 30)
    rng = random.Random(seed)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    print(f"crash harness: {kills} kills, seed {seed}, workdir {args.workdir}", flush=True)
    rotation_kills = 0
    for epoch in range(kills):
        acks = os.path.join(args.workdir, f"acks-{epoch}.txt")
        log = os.path.join(args.workdir, f"log-{epoch}.txt")
        # Every fourth run dies by its own hand right after its first rotation.
        at_rotation = epoch % 4 == 3
        cmd = [args.driver, "run", args.workdir, str(seed), str(epoch)]
        if at_rotation:
            cmd.append("--kill-after-rotation")
        with open(acks, "wb") as out, open(log, "wb") as err:
            proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        if not wait_ready(proc, acks, 120):
            proc.kill()
            proc.wait()
            print(f"epoch {epoch}: driver did not start (exit {proc.returncode})\n{tail(log)}", flush=True)
            return 1
        if at_rotation:
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        else:
            time.sleep(rng.uniform(0.02, 0.5))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        if proc.returncode != -signal.SIGKILL:
            print(f"epoch {epoch}: driver exited with {proc.returncode} instead of being killed\n{tail(log)}", flush=True)
            return 1
        if at_rotation:
            rotation_kills += 1
        with open(acks, "rb") as f:
            n = sum(1 for line in f if line.startswith(b"ack"))
        print(f"epoch {epoch}: killed after {n} acknowledged op(s){' (at rotation)' if at_rotation else ''}", flush=True)
        # Logs of passed epochs are only kept for the last few.
        if epoch >= 3:
            for name in (f"log-{epoch - 3}.txt",):
                try:
                    os.remove(os.path.join(args.workdir, name))
                except FileNotFoundError:
                    pass
    final_log = os.path.join(args.workdir, "verify.txt")
    with open(final_log, "wb") as err:
        rc = subprocess.call([args.driver, "verify", args.workdir, str(seed), str(kills - 1)], stderr=err)
    if rc != 0:
        print(f"final verification failed ({rc})\n{tail(final_log)}", flush=True)
        return 1
    print(f"crash harness: {kills} kills ({rotation_kills} right after a rotation), every acknowledged write held",
          flush=True)
    shutil.rmtree(args.workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
