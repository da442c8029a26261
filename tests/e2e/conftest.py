"""Fixtures for the end-to-end tests: a private display, bundle copies, test roots, shells.

The bundle under test is $KORVANE_BUNDLE (CTest sets it), else build/bundle of this tree.
"""

import itertools
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import shellharness  # noqa: E402

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def bundle_source():
    configured = os.environ.get("KORVANE_BUNDLE")
    bundle = Path(configured) if configured else REPO / "build" / "bundle"
    if not (bundle / "korvane_shell").is_file():
        pytest.fail(f"no built shell at {bundle / 'korvane_shell'}; build it or set KORVANE_BUNDLE")
    return bundle.resolve()


@pytest.fixture(scope="session")
def xsession(tmp_path_factory):
    session = shellharness.XSession(tmp_path_factory.mktemp("xsession"))
    try:
        session.start()
        yield session
    finally:
        session.stop()


@pytest.fixture
def make_bundle(bundle_source, tmp_path):
    """make_bundle(service="test"|"reference", drop=[relative paths]) -> a private bundle copy."""
    numbers = itertools.count()

    def make(service="test", drop=()):
        destination = tmp_path / f"bundle-{next(numbers)}"
        return shellharness.make_bundle(bundle_source, destination, service=service, drop=drop)

    return make


@pytest.fixture
def test_root():
    """A fresh, canonical korvane-native-test-* directory beneath the system temp dir."""
    root = Path(tempfile.mkdtemp(prefix="korvane-native-test-", dir=tempfile.gettempdir()))
    yield root.resolve()
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def start_shell(xsession, tmp_path, test_root):
    """start_shell(bundle, test_root, mode=None, env=None, cwd=None, args=()) -> a running Shell.

    mode picks the test service's behaviour. Every shell is killed, with whatever it
    started, when the test ends, and before test_root is removed.
    """
    shells = []
    numbers = itertools.count()

    def start(bundle, test_root, mode=None, env=None, cwd=None, args=()):
        extra = dict(env or {})
        if mode is not None:
            extra["KORVANE_TEST_SERVICE_MODE"] = mode
        shell = shellharness.Shell(
            xsession,
            bundle,
            tmp_path / f"shell-{next(numbers)}",
            test_root=test_root,
            env=extra,
            cwd=cwd,
            args=args,
        )
        shells.append(shell)
        return shell

    yield start
    for shell in shells:
        shell.close()
