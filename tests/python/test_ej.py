"""Tests of the ej Python binding: loading and declarations, failures raised
as ej.Error, and every user path against a live server, including the
example script run as a program.

Run by test_python (tests/python/test_python.cpp), which seeds the server;
by hand, with the library built and a server seeded the same way:
  EJ_LIBRARY=build/dev/src/libej.so.0 PYTHONPATH=python \\
  EJ_TEST_CONFIG='{"host":"127.0.0.1","port":1143,"ssl":0,"user":"u","pass":"p"}' \\
  EJ_TEST_FOLDER=... EJ_TEST_BIG_FOLDER=... python3 tests/python/test_ej.py -v
Without EJ_TEST_CONFIG only the tests that need no server run.
"""

import ctypes
import hashlib
import json
import mailbox
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import ej
from ej import _lib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
HEADER = os.path.join(ROOT, "include", "ej.h")
EXAMPLE = os.path.join(ROOT, "python", "examples", "archive_folder.py")

CONFIG = os.environ.get("EJ_TEST_CONFIG")
FOLDER = os.environ.get("EJ_TEST_FOLDER")
BIG_FOLDER = os.environ.get("EJ_TEST_BIG_FOLDER")
needs_server = unittest.skipUnless(CONFIG and FOLDER, "EJ_TEST_CONFIG and EJ_TEST_FOLDER not set")

# The attachment of the second seeded message, decoded.
NOTES = b"Quarterly notes\r\nline two\r\n\x00\x01\x02 binary tail\r\n"
AUTH_FAILED = "IMAP authentication failed (bad credentials or provider rejected mechanism)"


def header_prototypes():
    """{name: (result type, [argument types])} of every ej_* function in
    ej.h, read from the header's text."""
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"(?m)^\s*#.*$", "", text)
    types = {"int": ctypes.c_int, "double": ctypes.c_double, "const char *": ctypes.c_char_p}

    def ctype(decl):
        decl = decl.strip()
        if "*" in decl:  # the pointer's base type, without the parameter name
            return types[decl[:decl.rindex("*")].strip() + " *"]
        words = decl.split()
        return types[" ".join(words[:-1]) if len(words) > 1 else decl]

    out = {}
    for m in re.finditer(r"EJ_EXPORT\s+([^;]*?)\b(ej_\w+)\s*\(([^)]*)\)\s*;", text):
        params = m.group(3).strip()
        args = [] if params == "void" else [ctype(p) for p in params.split(",")]
        out[m.group(2)] = (ctype(m.group(1)), args)
    # Every function-like ej_ name must have been read as a prototype.
    called = set(re.findall(r"\b(ej_\w+)\s*\(", text))
    assert called == set(out), called ^ set(out)
    return out


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


