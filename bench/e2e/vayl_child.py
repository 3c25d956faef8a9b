"""One timed vayl.run in its own process (so that its peak memory is its own), for bench/e2e/run.py.

    python3 vayl_child.py <config>

Prints one JSON line: the wall milliseconds of the run call, the run's summary results and the
payloads of the phase-timing events (sent when VAYL_PERF_PHASE_TIMINGS is on).
"""
import json
import sys
import time

import vayl


def main():
    perf = []

    def observe(event):
        if event.get("event") == "log" and str(event.get("code", "")).startswith("perf_"):
            perf.append({"code": event["code"], "payload": json.loads(event["message"])})
        elif event.get("event") == "log" and event.get("log_level") in ("warn", "error"):
            print(json.dumps({"log": event}), file=sys.stderr)

    vayl.set_observer(observe)
    t0 = time.perf_counter()
    outcome = vayl.run(sys.argv[1])
    ms = (time.perf_counter() - t0) * 1000.0
    print(json.dumps({"ms": ms, "results": outcome.summary["results"], "perf": perf}))


if __name__ == "__main__":
    main()
