"""ej: read and archive the mailboxes of one IMAP account from Python.

A thin ctypes layer over libej (loading and signatures in ej/_lib.py): one
connection per process, library failures raised as ej.Error with the
library's own text, JSON results returned parsed.

Text results are decoded as UTF-8 with errors="replace": header values,
subjects and body text are passed on by the library as the server sent them,
in any character set, so bytes that are not UTF-8 become U+FFFD. The
functions that return such text take raw=True to get the bytes instead.

Search results carry each of From, To and Subject twice: "from", "to" and
"subject" are the raw header values (unfolded, encoded words such as
=?UTF-8?Q?J=C3=BCrgen?= left as they are), "from_decoded", "to_decoded" and
"subject_decoded" the text people read ("J\u00fcrgen"). The from, to and
subject filters match the decoded text, case-insensitively.
"""

import json
import os
import time

from ._lib import DECLARATIONS, candidates, has_function, library_path, load
from . import _lib

__all__ = [
    "Error", "load", "library_path", "has_function", "candidates", "DECLARATIONS",
    "connect", "disconnect", "status", "last_error",
    "folders", "probe", "search", "search_count", "search_field", "results",
    "fetch", "fetch_header", "fetch_body_text", "fetch_save",
    "attachments", "save_attachment",
    "export_start", "export_status", "export_progress", "export_stats", "export_current",
    "pause", "resume", "cancel", "wait_export",
    "export_all", "export_all_status", "wait_export_all",
    "restore", "restore_status", "restore_pause", "restore_resume", "restore_cancel", "wait_restore",
    "verify", "archive_stats",
]

# ej_status() values.
NOT_CONNECTED, CONNECTED, LOGGED_IN = 0, 1, 2
# ej_export_status() and batch "state" values.
IDLE, RUNNING, DONE, PAUSED, FAILED = 0, 1, 2, 3, 4
STOPPED = PAUSED

# from, to, subject: raw header values; the *_decoded ones: decoded text.
SEARCH_FIELDS = ("uid", "from", "to", "subject", "date", "bytes", "has_attachments",
                 "from_decoded", "to_decoded", "subject_decoded")
_INT_FIELDS = ("uid", "bytes", "has_attachments")


class Error(Exception):
    """A failure reported by libej; message is the library's text (its
    ej_last_error()), function the ej_* function that failed."""

    def __init__(self, message, function=None):
        super().__init__(message)
        self.message = message
        self.function = function


# The search index whose message the library holds as fetched (None: none
# known), so attachments(i) and friends fetch only when needed.
_fetched = None
# Whether cancel() was called for the job now in work: a cancelled job ends
# in state 3, which otherwise means paused.
_cancelled = False


def _fn(name):
    f = _lib.function(name)
    if f is None:
        raise Error("this libej has no %s" % name, name)
    return f


def _arg(value):
    """A text argument: None, str (sent as UTF-8), bytes or a path."""
    if value is None:
        return None
    if isinstance(value, str):
        b = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray)):
        b = bytes(value)
    elif isinstance(value, os.PathLike):
        b = os.fsencode(value)
    else:
        raise TypeError("expected str, bytes or a path, not %s" % type(value).__name__)
    if b"\0" in b:
        # The library reads NUL-terminated texts: anything after a NUL would be
        # dropped without a word.
        raise ValueError("text argument contains NUL")
    return b


def _json_arg(value):
    """A JSON configuration or filter: a dict (or list) is serialised; a str
    or bytes goes as it is; None is no text."""
    if isinstance(value, (dict, list)):
        return json.dumps(value).encode("utf-8")
    return _arg(value)


def _decode(b, raw=False):
    if b is None:
        b = b""
    return b if raw else b.decode("utf-8", errors="replace")


def _fail(name):
    text = _decode(_fn("ej_last_error")())
    raise Error(text or "%s failed" % name, name)


