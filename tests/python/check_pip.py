"""Installs the binding the way the README says, without network access: a
fresh virtual environment, pip install --no-index of python/, then the
package imported from the environment rather than the source tree.

Usage: check_pip.py SOURCE_DIR WORK_DIR. Exits 77 (skipped) when this
python cannot make a virtual environment with pip.
"""

import os
import shutil
import subprocess
import sys

source, work = sys.argv[1], sys.argv[2]
shutil.rmtree(work, ignore_errors=True)
venv = os.path.join(work, "venv")
made = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True, text=True)
pip = os.path.join(venv, "bin", "pip")
if made.returncode != 0 or not os.path.exists(pip):
    print("no virtual environment with pip:", made.stderr)
    sys.exit(77)
env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1")
r = subprocess.run([pip, "install", "--no-index", os.path.join(source, "python")], env=env,
                   capture_output=True, text=True)
if r.returncode != 0:
    sys.exit("pip install --no-index failed:\n" + r.stdout + r.stderr)
r = subprocess.run([os.path.join(venv, "bin", "python"), "-c", "import ej, os; print(os.path.realpath(ej.__file__))"],
                   cwd=work, capture_output=True, text=True)
where = r.stdout.strip()
if r.returncode != 0 or not where.startswith(os.path.realpath(venv) + os.sep):
    sys.exit("ej is not imported from the environment: " + where + r.stderr)
shutil.rmtree(work)
