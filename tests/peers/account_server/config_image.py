#!/usr/bin/env python3
"""Independent reader of the client's configuration image.

  config_image.py FILE      prints the image's fields as JSON (exit 1 when the
                            file is not a 1,356-byte image of version 258)
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        fields = records.read_config_image(data)
    except ValueError as e:
        print("BAD_IMAGE %s" % e, file=sys.stderr)
        return 1
    print(json.dumps(fields, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
