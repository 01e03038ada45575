# SPDX-License-Identifier: MIT
"""Validates netclock --json output against docs/netclock-json.schema.json.

    validate_json.py SCHEMA FILE...

Each line of each FILE is one JSON document (the final object, or a --watch line).
Exits 1 naming the file, the line and the first error when one does not validate,
and also when a file holds no document at all.
"""
import json
import sys

import jsonschema


def main(schema_path, paths):
    with open(schema_path, encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    validator = jsonschema.Draft202012Validator(schema)
    jsonschema.Draft202012Validator.check_schema(schema)
    failed = False
    for path in paths:
        with open(path, encoding="utf-8") as output:
            lines = [line for line in output.read().splitlines() if line.strip()]
        if not lines:
            print(f"{path}: no JSON document", file=sys.stderr)
            failed = True
        for number, line in enumerate(lines, start=1):
            try:
                document = json.loads(line)
            except json.JSONDecodeError as error:
                print(f"{path}:{number}: not JSON: {error}", file=sys.stderr)
                failed = True
                continue
            error = jsonschema.exceptions.best_match(validator.iter_errors(document))
            if error is not None:
                where = "/".join(str(part) for part in error.absolute_path)
                print(f"{path}:{number}: at '{where}': {error.message}", file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
