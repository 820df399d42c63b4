"""Band-by-band resizing of one planned image, private to the batch tool.

A plan holds the tables of one resize (full input shape, full output size);
`input_rows` names the input rows that a band of output rows reads, and
`resize_rows` computes that band from an array holding at least those rows
(uint8, uint16 or float32; integer codes are converted as the tool converts
them, and the band comes back in the input's type or the one asked for). Any split into bands
gives the bytes of the whole-image function.
"""

from typing import Any, Literal, NewType

import numpy.typing as npt

Plan = NewType("Plan", object)

def dpid_plan(shape: tuple[int, int] | tuple[int, int, int], h: int, w: int, l: float) -> Plan: ...
def cubic_plan(shape: tuple[int, int] | tuple[int, int, int], h: int, w: int) -> Plan: ...
def input_rows(plan: Plan, r0: int, r1: int) -> tuple[int, int]:
    """Input rows [first, end) that output rows [r0, r1) read."""
def resize_rows(plan: Plan, band: npt.NDArray[Any], first: int, r0: int, r1: int,
                out: Literal["uint8", "uint16", "float32"] | None = None) -> npt.NDArray[Any]:
    """Output rows [r0, r1) from `band`, whose row 0 is input row `first`,
    as samples of the band's type or of `out`."""