def _check(name, *args):
    """Calls an int function; -1 raises Error."""
    r = _fn(name)(*args)
    if r == -1:
        _fail(name)
    return r


def _text(name, *args):
    """Calls a text function whose "" means failure; returns bytes."""
    r = _fn(name)(*args)
    if not r:
        _fail(name)
    return r


def _json(name, *args):
    return json.loads(_decode(_text(name, *args)))


# --- connection -------------------------------------------------------------

def connect(config):
    """Drops any current connection, connects and logs in. config is a dict
    (host, user, pass or oauth_token, port, ssl, ca_file, timeout_s) or its
    JSON text."""
    global _fetched
    _fetched = None
    _check("ej_connect", _json_arg(config))


def disconnect():
    """Logs out and closes the connection; a running export is cancelled
    first and waited for (its checkpoint written)."""
    global _fetched
    _fetched = None
    _fn("ej_disconnect")()


def status():
    """0 not connected, 1 connected but not logged in, 2 logged in."""
    return _fn("ej_status")()


def last_error():
    """The text of the library's last failure, "" when there was none."""
    return _decode(_fn("ej_last_error")())


# --- folders and search -----------------------------------------------------

def folders():
    """Every folder as a list of dicts (name, count, uid_min, uid_max, ...)."""
    return _json("ej_folders_json")


def probe(folder):
    """A sampled estimate of a folder's size and share of attachments."""
    return _json("ej_probe_folder", _arg(folder))


def search(folder, filter=None):
    """Searches folder with filter (a dict or JSON text, None for every
    message), keeps the result in the library and returns its count. The
    "from", "to" and "subject" keys are case-insensitive parts of the
    decoded header texts."""
    global _fetched
    _check("ej_search", _arg(folder), _json_arg(filter))
    _fetched = None
    return search_count()


def search_count():
    """The number of current search results."""
    return _fn("ej_search_count")()


def search_field(i, name, raw=False):
    """Field name of search result i as the library's text (see
    SEARCH_FIELDS); raw=True gives bytes. IndexError for a bad i,
    ValueError for an unknown name."""
    if name not in SEARCH_FIELDS:
        raise ValueError("unknown search field %r" % (name,))
    if not 0 <= i < search_count():
        raise IndexError("search result %d out of range" % i)
    return _decode(_fn("ej_search_field")(i, name.encode()), raw)


def results():
    """Yields every search result as a dict of its fields (SEARCH_FIELDS);
    uid, bytes and has_attachments as ints, the others as text: from, to
    and subject raw, from_decoded, to_decoded and subject_decoded decoded."""
    field = _fn("ej_search_field")
    names = [(n, n.encode()) for n in SEARCH_FIELDS]
    for i in range(search_count()):
        r = {}
        for name, cname in names:
            v = _decode(field(i, cname))
            if name in _INT_FIELDS:
                try:
                    v = int(v)
                except ValueError:
                    pass
            r[name] = v
        yield r


# --- one message ------------------------------------------------------------

def fetch(i):
    """Downloads search result i and keeps it as the fetched message."""
    global _fetched
    _check("ej_fetch", i)
    _fetched = i


def _ensure_fetched(i):
    if i is not None and i != _fetched:
        fetch(i)


def fetch_header(raw=False):
    """The fetched message's header block ("" before any fetch)."""
    return _decode(_fn("ej_fetch_header")(), raw)


def fetch_body_text(raw=False):
    """The fetched message's body as plain text ("" before any fetch): its
    first text/plain part, else its HTML reduced to text, converted to
    UTF-8 from the charset it declares (what does not convert is U+FFFD)."""
    return _decode(_fn("ej_fetch_body_text")(), raw)


def fetch_save(i, path):
    """Writes message i (fetched first unless it is the fetched one; None:
    the fetched message) byte for byte to path."""
    _ensure_fetched(i)
    _check("ej_fetch_save", _arg(path))


