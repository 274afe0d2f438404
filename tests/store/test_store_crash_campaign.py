"""A short run of the crash campaign (crash_campaign.py; `make crash` runs 1,000 rounds)."""
import crash_campaign


def test_random_kills_in_both_modes_leave_the_last_committed_state(tmp_path):
    counts = crash_campaign.run(50, seed=20240, workdir=str(tmp_path))
    assert counts["rounds"] == counts["writer_kills"] == 50
    assert counts["units_reported"] > 0
