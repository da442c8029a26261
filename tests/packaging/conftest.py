"""Fixtures for the packaging tests: the source tree, the configured build tree, tools.

The build tree is $KORVANE_BUILD_DIR (CTest sets it), else build/ of this tree.
"""

import os
import shutil
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "icons"))


@pytest.fixture(scope="session")
def build_dir():
    configured = os.environ.get("KORVANE_BUILD_DIR")
    build = Path(configured) if configured else REPO / "build"
    if not (build / "CMakeCache.txt").is_file():
        pytest.fail(f"no configured build tree at {build}; configure it or set KORVANE_BUILD_DIR")
    return build.resolve()


@pytest.fixture(scope="session")
def tool():
    """tool(name, package) -> the program's path; scripts/bootstrap installs every package."""

    def find(name, package):
        path = shutil.which(name)
        if path is None:
            pytest.fail(f"{name} is not installed (Debian package {package}); run scripts/bootstrap")
        return path

    return find