def attachments(i=None):
    """The attachments of message i (fetched first unless it is the fetched
    one; None: the fetched message) as dicts: name, size (int), ctype."""
    _ensure_fetched(i)
    field = _fn("ej_attachment_field")
    out = []
    for j in range(_fn("ej_attachment_count")(0)):
        a = {k: _decode(field(0, j, k.encode())) for k in ("name", "size", "ctype")}
        try:
            a["size"] = int(a["size"])
        except ValueError:
            pass
        out.append(a)
    return out


def save_attachment(i, j, dir):
    """Decodes attachment j of message i (fetched first unless it is the
    fetched one) into the existing directory dir, under the last component
    of its name."""
    _ensure_fetched(i)
    _check("ej_attachment_save", 0, j, _arg(dir))


# --- export -----------------------------------------------------------------

def export_start(config):
    """Starts exporting a folder in the background. config is a dict or
    JSON text: dir (required), folder (the folder to export, planned by the
    job itself; without it, what the last search selected), filter (with
    folder: the search's filter keys), format ("mbox" also writes
    all.mbox, "maildir" makes dir a Maildir, "maildir,mbox" both), naming,
    resume, manifest, refresh_flags (True: first read the flags of the
    messages already archived again and record those that changed)."""
    global _cancelled
    _check("ej_export_start", _json_arg(config))
    _cancelled = False


def export_status():
    """0 idle, 1 running, 2 done, 3 paused or stopped, 4 failed."""
    return _fn("ej_export_status")()


def export_progress():
    """Messages done over messages to export, 0.0 to 1.0."""
    return _fn("ej_export_progress")()


def export_stats():
    """{"done", "total", "bytes", "eta_s", "speed_bps", "vanished",
    "flags_updated"} of the export."""
    return _json("ej_export_stats_json")


def export_current(raw=False):
    """"<folder>  uid=<n>  <subject>" of the message in work (the subject
    decoded), or ""."""
    return _decode(_fn("ej_export_current")(), raw)


def _control(name, what):
    # The library gives no text for a refused request; say what it was.
    if _fn(name)() != 0:
        raise Error("no export job to %s" % what, name)


def pause():
    """Asks the running export to pause before its next message."""
    _control("ej_export_pause", "pause")


def resume():
    """Resumes a paused export."""
    _control("ej_export_resume", "resume")


def cancel():
    """Asks the export (or the batch) to stop before its next message; its
    checkpoint is kept, so a later run continues from there."""
    global _cancelled
    _control("ej_export_cancel", "cancel")
    _cancelled = True


def _wait_change(seen, poll):
    """Waits until the library reports a change of the background work
    after seen (the count wait_change last gave), or poll seconds pass;
    returns the count then. The library's call runs without the GIL."""
    return _fn("ej_wait_change")(seen, max(0, int(poll * 1000)))


def _progress_info():
    info = export_stats()
    info["progress"] = export_progress()
    info["state"] = export_status()
    info["current"] = export_current()
    return info


def wait_export(poll=0.2, on_progress=None):
    """Waits for the export to end and returns its final state: 2 done,
    3 cancelled, 4 failed (the reason in last_error()), 0 when none was
    started. A paused job is waited for until it is resumed or cancelled.
    on_progress, when given, is called at every change of the job and at
    least every poll seconds with export_stats() plus "progress", "state"
    and "current"."""
    seen = _wait_change(-1, 0)
    while True:
        state = export_status()
        if state in (IDLE, DONE, FAILED) or (state == PAUSED and _cancelled):
            break
        if on_progress is not None:
            on_progress(_progress_info())
        seen = _wait_change(seen, poll)
    if on_progress is not None:
        on_progress(_progress_info())
    if state == PAUSED:
        # A final state shows only once the connection is back, but a
        # cancelled job that was paused keeps showing 3 while its worker
        # wakes up (within 0.2 s) to hand the connection back.
        time.sleep(0.3)
    return state


