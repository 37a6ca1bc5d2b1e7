#!/usr/bin/env python3
"""Independent reader of the client's per-user list data (the records the
client hands to its file performer, without the file head).

  user_lists.py node FILE    the 268-byte device nodes as a JSON list
  user_lists.py param FILE   the 316-byte device-parameter records as a JSON list
                             (the connection text is left out: it holds a password)
Exit 1 when the data is not a whole number of records.
"""
import json
import struct
import sys


def untext(b):
    return b.split(b"\0", 1)[0].decode("utf-8", "replace")


def node(r):
    node_id, parent, node_type = struct.unpack_from("<III", r, 0)
    return {"node": node_id, "parent": parent, "type": node_type, "kind": r[12],
            "vendor": struct.unpack_from("<H", r, 14)[0], "id_type": r[16],
            "name": untext(r[17:145]), "dev_id": untext(r[145:177]), "ptz": r[177],
            "talk": r[178], "coords": r[179], "online": r[180], "recording": r[181],
            "arming": r[182], "lon": struct.unpack_from("<i", r, 188)[0],
            "lat": struct.unpack_from("<i", r, 192)[0],
            "popedom_count": struct.unpack_from("<i", r, 260)[0],
            "prompt": struct.unpack_from("<I", r, 264)[0]}


def param(r):
    mode, dev_type, vendor = struct.unpack_from("<III", r, 32)
    return {"dev_id": untext(r[0:32]), "mode": mode, "dev_type": dev_type, "vendor": vendor,
            "has_conn_text": bool(untext(r[44:300])), "ptz": r[300], "talk": r[301],
            "coords": r[302], "lon": struct.unpack_from("<i", r, 304)[0],
            "lat": struct.unpack_from("<i", r, 308)[0],
            "prompt": struct.unpack_from("<I", r, 312)[0]}


def main(argv):
    if len(argv) != 3 or argv[1] not in ("node", "param"):
        print(__doc__, file=sys.stderr)
        return 2
    size, fn = (268, node) if argv[1] == "node" else (316, param)
    with open(argv[2], "rb") as f:
        data = f.read()
    if len(data) % size:
        print("BAD_DATA %d bytes is not a whole number of %d-byte records" % (len(data), size),
              file=sys.stderr)
        return 1
    print(json.dumps([fn(data[i:i + size]) for i in range(0, len(data), size)]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