class Loading(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("EJ_LIBRARY"), "EJ_LIBRARY not set")
    def test_library_comes_from_ej_library(self):
        self.assertEqual(ej.library_path(), os.path.abspath(os.environ["EJ_LIBRARY"]))
        self.assertEqual(_lib.candidates(), [("EJ_LIBRARY", os.environ["EJ_LIBRARY"])])

    def test_a_bad_ej_library_is_not_replaced_by_another(self):
        env = dict(os.environ, EJ_LIBRARY="/nonexistent/libej.so.0")
        r = run_python("import ej; ej.status()", env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("libej not found", r.stderr)
        self.assertIn("EJ_LIBRARY /nonexistent/libej.so.0", r.stderr)

    def test_without_ej_library_the_installed_then_the_build_tree_is_used(self):
        env = {k: v for k, v in os.environ.items() if k != "EJ_LIBRARY"}
        r = run_python("import ej, json; print(json.dumps(ej.candidates()))", env)
        self.assertEqual(r.returncode, 0, r.stderr)
        found = json.loads(r.stdout)
        hows = [h for h, _ in found]
        order = ["find_library", "prefix", "build tree"]
        self.assertEqual(hows, sorted(hows, key=order.index))
        built = [p for h, p in found if h == "build tree"]
        self.assertTrue(all(p.endswith("/src/libej.so.0") and os.path.exists(p) for p in built))
        # Newest first, except that an instrumented build this process could
        # not load comes after the others.
        unloadable = [_lib._sanitizer_missing(p) for p in built]
        self.assertEqual(unloadable, sorted(unloadable))
        for group in (False, True):
            mtimes = [os.path.getmtime(p) for p, u in zip(built, unloadable) if u == group]
            self.assertEqual(mtimes, sorted(mtimes, reverse=True))
        if found and not (found[0][0] == "build tree" and unloadable[0]):
            r = run_python("import ej; print(ej.library_path()); print(ej.status())", env)
            self.assertEqual(r.returncode, 0, r.stderr)
            path, status = r.stdout.split()
            self.assertEqual(status, "0")
            self.assertTrue(os.path.isabs(path), path)
            self.assertTrue(os.path.samefile(path, found[0][1]) if os.path.isabs(found[0][1])
                            else os.path.basename(path) == found[0][1], (path, found[0][1]))

    @unittest.skipUnless(os.environ.get("EJ_LIBRARY"), "EJ_LIBRARY not set")
    def test_a_library_found_by_name_is_reported_by_its_path(self):
        # Found through the loader's search (LD_LIBRARY_PATH here), not by a
        # path: the path reported is the file it loaded.
        lib_dir = os.path.dirname(os.path.abspath(os.environ["EJ_LIBRARY"]))
        env = {k: v for k, v in os.environ.items() if k != "EJ_LIBRARY"}
        env["LD_LIBRARY_PATH"] = lib_dir
        code = "import ej; from ej import _lib; print(ej.load(_lib.SONAME) and ej.library_path())"
        r = run_python(code, env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), os.path.join(lib_dir, _lib.SONAME))

    def test_every_header_function_is_declared_as_the_header_says(self):
        protos = header_prototypes()
        self.assertEqual(set(protos), set(_lib.DECLARATIONS))
        for name, (restype, argtypes) in protos.items():
            with self.subTest(name=name):
                self.assertEqual(_lib.DECLARATIONS[name], (restype, argtypes))
                fn = _lib.function(name)
                if fn is None:
                    self.assertFalse(ej.has_function(name))
                    continue
                self.assertIs(fn.restype, restype)
                self.assertEqual(list(fn.argtypes), argtypes)

    def test_text_arguments(self):
        with self.assertRaises(ValueError):
            ej.probe("IN\0BOX")
        with self.assertRaises(TypeError):
            ej.verify(42)


class Failures(unittest.TestCase):
    """Failures that need no server, each raised with the library's text."""

    def test_connect_refusals(self):
        cases = [
            (None, "empty config"),
            ("", "empty config"),
            ("{", "invalid config JSON"),
            ({"user": "u", "pass": "p"}, "config missing host"),
            ({"host": "127.0.0.1"}, "config missing user"),
            ({"host": "127.0.0.1", "user": "u", "pass": "p", "oauth_token": "t"}, "use either pass or oauth_token"),
        ]
        for config, text in cases:
            with self.subTest(config=config):
                with self.assertRaises(ej.Error) as cm:
                    ej.connect(config)
                self.assertEqual(str(cm.exception), text)
                self.assertEqual(cm.exception.function, "ej_connect")
                self.assertEqual(ej.last_error(), text)
                self.assertEqual(ej.status(), ej.NOT_CONNECTED)

    def test_directory_without_manifest(self):
        with tempfile.TemporaryDirectory() as d:
            for call in (ej.verify, ej.archive_stats):
                with self.subTest(call=call.__name__):
                    with self.assertRaises(ej.Error) as cm:
                        call(d)
                    self.assertEqual(cm.exception.message, "no manifest.jsonl in " + d)

    def test_no_job_to_steer(self):
        if ej.export_status() == ej.RUNNING:
            self.skipTest("an export is running")
        for call in (ej.pause, ej.resume, ej.cancel):
            with self.subTest(call=call.__name__):
                with self.assertRaises(ej.Error):
                    call()

    def test_calls_that_need_a_connection(self):
        ej.disconnect()
        for call, args in ((ej.folders, ()), (ej.probe, ("INBOX",)), (ej.search, ("INBOX",))):
            with self.subTest(call=call.__name__):
                with self.assertRaises(ej.Error) as cm:
                    call(*args)
                self.assertEqual(cm.exception.message, "not connected")


