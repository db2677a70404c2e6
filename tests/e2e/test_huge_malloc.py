"""The zolvix process keeps its large malloc blocks (the software GL's 3-D label texture, as large
as the volume, above all) in 2 MiB pages: it restarts itself once with the C library's setting for
it, and the processes it starts get the caller's environment back. A setting the caller made
stands."""
import os
import unittest

import numpy as np

from e2e_host import HostTest, oct_cube

FRAMES, ROWS, COLS = 128, 256, 1024  # 32 MiB: the 3-D view's label texture as much again
SMALL_PAGES_MAX_MIB = 8


def thp_on_advice_only():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as fh:
            return "[madvise]" in fh.read()
    except OSError:
        return False


def anonymous_mappings(pid):
    """Each anonymous mapping of the process: its range, flags, and resident KiB in all and in
    2 MiB pages."""
    out, cur = [], None
    with open("/proc/%d/smaps" % pid) as fh:
        for line in fh:
            head = line.split()
            if "-" in head[0] and ":" not in head[0]:
                cur = {"range": head[0], "name": head[5] if len(head) > 5 else "", "Rss": 0,
                       "AnonHugePages": 0, "flags": []}
                out.append(cur)
            elif head[0] in ("Rss:", "AnonHugePages:"):
                cur[head[0][:-1]] = int(head[1])
            elif head[0] == "VmFlags:":
                cur["flags"] = head[1:]
    return [m for m in out if m["name"] in ("", "[heap]")]


def malloc_block(host):
    """A 64 MiB block the process takes from malloc: its mapping's flags, "hg" when it is advised
    for huge pages, that is when the C library's setting took effect (the process's first
    environment cannot tell, as the library cuts the setting's text in place). The advice, not the
    pages the kernel then gave, which depend on how much free memory in 2 MiB runs the machine has."""
    return host.call("malloc_pages")


def library_reads_the_setting():
    try:
        name, _, version = os.confstr("CS_GNU_LIBC_VERSION").partition(" ")
        return name == "glibc" and tuple(int(v) for v in version.split(".")[:2]) >= (2, 35)
    except (OSError, ValueError, AttributeError):
        return False


def c_library_path():
    """The C library this process runs on, from its own mappings: a library that preloads cleanly."""
    with open("/proc/self/maps") as fh:
        for line in fh:
            path = line.split(None, 5)[-1].strip() if len(line.split(None, 5)) == 6 else ""
            if os.path.basename(path).startswith("libc.so"):
                return path
    raise RuntimeError("no C library in /proc/self/maps")


RESTARTS = thp_on_advice_only() and library_reads_the_setting()
WHY_NOT = "the kernel does not give huge pages on advice only, or the C library does not read the setting"


class CallerTunables(HostTest):
    """Starts the host with GLIBC_TUNABLES set to TUNABLES and LD_PRELOAD to PRELOAD (None: unset)."""
    TUNABLES = None
    PRELOAD = None

    def setUp(self):
        for name, value in (("GLIBC_TUNABLES", self.TUNABLES), ("LD_PRELOAD", self.PRELOAD)):
            before = os.environ.get(name)
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
            self.addCleanup(self._restore, name, before)
        super().setUp()

    @staticmethod
    def _restore(name, before):
        if before is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = before

    def environment_now(self, name):
        answer = self.host.call("getenv", name=name)
        return answer["value"] if answer["set"] else None


@unittest.skipUnless(RESTARTS, WHY_NOT)
class HugeMalloc(CallerTunables):
    TUNABLES = None

    def test_large_blocks_are_advised_for_huge_pages_and_the_environment_is_given_back(self):
        h = self.host
        block = malloc_block(h)
        self.assertIn("hg", block["flags"], block)
        self.assertIsNone(self.environment_now("GLIBC_TUNABLES"))
        self.assertIsNone(self.environment_now("ZOLVIX_TUNABLES_BEFORE_RESTART"))
        with open("/proc/%d/comm" % h.proc.pid) as fh:
            self.assertEqual(fh.read().strip(), "zolvix")  # the restart keeps the name

        self.load_volume(np.tile(oct_cube(8, ROWS, COLS), (FRAMES // 8, 1, 1)))
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        for cls in ("voxmark::VtkImageView", "voxmark::VtkOpenGLView"):
            view = h.find(**{"class": cls})
            if view.get("found"):
                break
        self.assertTrue(view.get("found"), "no 3-D view on screen")
        # Two pictures after the load: the label texture is made and filled.
        h.wait(**{"class": view["class"], "min_frames": view.get("frames", 0) + 2})

        # Every large anonymous mapping is advised for huge pages, but for label maps (marked for
        # small pages: painted a little at a time) and the threads' own malloc arenas (mapped
        # without reserve, "nr"; the C library does not advise them). By the advice, not by the
        # pages the kernel gave, which depend on the machine's free memory.
        small = []
        for m in anonymous_mappings(h.proc.pid):
            if "nh" in m["flags"] or "nr" in m["flags"] or "hg" in m["flags"]:
                continue
            if m["Rss"] - m["AnonHugePages"] > SMALL_PAGES_MAX_MIB * 1024:
                small.append((m["range"], m["name"], m["Rss"], m["AnonHugePages"], m["flags"]))
        self.assertEqual(small, [], "large anonymous memory not advised for huge pages")


@unittest.skipUnless(RESTARTS, WHY_NOT)
class CallersOwnTunables(CallerTunables):
    TUNABLES = "glibc.malloc.arena_max=4"

    def test_the_setting_is_added_to_the_callers_and_theirs_given_back(self):
        block = malloc_block(self.host)
        self.assertIn("hg", block["flags"], block)
        self.assertEqual(self.environment_now("GLIBC_TUNABLES"), "glibc.malloc.arena_max=4")
        self.assertIsNone(self.environment_now("ZOLVIX_TUNABLES_BEFORE_RESTART"))


class CallersChoiceStands(CallerTunables):
    TUNABLES = "glibc.malloc.hugetlb=0"

    def test_no_restart_when_the_caller_chose(self):
        block = malloc_block(self.host)
        self.assertNotIn("hg", block["flags"], block)
        self.assertEqual(self.environment_now("GLIBC_TUNABLES"), "glibc.malloc.hugetlb=0")
        self.assertIsNone(self.environment_now("ZOLVIX_TUNABLES_BEFORE_RESTART"))


class PreloadedLibraryStands(CallerTunables):
    """A preloaded library (the C library itself here: harmless) keeps the process from restarting:
    it may serve malloc, or be a tool that must see the program start once."""
    PRELOAD = c_library_path()

    def test_no_restart_under_a_preloaded_library(self):
        block = malloc_block(self.host)
        self.assertNotIn("hg", block["flags"], block)
        self.assertIsNone(self.environment_now("GLIBC_TUNABLES"))
        self.assertEqual(self.environment_now("LD_PRELOAD"), self.PRELOAD)


if __name__ == "__main__":
    unittest.main()
