"""The machine's memory as the batch tool reads it (tresvale_resize.memory):
the same limits, in the same order, as the extension's working-memory
limit."""

import sys
from pathlib import Path

import pytest

from support import SANITIZED, run_python, tool

tool()
REPO = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer needs the address space an RLIMIT_AS takes away")
def test_limits_are_the_lowest_of_ram_cgroups_and_rlimits():
    # Soft limits only (the hard ones stay), so one child tries them all.
    result = run_python(f"""
        import resource, sys
        sys.path.insert(0, {str(REPO / "python")!r})
        from tresvale_resize import memory
        info = memory._meminfo()
        machine = info["MemTotal"] + info.get("SwapTotal", 0)
        groups = [limit for limit, _ in memory._cgroup_levels() if limit is not None]
        base = min([machine] + groups)
        assert memory.memory_limit() == base, (memory.memory_limit(), base)
        for which in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
            hard = resource.getrlimit(which)[1]
            for soft in (base + (1 << 30), 6 << 30, 5 << 30):
                resource.setrlimit(which, (soft, hard))
                assert memory.memory_limit() == min(base, soft), (which, soft)
                room = memory.available_memory()
                assert 0 <= room <= min(base, soft), (which, soft, room)
            resource.setrlimit(which, (hard, hard))
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="cgroups are Linux's")
def test_cgroup_levels_are_walked_to_the_root():
    from tresvale_resize import memory

    groups = [line.split(":", 2) for line in Path("/proc/self/cgroup").read_text().splitlines()]
    expected = 0
    for hierarchy, controllers, path in groups:
        if (hierarchy == "0" and controllers == "") or "memory" in controllers.split(","):
            expected += 1 if path in ("", "/") else path.count("/") + 1
    assert len(memory._cgroup_levels()) == expected
