"""Finding and loading libej, and the ctypes signature of every ej_* function.

The Pythonic layer in ej/__init__.py reaches the library only through
function(), so every call goes through these declarations.
"""

import ctypes
import ctypes.util
import glob
import os
import sysconfig
import threading

_INT = ctypes.c_int
_DOUBLE = ctypes.c_double
# c_char_p as a result makes ctypes copy the text into a bytes object at once,
# before any later call can reuse the library's buffer; Python never frees it.
_TEXT = ctypes.c_char_p

# name: (result type, argument types), in the order of include/ej.h.
DECLARATIONS = {
    "ej_connect": (_INT, [_TEXT]),
    "ej_disconnect": (_INT, []),
    "ej_status": (_INT, []),
    "ej_wait_change": (_INT, [_INT, _INT]),
    "ej_last_error": (_TEXT, []),
    "ej_folders_json": (_TEXT, []),
    "ej_probe_folder": (_TEXT, [_TEXT]),
    "ej_search": (_INT, [_TEXT, _TEXT]),
    "ej_search_count": (_INT, []),
    "ej_search_field": (_TEXT, [_INT, _TEXT]),
    "ej_fetch": (_INT, [_INT]),
    "ej_fetch_header": (_TEXT, []),
    "ej_fetch_body_text": (_TEXT, []),
    "ej_fetch_save": (_INT, [_TEXT]),
    "ej_attachment_count": (_INT, [_INT]),
    "ej_attachment_field": (_TEXT, [_INT, _INT, _TEXT]),
    "ej_attachment_save": (_INT, [_INT, _INT, _TEXT]),
    "ej_export_start": (_INT, [_TEXT]),
    "ej_export_status": (_INT, []),
    "ej_export_progress": (_DOUBLE, []),
    "ej_export_stats_json": (_TEXT, []),
    "ej_export_current": (_TEXT, []),
    "ej_export_pause": (_INT, []),
    "ej_export_resume": (_INT, []),
    "ej_export_cancel": (_INT, []),
    "ej_export_all_folders": (_INT, [_TEXT]),
    "ej_export_all_status_json": (_TEXT, []),
    "ej_restore_start": (_INT, [_TEXT]),
    "ej_restore_status": (_INT, []),
    "ej_restore_status_json": (_TEXT, []),
    "ej_restore_pause": (_INT, []),
    "ej_restore_resume": (_INT, []),
    "ej_restore_cancel": (_INT, []),
    "ej_verify_dir": (_INT, [_TEXT]),
    "ej_verify_report_json": (_TEXT, []),
    "ej_archive_stats_json": (_TEXT, [_TEXT]),
}

SONAME = "libej.so.0"

_lock = threading.Lock()
_lib = None
_path = None
_missing = frozenset()


def _multiarch_dirs():
    dirs = []
    arch = sysconfig.get_config_var("MULTIARCH")
    if arch:
        dirs.append(os.path.join("/usr/lib", arch))
    return dirs


def _sanitizer_missing(path):
    """Whether path is an AddressSanitizer or ThreadSanitizer build whose
    runtime this process lacks: loading it would end the process or fail."""
    try:
        with open(path, "rb") as f:
            head = f.read(256 * 1024)  # the dynamic string table is near the start
    except OSError:
        return False
    this = ctypes.CDLL(None)
    for runtime, symbol in ((b"libasan.so", "__asan_init"), (b"libtsan.so", "__tsan_init")):
        if runtime in head and not hasattr(this, symbol):
            return True
    return False


def candidates():
    """Where libej is looked for, in order, as (how, path or name) pairs.

    EJ_LIBRARY (a path to the file) wins; then the installed library (the
    linker's search through ctypes.util.find_library, then libej.so.0 in
    /usr/local/lib, /usr/lib and /usr/lib/<multiarch>); then a build tree
    next to this package, ../build/*/src/libej.so.0, the newest first, but
    a sanitizer build after the others unless its runtime is preloaded.
    """
    out = []
    env = os.environ.get("EJ_LIBRARY")
    if env:
        out.append(("EJ_LIBRARY", env))
        # An explicit choice is never silently replaced by another library.
        return out
    found = ctypes.util.find_library("ej")
    if found:
        out.append(("find_library", found))
    for d in ["/usr/local/lib", "/usr/lib"] + _multiarch_dirs():
        p = os.path.join(d, SONAME)
        if os.path.exists(p):
            out.append(("prefix", p))
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    built = glob.glob(os.path.join(here, "..", "build", "*", "src", SONAME))
    built.sort(key=lambda p: os.path.getmtime(p), reverse=True)
    built.sort(key=_sanitizer_missing)  # stable: newest first within each group
    out.extend(("build tree", os.path.normpath(p)) for p in built)
    return out


def _declare(lib):
    missing = set()
    for name, (restype, argtypes) in DECLARATIONS.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            # An older library without this function: the rest still works,
            # and calling this one says so.
            missing.add(name)
            continue
        fn.restype = restype
        fn.argtypes = argtypes
    return frozenset(missing)


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _loaded_file(lib, fallback):
    """The absolute path of the file the dynamic loader mapped for lib: a
    name such as "libej.so.0" is resolved by the loader's own search, which
    only it knows. fallback when the loader cannot say."""
    try:
        try:
            dladdr = ctypes.CDLL(None).dladdr
        except AttributeError:  # a C library before dladdr moved into it
            dladdr = ctypes.CDLL("libdl.so.2").dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        dladdr.restype = ctypes.c_int
        info = _DlInfo()
        addr = ctypes.cast(lib.ej_status, ctypes.c_void_p).value
        if dladdr(addr, ctypes.byref(info)) and info.dli_fname:
            return os.path.abspath(os.fsdecode(info.dli_fname))
    except (OSError, AttributeError):
        pass
    return fallback


def load(path=None):
    """Loads libej (from path, or from the first candidate that loads) once
    per process and returns the ctypes library."""
    global _lib, _path, _missing
    with _lock:
        if _lib is not None and path is None:
            return _lib
        tried = []
        for how, cand in ([("argument", path)] if path else candidates()):
            try:
                lib = ctypes.CDLL(cand)
            except OSError as e:
                tried.append("%s %s: %s" % (how, cand, e))
                if how in ("EJ_LIBRARY", "argument"):
                    break
                continue
            _missing = _declare(lib)
            _lib, _path = lib, _loaded_file(lib, cand)
            return lib
        raise OSError("libej not found; set EJ_LIBRARY to the path of libej.so.0"
                      + ("".join("\n  tried " + t for t in tried) if tried else ""))


def library_path():
    """The absolute path of the libej file that was loaded (loading it if
    needed), also when it was found by name."""
    load()
    return _path


def has_function(name):
    """Whether the loaded library exports the function name."""
    load()
    return name in DECLARATIONS and name not in _missing


def function(name):
    """The declared ctypes function name of the loaded library."""
    lib = load()
    if name in _missing:
        return None
    return getattr(lib, name)
