"""The Debian package: what it declares, what it installs, and that the installed shell runs.

The package is made from the build tree with CPack, unpacked with dpkg -x into a throwaway
root, and the shell is started there through its bin/ link on a private X display.
"""

import configparser
import gzip
import json
import subprocess
import tempfile
import shutil
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import shellharness

IDENTIFIER = "com.korvane.shell"
SUMMARY = "operator's console for video footage"
# Tags lintian gives this package that a maintainer leaves as they are, each with its reason.
ACCEPTED_LINTIAN = {
    # The shell is one program in a private bundle directory (it finds what ships beside it
    # from its own path), not a library whose objects other packages link.
}
CONSOLE_SIZE = [1440, 900]


def run(*argv, cwd=None):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=300, cwd=cwd)
    assert result.returncode == 0, f"{argv[0]} failed:\n{result.stdout}{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def package(build_dir, tool, tmp_path_factory):
    cpack = tool("cpack", "cmake")
    tool("dpkg-shlibdeps", "dpkg-dev")
    out = tmp_path_factory.mktemp("deb")
    run(cpack, "--config", str(build_dir / "CPackConfig.cmake"), "-G", "DEB", "-B", str(out))
    (deb,) = out.glob("*.deb")
    return deb


@pytest.fixture(scope="module")
def installed(package, tmp_path_factory):
    """The package's files under a throwaway root, as dpkg would install them."""
    root = tmp_path_factory.mktemp("root")
    run("dpkg", "-x", str(package), str(root))
    return root


def control_field(package, name):
    return run("dpkg-deb", "--field", str(package), name).strip()


def test_package_declares_its_identity_and_dependencies(package):
    assert package.name == "korvane-shell_0.1.0_amd64.deb"
    assert control_field(package, "Package") == "korvane-shell"
    assert control_field(package, "Version") == "0.1.0"
    # What a person choosing software reads: what the program does, then a paragraph for
    # operators; no note meant for the developers.
    summary, _, long_description = control_field(package, "Description").partition("\n")
    assert summary == SUMMARY
    assert "Korvane is the operator's console" in long_description
    assert "ADR" not in summary + long_description
    assert control_field(package, "Maintainer") == "Korvane <packages@korvane.com>"
    depends = {item.split()[0] for item in control_field(package, "Depends").split(", ")}
    assert {"python3", "libgtk-3-0", "libwebkit2gtk-4.1-0", "liburiparser1"} <= depends


def test_lintian_finds_nothing_a_maintainer_would_act_on(package, tool):
    lintian = tool("lintian", "lintian")
    result = subprocess.run([lintian, "--no-tag-display-limit", "--display-level", ">=warning",
                             str(package)], capture_output=True, text=True, timeout=600)
    found = {}
    for line in result.stdout.splitlines():
        severity, _, rest = line.partition(": ")
        if severity in ("E", "W"):
            tag = rest.split(": ", 1)[-1].split()[0]
            found.setdefault(tag, []).append(line)
    unexpected = {tag: lines for tag, lines in found.items() if tag not in ACCEPTED_LINTIAN}
    assert not unexpected, "\n".join(line for lines in unexpected.values() for line in lines)


def test_documentation_is_where_debian_keeps_it(installed):
    doc = installed / "usr" / "share" / "doc" / "korvane-shell"
    copyright_file = (doc / "copyright").read_text(encoding="utf-8")
    assert copyright_file.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert "\nFiles: *\n" in copyright_file
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode("utf-8")
    assert changelog.startswith("korvane-shell (0.1.0) unstable; urgency=medium\n")
    assert "\n -- Korvane <packages@korvane.com>  " in changelog
    manual = gzip.decompress(
        (installed / "usr" / "share" / "man" / "man1" / "korvane-shell.1.gz").read_bytes())
    assert b".SH NAME\nkorvane-shell \\- " in manual


def tree(directory):
    """{relative path: (kind, executable)} of everything beneath directory."""
    found = {}
    for path in sorted(directory.rglob("*")):
        if "__pycache__" in path.parts:
            continue
        kind = "link" if path.is_symlink() else "dir" if path.is_dir() else "file"
        found[str(path.relative_to(directory))] = (kind, path.stat().st_mode & 0o111 != 0)
    return found


