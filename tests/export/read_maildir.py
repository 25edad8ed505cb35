#!/usr/bin/env python3
"""Reads a Maildir the way mail programs do, through Python's mailbox
module, and prints one JSON object a line per message, ascending by key:
key, subdir, flags (get_flags()), date (get_date(), the file's time), and
the size and SHA-256 of get_bytes(). A first line says how many messages
and folders the Maildir holds.

usage: read_maildir.py DIR
"""

import hashlib
import json
import mailbox
import sys


def main(argv):
    box = mailbox.Maildir(argv[1], factory=None, create=False)
    keys = sorted(box.keys())
    print(json.dumps({"messages": len(keys), "folders": box.list_folders()}))
    for key in keys:
        msg = box.get_message(key)
        raw = box.get_bytes(key)
        print(json.dumps({"key": key, "subdir": msg.get_subdir(), "flags": msg.get_flags(),
                          "date": msg.get_date(), "size": len(raw),
                          "sha256": hashlib.sha256(raw).hexdigest()}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
