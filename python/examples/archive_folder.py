#!/usr/bin/env python3
"""Archives one IMAP folder with the ej binding: searches it, exports it into a
directory with a live progress line, verifies the export and prints a summary.

usage: archive_folder.py CONFIG.json FOLDER DIR [--since YYYY-MM-DD] [--from TEXT] [--mbox] [--maildir]

CONFIG.json holds the connection settings (host, user, port, ssl, ...). The
password comes from the EJ_PASSWORD environment variable, or is asked for at
the terminal; never from the command line. Ctrl-C cancels the export: its
checkpoint is kept, so running the same command again continues from there.
"""

import argparse
import getpass
import json
import os
import sys

try:
    import ej
except ImportError:  # run from a checkout: the package is next to this script
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import ej


def human_bytes(n):
    if n < 1024:
        return "%d B" % n
    for unit in ("KB", "MB", "GB"):
        n /= 1024.0
        if n < 1024 or unit == "GB":
            return "%.1f %s" % (n, unit)


def show_progress(info):
    line = "\r%5.1f%%  %d/%d  %s/s" % (100.0 * info["progress"], info["done"], info["total"],
                                       human_bytes(info["speed_bps"]))
    if info["eta_s"]:
        line += "  eta %ds" % info["eta_s"]
    sys.stdout.write(line + "   ")
    sys.stdout.flush()


def load_config(path):
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    password = os.environ.get("EJ_PASSWORD")
    if password:
        config["pass"] = password
    elif "pass" not in config and "oauth_token" not in config:
        config["pass"] = getpass.getpass("password for %s: " % config.get("user", "?"))
    return config


def archive(args):
    ej.connect(load_config(args.config))
    flt = {}
    if args.since:
        flt["since"] = args.since
    if args.sender:
        flt["from"] = args.sender
    count = ej.search(args.folder, flt)
    print("%s: %d message(s) to archive into %s" % (args.folder, count, args.dir))
    if count == 0:
        return 0
    config = {"dir": args.dir, "naming": "YYYY-MM"}
    formats = [name for name, wanted in (("maildir", args.maildir), ("mbox", args.mbox)) if wanted]
    if formats:
        config["format"] = ",".join(formats)
    ej.export_start(config)
    state = ej.wait_export(poll=0.2, on_progress=show_progress)
    print()
    if state != ej.DONE:
        print("export failed: %s" % ej.last_error(), file=sys.stderr)
        return 1
    ej.disconnect()  # verifying needs no connection

    report = ej.verify(args.dir)
    stats = ej.archive_stats(args.dir)
    print("verified: %d ok, %d missing, %d corrupt of %d" % (
        report["ok"], report["missing"], report["corrupt"], report["total"]))
    for f in report["files"]:
        print("  %s uid %d: %s" % (f["file"], f["uid"], f["status"]))
    print("archive: %d messages, %s, %s to %s" % (
        stats["messages"], human_bytes(stats["bytes"]), stats["oldest"] or "?", stats["newest"] or "?"))
    return 0 if report["missing"] == 0 and report["corrupt"] == 0 else 2


def main(argv=None):
    p = argparse.ArgumentParser(description="Archive one IMAP folder into a directory.")
    p.add_argument("config", help="JSON file with the connection settings (no password needed)")
    p.add_argument("folder", help="the folder to archive, e.g. INBOX")
    p.add_argument("dir", help="the export directory (created as needed)")
    p.add_argument("--since", help="only messages on or after YYYY-MM-DD")
    p.add_argument("--from", dest="sender", help="only messages whose From holds this text")
    p.add_argument("--mbox", action="store_true", help="also write all.mbox")
    p.add_argument("--maildir", action="store_true",
                   help="make DIR a Maildir (cur/, new/, tmp/), each name carrying its message's flags")
    args = p.parse_args(argv)
    try:
        return archive(args)
    except ej.Error as e:
        print("\nerror: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:  # libej not found, or the config file unreadable
        print("error: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\ncancelling...")
        try:
            ej.cancel()
        except ej.Error:
            pass  # no job was running
        # Waits for the job to end and its checkpoint to be written.
        ej.disconnect()
        print("cancelled; run again to continue where it stopped")
        return 130
    finally:
        try:
            ej.disconnect()
        except OSError:
            pass  # the library never loaded


if __name__ == "__main__":
    sys.exit(main())
