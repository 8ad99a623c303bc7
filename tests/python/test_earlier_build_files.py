"""Files written by earlier builds of the module open in this one with all they hold.

data/earlier_builds/<kind>/ holds small databases an earlier build wrote (gzipped) and
contents.json, what that build read back from each of them (stored_contents.contents;
the README there names the commits). Each file is read read-only, then writably, and
once more after this build has checkpointed it, and must show those contents every time."""
import gzip
import json
import os

import pytest

from _zentoq import Database, OpenOptions
import stored_contents

DATA = os.path.join(os.path.dirname(__file__), "data", "earlier_builds")
KINDS = ("before_frame_lists", "before_check_record")
CASES = [(kind, state) for kind in KINDS for state in stored_contents.STATES]


@pytest.mark.parametrize("kind, state", CASES)
def test_an_earlier_build_file_opens_with_its_contents(tmp_path, kind, state):
    with open(os.path.join(DATA, kind, "contents.json"), encoding="utf-8") as f:
        want = json.load(f)
    path = str(tmp_path / (state + ".zentoq"))
    with gzip.open(os.path.join(DATA, kind, state + ".zentoq.gz")) as f, open(path, "wb") as out:
        out.write(f.read())
    for options, checkpoint in ((OpenOptions(read_only=True), False), (OpenOptions(), True), (OpenOptions(), False)):
        db = Database(path, options)
        try:
            assert stored_contents.contents(db) == want
            assert db.check().valid
            if checkpoint:
                db.checkpoint()
        finally:
            db.close()
