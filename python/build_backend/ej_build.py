"""The build backend of the ej binding (PEP 517), kept in the source tree.

The package is pure Python, so a wheel is only a zip of ej/ with its
metadata: this backend writes it with the standard library alone. pip then
builds and installs the binding without fetching a build system from the
network (pip install ./python works offline).
"""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "ej"
VERSION = "0.1.0"
SUMMARY = "Read and archive the mailboxes of one IMAP account (binding of libej)"
REQUIRES_PYTHON = ">=3.8"
TAG = "py3-none-any"

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIST_INFO = "%s-%s.dist-info" % (NAME, VERSION)


def _metadata():
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
            % (NAME, VERSION, SUMMARY, REQUIRES_PYTHON)).encode()


def _wheel_info():
    return ("Wheel-Version: 1.0\nGenerator: ej_build\nRoot-Is-Purelib: true\nTag: %s\n" % TAG).encode()


def _package_files():
    """(path in the wheel, bytes) of every module of the package, sorted."""
    out = []
    pkg = os.path.join(HERE, NAME)
    for root, dirs, files in os.walk(pkg):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for f in sorted(files):
            if f.endswith(".py"):
                full = os.path.join(root, f)
                with open(full, "rb") as fh:
                    out.append((os.path.relpath(full, HERE).replace(os.sep, "/"), fh.read()))
    return out


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (path, digest, len(data))


def _write_dist_info(directory):
    info = os.path.join(directory, DIST_INFO)
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "wb") as f:
        f.write(_metadata())
    return DIST_INFO


# PEP 517 hooks. Nothing is needed to build: no requirements.
def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory)


def _build(wheel_directory, files):
    name = "%s-%s-%s.whl" % (NAME, VERSION, TAG)
    files = files + [(DIST_INFO + "/METADATA", _metadata()), (DIST_INFO + "/WHEEL", _wheel_info())]
    record = "".join(_record_line(p, d) for p, d in files) + DIST_INFO + "/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files:
            z.writestr(zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0)), data)
        z.writestr(zipfile.ZipInfo(DIST_INFO + "/RECORD", date_time=(1980, 1, 1, 0, 0, 0)), record)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source directory on the path instead of a copy of the package.
    return _build(wheel_directory, [("%s.pth" % NAME, (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as t:
        for rel in ["pyproject.toml", "build_backend/ej_build.py"] + [p for p, _ in _package_files()]:
            t.add(os.path.join(HERE, rel), arcname=base + "/" + rel)
        info = tarfile.TarInfo(base + "/PKG-INFO")
        data = _metadata()
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return name
