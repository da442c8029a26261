"""The Windows executable's resources, compiled by the mingw-w64 resource compiler into a small
PE image and read back: icon group, version record and manifest.

Only binutils is needed: the image is linked from the compiled resources and a two-instruction
entry point, with no C runtime.
"""

import struct
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

try:
    import pefile
except ImportError:  # a missing reader must fail the run, not skip it
    pefile = None

REPO = Path(__file__).resolve().parents[2]
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"


@pytest.fixture(scope="module")
def image(build_dir, tool, tmp_path_factory):
    if pefile is None:
        pytest.fail("pefile is not installed (Debian package python3-pefile); run scripts/bootstrap")
    windres = tool("x86_64-w64-mingw32-windres", "binutils-mingw-w64-x86-64")
    assembler = tool("x86_64-w64-mingw32-as", "binutils-mingw-w64-x86-64")
    linker = tool("x86_64-w64-mingw32-ld", "binutils-mingw-w64-x86-64")
    work = tmp_path_factory.mktemp("pe")
    script = build_dir / "generated" / "korvane_shell.rc"

    def run(*argv):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, f"{argv[0]} failed: {result.stderr}"

    # The host's C preprocessor serves: the script includes no Windows SDK header.
    run(windres, "--preprocessor=cpp", "-i", str(script), "-O", "coff", "-o", str(work / "res.o"))
    (work / "entry.s").write_text(".text\n.globl start\nstart:\n  xorl %eax, %eax\n  ret\n")
    run(assembler, str(work / "entry.s"), "-o", str(work / "entry.o"))
    run(linker, "--subsystem", "windows", "-e", "start", "-o", str(work / "korvane_shell.exe"),
        str(work / "entry.o"), str(work / "res.o"))
    pe = pefile.PE(str(work / "korvane_shell.exe"))
    yield pe
    pe.close()


def resources(pe, kind):
    """{resource id: bytes} of one resource type, whatever language each is in."""
    found = {}
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == kind:
            for named in entry.directory.entries:
                (language,) = named.directory.entries
                data = language.data.struct
                found[named.id] = pe.get_data(data.OffsetToData, data.Size)
    return found


def test_application_icon_is_group_32512_with_six_png_images_in_order(image):
    groups = resources(image, RT_GROUP_ICON)
    assert list(groups) == [32512]
    group = groups[32512]
    reserved, kind, count = struct.unpack_from("<HHH", group)
    assert (reserved, kind, count) == (0, 1, 6)

    icons = resources(image, RT_ICON)
    ico = (REPO / "icons" / "icon.ico").read_bytes()
    sizes = []
    for index in range(count):
        width, height, _, _, planes, bits, size, icon_id = struct.unpack_from(
            "<BBBBHHIH", group, 6 + 14 * index
        )
        sizes.append(width or 256)
        assert (planes, bits) == (1, 32)
        # Each image is the .ico's PNG, byte for byte.
        _, _, _, _, _, _, ico_size, ico_offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * index)
        assert icons[icon_id] == ico[ico_offset : ico_offset + ico_size]
        assert icons[icon_id][:8] == b"\x89PNG\r\n\x1a\n" and len(icons[icon_id]) == size
    assert sizes == [32, 16, 24, 48, 64, 256]


def test_version_record(image):
    assert list(resources(image, RT_VERSION)) == [1]
    fixed = image.VS_FIXEDFILEINFO[0]
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == (0x0000_0001, 0x0000_0000)  # 0.1.0.0
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == (0x0000_0001, 0x0000_0000)
    assert fixed.FileFlags == 0
    assert fixed.FileOS == 0x0004_0004  # VOS_NT_WINDOWS32
    assert (fixed.FileType, fixed.FileSubtype) == (1, 0)  # VFT_APP

    blocks = {info.Key: info for info in image.FileInfo[0]}
    assert sorted(blocks) == [b"StringFileInfo", b"VarFileInfo"]
    tables = blocks[b"StringFileInfo"].StringTable
    assert [table.LangID for table in tables] == [b"000004B0"]
    assert tables[0].entries == {
        b"CompanyName": b"korvane",
        b"FileDescription": b"Korvane",
        b"FileVersion": b"0.1.0",
        b"ProductName": b"Korvane",
        b"ProductVersion": b"0.1.0",
    }
    assert [var.entry for var in blocks[b"VarFileInfo"].Var] == [{b"Translation": "0x0000 0x04b0"}]


ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS = {
    "dpiAware": ("{http://schemas.microsoft.com/SMI/2005/WindowsSettings}", "true/pm"),
    "dpiAwareness": ("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}", "PerMonitorV2"),
    "longPathAware": ("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}", "true"),
    "activeCodePage": ("{http://schemas.microsoft.com/SMI/2019/WindowsSettings}", "UTF-8"),
}


def test_manifest(image):
    manifests = resources(image, RT_MANIFEST)
    assert list(manifests) == [1]  # the one Windows reads when it starts the process
    root = ET.fromstring(manifests[1])

    assert root.tag == f"{ASM_V1}assembly"
    assert [child.tag for child in root] == [
        f"{ASM_V1}dependency",
        f"{ASM_V3}trustInfo",
        f"{ASM_V3}application",
        f"{COMPATIBILITY}compatibility",
    ]
    identities = root.findall(f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")
    assert [identity.attrib for identity in identities] == [
        {
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        }
    ]
    levels = root.findall(
        f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/{ASM_V3}requestedExecutionLevel"
    )
    assert [level.attrib for level in levels] == [{"level": "asInvoker", "uiAccess": "false"}]

    settings = root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings")
    assert settings is not None
    for name, (namespace, value) in WINDOWS_SETTINGS.items():
        found = settings.findall(f"{namespace}{name}")
        assert [element.text for element in found] == [value], name
    assert len(settings) == len(WINDOWS_SETTINGS)

    supported = root.findall(f"{COMPATIBILITY}compatibility/{COMPATIBILITY}application/{COMPATIBILITY}supportedOS")
    assert [os.attrib["Id"] for os in supported] == ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]
