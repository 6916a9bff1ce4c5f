# Reads a --report file with a strict JSON parser and prints each record again,
# keys sorted and every non-ASCII character escaped, so that a test compares
# what a JSON reader sees. Any line that is not a JSON object ends it with status 1.
import json
import sys

KEYS = {
    "match": ["file", "matched", "name", "offset", "output_offset", "rule", "type", "written"],
    "summary": ["bytes_read", "changed", "expectations_held", "file", "selected", "type"],
}

with open(sys.argv[1], "rb") as report:
    data = report.read()
text = data.decode("utf-8")  # strict: a report is always valid UTF-8
if text and not text.endswith("\n"):
    sys.exit("the last line has no newline")
for line in text.splitlines():
    record = json.loads(line)
    if sorted(record) != KEYS[record["type"]]:
        sys.exit("unexpected keys: " + line)
    print(json.dumps(record, sort_keys=True, separators=(",", ":")))
