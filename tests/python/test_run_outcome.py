"""RunOutcome: to_dict / from_dict, the one-line representation and the HTML card."""
import copy
from pathlib import Path

import pytest

import vayl

GOLDEN = Path(__file__).parent / "golden"

PREVIEW = {
    "name": "orders", "input_path": "local://in/orders", "input_format": "csv",
    "accepted_path": "local://out/orders", "accepted_format": "parquet",
    "rejected_path": None, "rejected_format": None, "archive_path": "archive",
    "archive_storage": None, "report_file": None, "scanned_files": ["local://in/orders/a.csv"],
}


def payload(**changes):
    data = {
        "run_id": "r-1", "report_base_path": "/tmp/reports", "dry_run": False,
        "summary": {"run": {"status": "rejected"},
                    "results": {"rows_total": 7, "accepted_total": 5, "rejected_total": 2},
                    "entities": [
                        {"name": "customers", "status": "success",
                         "results": {"accepted_total": 3, "rejected_total": 0}},
                        {"name": "<orders>", "status": "rejected",
                         "results": {"accepted_total": 2, "rejected_total": 2}}]},
        "entity_reports": [{"entity": {"name": "customers"}}, {"entity": {"name": "<orders>"}}],
        "dry_run_previews": None,
    }
    data.update(changes)
    return data


def test_round_trip_and_attributes():
    outcome = vayl.RunOutcome.from_dict(payload())
    again = vayl.RunOutcome.from_dict(outcome.to_dict())
    assert again.to_dict() == outcome.to_dict() == payload()
    assert list(outcome.to_dict()) == ["run_id", "report_base_path", "dry_run", "summary",
                                       "entity_reports", "dry_run_previews"]
    assert (outcome.run_id, outcome.report_base_path, outcome.dry_run) == ("r-1", "/tmp/reports", False)
    assert outcome.summary == payload()["summary"]
    assert outcome.summary is not outcome.summary
    outcome.summary["run"] = None
    outcome.entity_reports.clear()
    assert outcome.to_dict() == payload()
    assert repr(outcome) == "RunOutcome(run_id=r-1, entities=2, dry_run=false)"
    with pytest.raises(AttributeError):
        outcome.run_id = "x"


def test_previews_round_trip_with_given_flag():
    previews = [PREVIEW, dict(PREVIEW, name="b", rejected_path="local://r", scanned_files=())]
    outcome = vayl.RunOutcome.from_dict(payload(dry_run_previews=iter(previews), dry_run=False,
                                                entity_reports=()))
    assert outcome.dry_run is False  # the given flag, not derived from the previews
    got = outcome.dry_run_previews
    assert list(got[0]) == list(PREVIEW)
    assert got == [PREVIEW, dict(PREVIEW, name="b", rejected_path="local://r", scanned_files=[])]
    assert repr(outcome) == "RunOutcome(run_id=r-1, entities=0, dry_run=false)"
    flagged = vayl.RunOutcome.from_dict(payload(dry_run=True, dry_run_previews=None))
    assert flagged.dry_run is True and flagged.dry_run_previews is None


def bad_preview(**changes):
    return payload(dry_run_previews=[dict(PREVIEW, **changes)])


def without(key, data=None):
    data = copy.deepcopy(data or payload())
    del data[key]
    return data


@pytest.mark.parametrize("data,error,message", [
    (without("dry_run_previews"), KeyError, "'dry_run_previews'"),
    (without("run_id"), KeyError, "'run_id'"),
    (payload(dry_run_previews=[without("scanned_files", PREVIEW)]), KeyError, "'scanned_files'"),
    (bad_preview(scanned_files="a.csv"), TypeError, "Can't extract `str` to `Vec`"),
    (bad_preview(scanned_files=None), TypeError, "'None' is not an instance of 'Sequence'"),
    (bad_preview(name=1), TypeError, "'int' object is not an instance of 'str'"),
    (payload(run_id=None), TypeError, "'None' is not an instance of 'str'"),
    (payload(dry_run=1), TypeError, "'int' object is not an instance of 'bool'"),
    (payload(report_base_path=3), TypeError, "'int' object is not an instance of 'str'"),
    (payload(summary={1j}), TypeError, None),             # json.dumps refuses, unchanged
    (payload(entity_reports=5), TypeError, None),         # not iterable
    ([1, 2], TypeError, None),                            # indexing a list by str
])
def test_from_dict_refusals(data, error, message):
    with pytest.raises(error) as err:
        vayl.RunOutcome.from_dict(data)
    if message is not None:
        assert str(err.value) == message
    assert not getattr(err.value, "__notes__", None)


def test_html_card_matches_golden():
    card = vayl.RunOutcome.from_dict(payload(run_id='r&"1"'))._repr_html_()
    assert card == (GOLDEN / "run_outcome_card.html").read_text(encoding="utf-8").rstrip("\n")


@pytest.mark.parametrize("status,colour", [
    ("success", "#2e7d32"), ("success_with_warnings", "#e65100"), ("rejected", "#c62828"),
    ("aborted", "#c62828"), ("failed", "#c62828")])
def test_html_status_colours(status, colour):
    card = vayl.RunOutcome.from_dict(payload(summary={"run": {"status": status}}))._repr_html_()
    assert f'<span style="color:{colour};font-weight:bold;margin-left:8px">{status}</span>' in card
    assert "0 rows" in card and "<tbody></tbody>" in card


@pytest.mark.parametrize("summary", [[1, 2], "text", None, float("nan"),
                                     {"run": {"status": 3}, "results": {"rows_total": -1}}])
def test_html_defaults_for_unexpected_summaries(summary):
    card = vayl.RunOutcome.from_dict(payload(summary=summary))._repr_html_()
    assert ">unknown</span>" in card and "color:#c62828" in card
    assert "0 rows" in card and ">0 accepted<" in card and ">0 rejected<" in card
    assert "<tbody></tbody>" in card


def test_html_entity_rows_default_missing_members():
    summary = {"results": {"rows_total": 2.5, "accepted_total": 18446744073709551615},
               "entities": [{"name": 1, "results": {"accepted_total": 4.0}}, "x"]}
    card = vayl.RunOutcome.from_dict(payload(summary=summary))._repr_html_()
    assert "0 rows" in card and ">18446744073709551615 accepted<" in card
    row = ('<tr><td style="padding:4px 8px">?</td><td style="padding:4px 8px;color:#c62828;'
           'font-weight:bold">?</td><td style="padding:4px 8px;text-align:right">0</td>'
           '<td style="padding:4px 8px;text-align:right">0</td></tr>')
    assert card.count(row) == 2
