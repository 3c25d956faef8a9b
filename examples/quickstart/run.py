"""Runs the quickstart configuration through vayl.run and tells where everything went.

    python3 examples/quickstart/run.py [config]

Exits with the run's exit code (0 success, 2 aborted, 1 failed); rejected rows are no failure.
"""
import os
import sys

import vayl


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    config = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "vayl.yaml")
    outcome = vayl.run(config)
    summary = outcome.summary
    run, totals = summary["run"], summary["results"]
    print(f"run {outcome.run_id}: {run['status']} (exit code {run['exit_code']})")
    print(f"  {totals['rows_total']} rows, {totals['accepted_total']} accepted, "
          f"{totals['rejected_total']} rejected")
    for entry, report in zip(summary["entities"], outcome.entity_reports):
        results, sink = entry["results"], report["sink"]
        print(f"\n{entry['name']}: {entry['status']}: {results['rows_total']} rows, "
              f"{results['accepted_total']} accepted, {results['rejected_total']} rejected")
        print(f"  accepted ({sink['accepted']['format']}): {sink['accepted']['path']}")
        if "rejected" in sink:
            print(f"  rejected ({sink['rejected']['format']}): {sink['rejected']['path']}")
        if sink["archive"]["enabled"]:
            print(f"  archive: {os.path.join(os.path.dirname(config), sink['archive']['path'])}")
        print(f"  report: {entry['report_file']}")
    print(f"\nrun summary: {summary['report']['report_file']}")
    print("rejected rows carry their reasons in the last column, __vayl_errors")
    return run["exit_code"]


if __name__ == "__main__":
    sys.exit(main())