# The libraries: the desktop module and the page-process extension.
LIBRARIES = ("lib/webshell-gtk.so", "web-extensions/libwebshell_page_extension.so")


def test_installed_bundle_is_laid_out_as_the_build_bundle(installed, build_dir):
    bundle = installed / "usr" / "lib" / "korvane-shell"
    packaged, built = tree(bundle), tree(build_dir / "bundle")
    # Debian ships libraries without the executable bit.
    for library in LIBRARIES:
        assert packaged.pop(library) == ("file", False)
        assert built.pop(library)[0] == "file"
    assert packaged == built
    for relative, (kind, _) in tree(bundle).items():
        # The packaged programs are stripped.
        if kind == "file" and relative not in ("korvane_shell", *LIBRARIES):
            assert (bundle / relative).read_bytes() == (build_dir / "bundle" / relative).read_bytes()

    launcher = installed / "usr" / "bin" / "korvane-shell"
    # Relative, so it holds wherever the root is; the shell finds its bundle through it.
    assert launcher.readlink() == Path("../lib/korvane-shell/korvane_shell")
    assert launcher.resolve() == bundle / "korvane_shell"


def test_desktop_files_point_at_what_is_installed(installed):
    share = installed / "usr" / "share"
    desktop = configparser.ConfigParser(interpolation=None)
    desktop.optionxform = str
    desktop.read(share / "applications" / f"{IDENTIFIER}.desktop", encoding="utf-8")
    entry = desktop["Desktop Entry"]
    assert (installed / "usr" / "bin" / entry["Exec"]).is_file()

    icons = share / "icons" / "hicolor"
    for size, pixels in [("32x32", 32), ("128x128", 128), ("256x256", 256)]:
        png = (icons / size / "apps" / f"{entry['Icon']}.png").read_bytes()
        assert png[16:24] == pixels.to_bytes(4, "big") * 2, size
    assert (icons / "scalable" / "apps" / f"{entry['Icon']}.svg").is_file()

    metainfo = ET.parse(share / "metainfo" / f"{IDENTIFIER}.metainfo.xml").getroot()
    assert metainfo.findtext("id") == IDENTIFIER
    assert (share / "applications" / metainfo.findtext("launchable")).is_file()
    assert metainfo.findtext("provides/binary") == entry["Exec"]


@pytest.fixture
def xsession(tmp_path):
    session = shellharness.XSession(tmp_path / "xsession")
    try:
        session.start()
        yield session
    finally:
        session.stop()


@pytest.fixture
def test_root():
    root = Path(tempfile.mkdtemp(prefix="korvane-native-test-", dir=tempfile.gettempdir()))
    yield root.resolve()
    shutil.rmtree(root, ignore_errors=True)


def test_installed_shell_starts_its_console(installed, xsession, test_root, tmp_path):
    bundle = installed / "usr" / "lib" / "korvane-shell"
    shell = shellharness.Shell(
        xsession, bundle, tmp_path / "shell", test_root=test_root,
        program=installed / "usr" / "bin" / "korvane-shell",
    )
    try:
        window = shell.wait_for_window("Korvane")
        receipt = shellharness.wait_for_file(test_root / "native-window-dimensions.json")
        assert json.loads(receipt)["observed_physical"] == CONSOLE_SIZE

        # The service runs from the installed bundle and serves the console page.
        commands = [process.command() for process in shell.descendants()]
        assert any(str(bundle / "pipeline" / "serve.py") in command for command in commands), commands
        journal = test_root / "service-log.jsonl"
        shellharness.wait_until(
            lambda: any(
                entry.get("kind") == "request" and entry.get("path") == "/"
                for entry in shellharness.read_json_lines(journal)
            ),
            30,
            lambda: f"the console never asked for / (journal: {shellharness.read_json_lines(journal)})",
        )

        desktop = configparser.ConfigParser(interpolation=None)
        desktop.optionxform = str
        desktop.read(installed / "usr" / "share" / "applications" / f"{IDENTIFIER}.desktop")
        wm_class = xsession.run("xprop", "-id", window, "WM_CLASS").stdout
        assert f'"{desktop["Desktop Entry"]["StartupWMClass"]}"' in wm_class
    finally:
        shell.close()