@needs_server
class Server(unittest.TestCase):
    """The seeded folder: three messages, UIDs ascending as below."""

    def setUp(self):
        self.config = json.loads(CONFIG)
        if ej.status() != ej.LOGGED_IN:
            ej.connect(CONFIG)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_wrong_password_raises_the_library_text(self):
        with self.assertRaises(ej.Error) as cm:
            ej.connect(dict(self.config, **{"pass": "wrong"}))
        self.assertEqual(cm.exception.message, AUTH_FAILED + ": the server said: [AUTHENTICATIONFAILED] Authentication failed.")
        self.assertEqual(ej.status(), ej.NOT_CONNECTED)
        ej.connect(self.config)
        self.assertEqual(ej.status(), ej.LOGGED_IN)

    def test_folders_and_probe(self):
        by_name = {f["name"]: f for f in ej.folders()}
        self.assertIn(FOLDER.split("/")[0], by_name)
        self.assertEqual(by_name[FOLDER]["count"], 3)
        self.assertLess(by_name[FOLDER]["uid_min"], by_name[FOLDER]["uid_max"])
        p = ej.probe(FOLDER)
        self.assertEqual((p["folder"], p["total_messages"], p["sampled"]), (FOLDER, 3, 3))
        self.assertAlmostEqual(p["attachment_pct"], 100 / 3, places=0)
        with self.assertRaises(ej.Error) as cm:
            ej.probe(FOLDER + "/none")
        # Dovecot's words follow; 2.4 puts the response code before them.
        self.assertRegex(cm.exception.message, "^" + re.escape(
            "cannot open mailbox " + FOLDER + "/none: ") + r"(\[NONEXISTENT\] )?Mailbox doesn't exist: ")

    def test_search_and_results(self):
        self.assertEqual(ej.search(FOLDER), 3)
        rows = list(ej.results())
        self.assertEqual([r["subject"] for r in rows], ["Plain hello", "Notes attached", "Caf\ufffd menu"])
        self.assertEqual([r["has_attachments"] for r in rows], [-1, 1, -1])
        self.assertEqual(rows[0]["from"], "Alice <alice@example.com>")
        self.assertEqual(rows[0]["to"], "bob@example.com")
        self.assertTrue(all(isinstance(r["uid"], int) and r["bytes"] > 0 for r in rows))
        self.assertEqual([r["uid"] for r in rows], sorted(r["uid"] for r in rows))
        self.assertIn("Feb-2024", rows[1]["date"])
        # Raw header bytes pass through; the decoded text replaces what is not UTF-8.
        self.assertEqual(ej.search_field(2, "subject", raw=True), b"Caf\xe9 menu")
        # Each result has every field; the *_decoded ones are the text as read.
        self.assertEqual(set(rows[0]), set(ej.SEARCH_FIELDS))
        self.assertEqual(rows[1]["from"], "=?ISO-8859-1?Q?Car=F6l?= <carol@example.com>")
        self.assertEqual(rows[1]["from_decoded"], "Car\u00f6l <carol@example.com>")
        self.assertEqual([r["subject_decoded"] for r in rows], ["Plain hello", "Notes attached", "Caf\ufffd menu"])
        self.assertEqual(rows[0]["to_decoded"], "bob@example.com")
        self.assertEqual(ej.search_field(2, "subject_decoded", raw=True), b"Caf\xef\xbf\xbd menu")

        filters = [
            ({"subject": "NOTES"}, ["Notes attached"]),
            ('{"from":"dave"}', ["Caf\ufffd menu"]),
            ({"since": "2024-01-01"}, ["Plain hello", "Notes attached"]),
            ({"uid_min": rows[1]["uid"], "uid_max": rows[1]["uid"]}, ["Notes attached"]),
            ({"subject": "no such subject"}, []),
            # The text filters match the decoded text, not the encoded words.
            ({"from": "CAR\u00d6L"}, ["Notes attached"]),
            ({"from": "F6l"}, []),
        ]
        for flt, subjects in filters:
            with self.subTest(filter=flt):
                self.assertEqual(ej.search(FOLDER, flt), len(subjects))
                self.assertEqual([r["subject"] for r in ej.results()], subjects)

        ej.search(FOLDER)
        with self.assertRaises(ej.Error) as cm:
            ej.search(FOLDER + "/none")
        # Dovecot's words follow; 2.4 puts the response code before them.
        self.assertRegex(cm.exception.message, "^" + re.escape(
            "cannot open mailbox " + FOLDER + "/none: ") + r"(\[NONEXISTENT\] )?Mailbox doesn't exist: ")
        self.assertEqual(ej.search_count(), 3)  # the earlier result stays
        with self.assertRaises(IndexError):
            ej.search_field(3, "uid")
        with self.assertRaises(ValueError):
            ej.search_field(0, "cc")

    def test_fetch_attachments_and_saves(self):
        ej.search(FOLDER)
        ej.fetch(0)
        self.assertIn("Subject: Plain hello\r\n", ej.fetch_header())
        self.assertTrue(ej.fetch_header().endswith("\r\n\r\n"))
        self.assertEqual(ej.fetch_body_text().strip(), "Hello from the plain message.")
        self.assertEqual(ej.attachments(), [])

        atts = ej.attachments(1)
        self.assertEqual(len(atts), 1)
        self.assertEqual((atts[0]["name"], atts[0]["ctype"]), ("notes.bin", "application/octet-stream"))
        self.assertGreater(atts[0]["size"], len(NOTES))
        self.assertIn("See the attached notes.", ej.fetch_body_text())
        ej.save_attachment(1, 0, self.tmp.name)
        with open(os.path.join(self.tmp.name, "notes.bin"), "rb") as f:
            self.assertEqual(f.read(), NOTES)

        path = os.path.join(self.tmp.name, "third.eml")
        ej.fetch_save(2, path)
        with open(path, "rb") as f:
            raw = f.read()
        self.assertIn(b"Subject: Caf\xe9 menu\r\n", raw)
        self.assertIn(b"Caf\xe9 menu", ej.fetch_header(raw=True))
        # The body is converted from its declared charset to UTF-8.
        self.assertIn("caf\u00e9", ej.fetch_body_text())

        for call, args, text in (
            (ej.fetch, (3,), "bad index"),
            (ej.fetch_save, (None, os.path.join(self.tmp.name, "no", "such.eml")), "cannot write"),
            (ej.save_attachment, (None, 5, self.tmp.name), "bad attachment index"),
        ):
            with self.subTest(call=call.__name__):
                with self.assertRaises(ej.Error) as cm:
                    call(*args)
                self.assertTrue(cm.exception.message.startswith(text), cm.exception.message)
        # A failed fetch left the third message in place.
        self.assertIn("Caf", ej.fetch_header())

    def test_the_mime_reader_is_loaded_only_to_read_a_message(self):
        # An export and a verify leave GMime and libxml2 unloaded; reading a
        # message loads them. A library without its module beside it fails
        # the fetch with the reason and goes on working otherwise.
        alone = os.path.join(self.tmp.name, "alone")
        os.mkdir(alone)
        lib = ej.library_path()
        with open(lib, "rb") as src, open(os.path.join(alone, _lib.SONAME), "wb") as dst:
            dst.write(src.read())
        code = (
            "import ej, json, sys\n"
            "def loaded():\n"
            "    maps = open('/proc/self/maps').read()\n"
            "    return [n for n in ('libgmime', 'libxml2', 'libglib') if n in maps]\n"
            "ej.connect(%r)\n"
            "out = {'lib': ej.library_path()}\n"
            "ej.export_start({'dir': sys.argv[1], 'folder': %r})\n"
            "assert ej.wait_export() == 2, ej.last_error()\n"
            "ej.verify(sys.argv[1])\n"
            "out['after export'] = loaded()\n"
            "ej.search(%r)\n"
            "try:\n"
            "    ej.fetch(0)\n"
            "    out['fetch'] = ej.fetch_body_text().strip()\n"
            "except ej.Error as e:\n"
            "    out['fetch'] = e.message\n"
            "out['after fetch'] = loaded()\n"
            "out['status'] = ej.status()\n"
            "print(json.dumps(out))\n" % (CONFIG, FOLDER, FOLDER))
        for where in ("beside its module", "alone"):
            with self.subTest(where=where):
                env = dict(os.environ, EJ_LIBRARY=os.path.join(alone, _lib.SONAME) if where == "alone" else lib)
                archive = os.path.join(self.tmp.name, "archive-" + where.replace(" ", "-"))
                r = subprocess.run([sys.executable, "-c", code, archive], env=env, capture_output=True, text=True,
                                   timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = json.loads(r.stdout)
                self.assertEqual(out["after export"], [])
                self.assertEqual(out["status"], ej.LOGGED_IN)
                if where == "alone":
                    self.assertTrue(out["lib"].startswith(alone), out["lib"])
                    self.assertTrue(out["fetch"].startswith("cannot load the MIME reader: "), out["fetch"])
                    self.assertIn(os.path.join(alone, "ej", "libej-mime.so"), out["fetch"])
                    self.assertEqual(out["after fetch"], [])
                else:
                    self.assertEqual(out["fetch"], "Hello from the plain message.")
                    self.assertEqual(out["after fetch"], ["libgmime", "libxml2", "libglib"])

    def test_export_wait_verify_and_stats(self):
        out = os.path.join(self.tmp.name, "out")
        ej.search(FOLDER)
        ej.export_start({"dir": out, "naming": "YYYY", "format": "mbox"})
        seen = []
        self.assertEqual(ej.wait_export(poll=0.01, on_progress=seen.append), ej.DONE)
        self.assertTrue(seen)
        last = seen[-1]
        self.assertEqual((last["done"], last["total"], last["progress"], last["state"]), (3, 3, 1.0, ej.DONE))
        self.assertEqual(ej.export_stats()["done"], 3)
        self.assertEqual(ej.export_current(), "")
        self.assertTrue(os.path.isfile(os.path.join(out, "all.mbox")))
        self.assertTrue(os.path.isdir(os.path.join(out, "2023-03")))

        self.assertEqual(ej.verify(out), {"ok": 3, "missing": 0, "corrupt": 0, "total": 3, "files": [],
                                          "unlisted": 0})
        stats = ej.archive_stats(out)
        self.assertEqual((stats["messages"], stats["oldest"], stats["newest"]), (3, "2023-03-20", "2024-02-10"))
        self.assertGreater(stats["bytes"], 0)
        self.assertEqual((stats["flags_known"], stats["flags_updates"]), (3, 0))

        # Reading the flags again finds them as they were: nothing to record.
        ej.search(FOLDER)
        ej.export_start({"dir": out, "naming": "YYYY", "format": "mbox", "refresh_flags": True})
        self.assertEqual(ej.wait_export(poll=0.01), ej.DONE)
        self.assertEqual((ej.export_stats()["done"], ej.export_stats()["flags_updated"]), (0, 0))

        # A damaged and a removed file are reported by name.
        with open(os.path.join(out, "manifest.jsonl")) as f:
            lines = [json.loads(l) for l in f]
        with open(os.path.join(out, lines[0]["file"]), "ab") as f:
            f.write(b"x")
        os.remove(os.path.join(out, lines[1]["file"]))
        report = ej.verify(out)
        self.assertEqual((report["ok"], report["corrupt"], report["missing"]), (1, 1, 1))
        self.assertEqual(sorted((e["uid"], e["status"]) for e in report["files"]),
                         sorted([(lines[0]["uid"], "corrupt"), (lines[1]["uid"], "missing")]))

        # The connection is free again: the next search works at once.
        self.assertEqual(ej.search(FOLDER), 3)

    @unittest.skipUnless(BIG_FOLDER, "EJ_TEST_BIG_FOLDER not set")
    def test_pause_refusals_and_cancel(self):
        out = os.path.join(self.tmp.name, "big")
        self.assertEqual(ej.search(BIG_FOLDER), 400)
        ej.export_start({"dir": out})
        ej.pause()
        deadline = time.time() + 10
        while ej.export_status() != ej.PAUSED and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(ej.export_status(), ej.PAUSED)
        for call, args in ((ej.search, (FOLDER,)), (ej.folders, ()), (ej.connect, (CONFIG,)), (ej.fetch, (0,))):
            with self.subTest(call=call.__name__):
                with self.assertRaises(ej.Error) as cm:
                    call(*args)
                self.assertEqual(cm.exception.message, "export running")
        with self.assertRaises(ej.Error) as cm:
            ej.export_start({"dir": out})
        self.assertEqual(cm.exception.message, "export already running")
        ej.resume()
        ej.cancel()
        self.assertEqual(ej.wait_export(poll=0.01), ej.STOPPED)
        self.assertLess(ej.export_stats()["done"], 400)
        # The checkpoint lets a second run finish the folder.
        ej.export_start({"dir": out})
        self.assertEqual(ej.wait_export(poll=0.05), ej.DONE)
        report = ej.verify(out)
        self.assertEqual((report["ok"], report["total"]), (400, 400))

    def test_restore_with_proof(self):
        if not ej.has_function("ej_restore_start"):
            self.skipTest("this libej has no restore yet")
        out = os.path.join(self.tmp.name, "archive")
        ej.search(FOLDER)
        ej.export_start({"dir": out})
        self.assertEqual(ej.wait_export(poll=0.01), ej.DONE, ej.last_error())
        target = "%s restored %d-%d" % (FOLDER.split("/")[0], os.getpid(), int(time.time() * 1000))
        seen = []
        ej.restore({"dir": out, "folder": target, "create": True, "verify": True})
        st = ej.wait_restore(poll=0.01, on_progress=seen.append)
        self.assertEqual(st["state"], ej.DONE, ej.last_error())
        self.assertTrue(seen)
        self.assertEqual((st["total"], st["done"], st["appended"], st["damaged"]), (3, 3, 3, 0))
        self.assertEqual(st["proof"]["identical"], 3)
        self.assertEqual(st["proof"]["differences"], [])
        self.assertEqual(ej.search(target), 3)  # the connection is back at once
        # Again into the same folder: nothing is appended twice.
        ej.restore({"dir": out, "folder": target})
        self.assertEqual(ej.wait_restore(poll=0.01)["appended"], 0)
        # A folder that holds other messages is refused.
        ej.restore({"dir": out, "folder": FOLDER})
        st = ej.wait_restore(poll=0.01)
        self.assertEqual(st["state"], ej.FAILED)
        self.assertIn("already holds 3 messages", ej.last_error())
        with self.assertRaises(ej.Error) as cm:
            ej.restore_cancel()
        self.assertEqual(cm.exception.message, "no restore to cancel")

    def test_export_all(self):
        if not ej.has_function("ej_export_all_folders"):
            self.skipTest("this libej has no batch export yet")
        out = os.path.join(self.tmp.name, "batch")
        parent = FOLDER.split("/")[0]
        seen = []
        ej.export_all({"dir": out, "folders": [parent, FOLDER]})
        st = ej.wait_export_all(poll=0.02, on_progress=seen.append)
        self.assertEqual(st["state"], ej.DONE, ej.last_error())
        self.assertEqual(seen[0]["state"], ej.RUNNING)
        # The parent holds no messages and is passed over.
        name = FOLDER.replace("/", "_")
        self.assertEqual(st["folders"], {parent: "done", name: "done"})
        self.assertFalse(os.path.exists(os.path.join(out, parent)))
        report = ej.verify(os.path.join(out, name))
        self.assertEqual((report["ok"], report["total"]), (3, 3))
        self.assertTrue(os.path.isdir(os.path.join(out, name, "2024-02")))
        self.assertEqual(ej.search(FOLDER), 3)  # the connection is back at once

        # The same folder twice (the second directory gets "_2"), one copy
        # of each message: the second directory's files are links.
        shared = os.path.join(self.tmp.name, "shared")
        ej.export_all({"dir": shared, "folders": [FOLDER, FOLDER], "dedup": True})
        st = ej.wait_export_all(poll=0.02)
        self.assertEqual(st["state"], ej.DONE, ej.last_error())
        self.assertEqual((st["summary"][name]["linked"], st["summary"][name + "_2"]["linked"]), (0, 3))
        stats = ej.archive_stats(shared)
        self.assertEqual((stats["folders"], stats["messages"], stats["linked"]), (2, 6, 6))
        self.assertEqual(stats["saved_bytes"] * 2, stats["bytes"])

        for config, text in (({"folders": [FOLDER]}, "config missing dir"), ("[", "invalid batch config JSON"),
                             (None, "empty config")):
            with self.subTest(config=config):
                with self.assertRaises(ej.Error) as cm:
                    ej.export_all(config)
                self.assertEqual(cm.exception.message, text)

    @unittest.skipUnless(BIG_FOLDER, "EJ_TEST_BIG_FOLDER not set")
    def test_export_all_cancel_and_rerun(self):
        if not ej.has_function("ej_export_all_folders"):
            self.skipTest("this libej has no batch export yet")
        out = os.path.join(self.tmp.name, "batch")
        config = {"dir": out, "folders": [BIG_FOLDER, FOLDER]}
        ej.export_all(config)
        # The first folder's job is paused as soon as it runs, so the batch
        # is still in it whatever the speed of the export.
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                ej.pause()
                break
            except ej.Error:
                time.sleep(0.0001)
        while ej.export_status() != ej.STOPPED and time.time() < deadline:
            time.sleep(0.005)
        self.assertIn(BIG_FOLDER, ej.export_current())
        ej.cancel()
        st = ej.wait_export_all(poll=0.02)
        self.assertEqual(st["state"], ej.STOPPED)
        self.assertEqual(st["done_folders"], 0)
        self.assertEqual(st["folders"], {BIG_FOLDER: "paused", FOLDER.replace("/", "_"): "pending"})
        ej.export_all(config)
        st = ej.wait_export_all(poll=0.05)
        self.assertEqual((st["state"], st["done_folders"]), (ej.DONE, 2), ej.last_error())
        report = ej.verify(os.path.join(out, BIG_FOLDER))
        self.assertEqual((report["ok"], report["total"]), (400, 400))


@needs_server
class Example(unittest.TestCase):
    """python/examples/archive_folder.py as a program."""

    def setUp(self):
        ej.disconnect()
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        config = json.loads(CONFIG)
        self.password = config.pop("pass")
        self.config_file = os.path.join(self.tmp.name, "account.json")
        with open(self.config_file, "w") as f:
            json.dump(config, f)
        self.env = dict(os.environ, EJ_PASSWORD=self.password, PYTHONUNBUFFERED="1")

    def test_archives_and_verifies_a_folder(self):
        out = os.path.join(self.tmp.name, "archive")
        r = subprocess.run([sys.executable, EXAMPLE, self.config_file, FOLDER, out, "--mbox"],
                           env=self.env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("%s: 3 message(s) to archive" % FOLDER, r.stdout)
        self.assertIn("100.0%  3/3", r.stdout)
        self.assertIn("verified: 3 ok, 0 missing, 0 corrupt of 3", r.stdout)
        self.assertIn("archive: 3 messages", r.stdout)
        self.assertIn("2023-03-20 to 2024-02-10", r.stdout)
        self.assertNotIn(self.password, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(out, "all.mbox")))

    def test_archives_a_folder_as_a_maildir(self):
        out = os.path.join(self.tmp.name, "maildir")
        r = subprocess.run([sys.executable, EXAMPLE, self.config_file, FOLDER, out, "--maildir", "--mbox"],
                           env=self.env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("verified: 3 ok, 0 missing, 0 corrupt of 3", r.stdout)
        self.assertTrue(os.path.isfile(os.path.join(out, "all.mbox")))
        box = mailbox.Maildir(out, factory=None, create=False)
        self.assertEqual(len(box), 3)
        for key in box.keys():
            self.assertEqual(box.get_message(key).get_subdir(), "cur")
            self.assertRegex(key, r"^\d+\.U\d+V\d+\.ej$")

    def test_wrong_password_fails_with_the_library_text(self):
        env = dict(self.env, EJ_PASSWORD="wrong")
        r = subprocess.run([sys.executable, EXAMPLE, self.config_file, FOLDER, self.tmp.name],
                           env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertIn(AUTH_FAILED, r.stderr)

    @unittest.skipUnless(BIG_FOLDER, "EJ_TEST_BIG_FOLDER not set")
    def test_ctrl_c_cancels_and_keeps_the_checkpoint(self):
        out = os.path.join(self.tmp.name, "big")
        p = subprocess.Popen([sys.executable, EXAMPLE, self.config_file, BIG_FOLDER, out], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        seen = b""
        # Interrupt once the export has visibly begun but is not finished.
        while not re.search(rb"\r *\d+\.\d%  ([1-9]\d*)/400 ", seen):
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
        done = re.findall(rb"\r *\d+\.\d%  (\d+)/400 ", seen)
        if done and int(done[-1]) == 400:
            p.kill()
            p.wait()
            self.skipTest("the export finished before it could be interrupted")
        p.send_signal(signal.SIGINT)
        rest, _ = p.communicate(timeout=60)
        text = (seen + rest).decode(errors="replace")
        self.assertEqual(p.returncode, 130, text)
        self.assertIn("cancelled; run again", text)
        with open(os.path.join(out, "resume.json")) as f:
            checkpoint = json.load(f)
        self.assertLess(len(checkpoint["completed"]), 400)
        report = ej.verify(out)
        self.assertEqual((report["missing"], report["corrupt"]), (0, 0))
        self.assertGreaterEqual(report["ok"], len(checkpoint["completed"]))

        # Running again continues from the checkpoint and completes the folder.
        r = subprocess.run([sys.executable, EXAMPLE, self.config_file, BIG_FOLDER, out], env=self.env,
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("verified: 400 ok, 0 missing, 0 corrupt of 400", r.stdout)


if __name__ == "__main__":
    unittest.main()
