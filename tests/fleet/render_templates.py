"""Renders the value templates of Home Assistant announcements the way its
MQTT integration does: Jinja2 (Debian's python3-jinja2) with the message's
JSON as value_json.

Usage: render_templates.py < CASES
CASES is a JSON list of {"template": T, "payload": P}; prints a JSON list
of what each renders to, or {"error": TEXT} where one fails.
"""
import json
import sys

from jinja2.sandbox import ImmutableSandboxedEnvironment

env = ImmutableSandboxedEnvironment()
out = []
for case in json.load(sys.stdin):
    try:
        value_json = json.loads(case["payload"])
        out.append(env.from_string(case["template"]).render(value_json=value_json, value=case["payload"]))
    except Exception as e:  # the failure is the answer
        out.append({"error": str(e)})
json.dump(out, sys.stdout, ensure_ascii=False)
