#!/usr/bin/python3
"""Compares calls.txt with the call tables of a Markdown document: every row of the form
| `name` | `uiMethod` | kind | `arg`: Type, ... | Result | ... |
must match a table line (name, UI method, kind, argument names and types in order, result),
and the kinds must count 202 async, 87 sync and 3 streams.

usage: check_table.py <document.md> <calls.txt>
"""
import re
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import gen_bridge  # noqa: E402

ROW = re.compile(r"^\| `([a-z0-9_]+)` \| `([A-Za-z0-9]+)` \| (async|sync|stream) \| ([^|]*) \| ([^|]*) \|")


def main():
    doc, table = sys.argv[1], sys.argv[2]
    rows = {}
    for line in open(doc, encoding="utf-8"):
        m = ROW.match(line)
        if not m:
            continue
        name, camel, kind, args, result = m.groups()
        arglist = [] if args.strip() == "none" else re.findall(r"`(\w+)`: ([A-Za-z0-9<>?]+)", args)
        rows[name] = (camel, kind, arglist, result.strip().replace(" (each item)", ""))
    problems = []
    calls = gen_bridge.parse(table)
    for c in calls:
        r = rows.pop(c["name"], None)
        if r is None:
            problems.append(f"not in the document: {c['name']}")
            continue
        mine = (c["camel"], c["kind"], [(a["name"], a["type"]) for a in c["args"]], c["result"])
        if mine != (r[0], r[1], [tuple(x) for x in r[2]], r[3]):
            problems.append(f"differs: {c['name']}: {mine} vs {r}")
    problems += [f"missing from the table: {n}" for n in rows]
    counts = {k: sum(1 for c in calls if c["kind"] == k) for k in ("async", "sync", "stream")}
    if counts != {"async": 202, "sync": 87, "stream": 3}:
        problems.append(f"counts {counts}")
    print("\n".join(problems) or f"ok: {len(calls)} calls, {counts}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