def export_all(config):
    """Starts a batch export of several folders (config: dir, required;
    folders, exclude, format, naming, parallel, resume, manifest, dedup,
    refresh_flags) in the background; format "maildir" makes each folder's directory a Maildir.
    dedup=True stores a message that another folder directory of dir
    already holds as a hard link to that file."""
    global _cancelled
    _check("ej_export_all_folders", _json_arg(config))
    _cancelled = False


def export_all_status():
    """The batch's state, counters and per-folder labels, as a dict."""
    return _json("ej_export_all_status_json")


def wait_export_all(poll=0.2, on_progress=None):
    """Waits for the batch to end and returns its final status dict (state
    2 done, 3 stopped, 4 failed, the reason in last_error()); the batch hands
    the connection back before its final state shows. on_progress, when
    given, gets each status dict. (During a batch export_status() is the
    state of the folder in work, so wait_export does not wait for a batch.)"""
    seen = _wait_change(-1, 0)
    while True:
        st = export_all_status()
        if on_progress is not None:
            on_progress(st)
        if st.get("state") != RUNNING:
            return st
        seen = _wait_change(seen, poll)


# --- restore ----------------------------------------------------------------

# Set by restore_cancel(): a restore showing 3 has then ended, not paused.
_restore_cancelled = False


def restore(config):
    """Starts restoring an export directory into a folder of the connected
    server, in the background. config is a dict or JSON text: dir and
    folder (required), create, into_nonempty, verify (the round-trip
    proof)."""
    global _restore_cancelled
    _check("ej_restore_start", _json_arg(config))
    _restore_cancelled = False


def restore_status():
    """The restore's state and counters as a dict: state (0 idle, 1 running,
    2 done, 3 paused or stopped, 4 failed), total, done, skipped, damaged,
    refused, bytes, speed_bps, eta_s, appended, phase, and "proof" once a
    proof ran."""
    return _json("ej_restore_status_json")


def _restore_control(name, what):
    if _fn(name)() != 0:
        raise Error("no restore to %s" % what, name)


def restore_pause():
    """Asks the running restore to pause once its commands in flight are
    answered."""
    _restore_control("ej_restore_pause", "pause")


def restore_resume():
    """Resumes a paused restore."""
    _restore_control("ej_restore_resume", "resume")


def restore_cancel():
    """Asks the restore to stop; its checkpoint is kept, so a later run into
    the same folder appends only what is missing."""
    global _restore_cancelled
    _restore_control("ej_restore_cancel", "cancel")
    _restore_cancelled = True


def wait_restore(poll=0.2, on_progress=None):
    """Waits for the restore to end and returns its final status dict (state
    2 done, 3 cancelled, 4 failed with the reason in last_error()); the
    restore hands the connection back before its final state shows. A paused
    restore is waited for until it is resumed or cancelled. on_progress,
    when given, gets each status dict."""
    seen = _wait_change(-1, 0)
    while True:
        st = restore_status()
        if on_progress is not None:
            on_progress(st)
        state = st.get("state")
        if state in (IDLE, DONE, FAILED) or (state == PAUSED and _restore_cancelled):
            break
        seen = _wait_change(seen, poll)
    if state == PAUSED:
        # A cancelled restore that was paused shows 3 while its worker wakes
        # up (within 0.1 s) to hand the connection back.
        time.sleep(0.2)
    return restore_status()


# --- verification -----------------------------------------------------------

def verify(dir):
    """Hashes every file dir/manifest.jsonl lists and checks it against
    dir/resume.json; returns the report dict (ok, missing, corrupt, total,
    files, unlisted)."""
    _check("ej_verify_dir", _arg(dir))
    return _json("ej_verify_report_json")


def archive_stats(dir):
    """{"messages", "bytes", "oldest", "newest", "linked", "flags_known",
    "flags_updates"} from dir/manifest.jsonl; on a batch directory the
    totals over its folders and "folders", "stored_bytes", "saved_bytes"."""
    return _json("ej_archive_stats_json", _arg(dir))
