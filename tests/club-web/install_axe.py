"""Installs the accessibility checker axe-core from npm, at the version that axe/package-lock.json
pins, into FOLDER (under the build tree), for the browser tests to inject into the desk's pages.
Nothing is done when FOLDER already holds that version. Without npm it says so and leaves the
folder empty, and the tests that need the checker skip; but with CI=true it fails.

Usage: install_axe.py FOLDER [NPM]"""

import json
import os
import shutil
import subprocess
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "axe")


def installed(folder):
    try:
        with open(os.path.join(folder, "node_modules", "axe-core", "package.json")) as f:
            return json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        return None


def main():
    folder = sys.argv[1]
    with open(os.path.join(HERE, "package-lock.json")) as f:
        pinned = json.load(f)["packages"]["node_modules/axe-core"]["version"]
    if installed(folder) == pinned:
        return
    npm = sys.argv[2] if len(sys.argv) > 2 and os.access(sys.argv[2], os.X_OK) else None
    if npm is None:
        print("axe-core not installed: npm is missing", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 0)
    os.makedirs(folder, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(folder, name))
    done = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts",
                           "--prefix", folder], capture_output=True, text=True, timeout=240)
    if done.returncode != 0 or installed(folder) != pinned:
        print(f"npm ci failed ({done.returncode}): {done.stderr[-2000:]}", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 0)
    print(f"axe-core {pinned} installed")


if __name__ == "__main__":
    main()
