"""Batches handed from a DataLoader worker process to the main process
through a ring of shared-memory slots.

DataLoader moves a tensor from a worker to the main process by putting it in
a new shared-memory segment and passing that segment's file descriptor over a
socket: about 1.4 ms per batch here, ten times what reading the batch costs.
Instead each worker process keeps one ring: a memfd mapped in the worker and,
after the first batch, in the main process too. A batch is copied into a free
slot and travels as (ring, slot, offsets); the main process builds its tensors
over its own mapping of that slot, without a copy.

A slot's header word counts its holders (`_brivane_internal.slot_claim` /
`slot_adjust`, atomic across processes): the worker's views hold it until they
are gone, and each pickled copy of the batch holds it until the tensors made
from it are gone, so a slot is written again only when nobody can read it. A
worker that finds no free slot (the consumer keeps many batches) or a batch
too large for its ring hands that batch over DataLoader's own way, so holding
on to batches never blocks a worker.

The ring's descriptor travels with a batch (multiprocessing's `DupFd`) until
the main process has mapped the ring and says so in the header; batches from
then on carry only the ring's token.
"""

from __future__ import annotations

import copy
import mmap
import os
import secrets
import threading
from multiprocessing import reduction
from typing import Any

import numpy as np
import torch

import _brivane_internal as native

_SLOTS = 6  # per worker: DataLoader keeps 2 batches per worker in flight, plus the consumer's and pinning's
_HEADER = 4096  # one 32-bit holder count per slot; the mapped flag in the last word
_MAPPED = _HEADER // 4 - 1
_RING_LIMIT = 256 << 20  # slot bytes per ring at most; batches beyond take DataLoader's way
_ALIGN = 64  # each column's start in a slot


class _Hold:
    """One holder of a slot; lets it go when collected."""

    __slots__ = ("memory", "slot", "__weakref__")

    def __init__(self, memory: mmap.mmap, slot: int) -> None:
        self.memory = memory
        self.slot = slot

    def __del__(self) -> None:
        try:
            native.slot_adjust(self.memory, self.slot, -1)
        except Exception:  # interpreter shutdown: the mapping goes with the process
            pass


class _Lease:
    """NumPy's view of slot memory; keeps the slot's hold while any array made from it lives."""

    __slots__ = ("__array_interface__", "hold")

    def __init__(self, address: int, typestr: str, shape: tuple[int, ...], strides: tuple[int, ...], hold: _Hold):
        self.__array_interface__ = {
            "data": (address, False),
            "typestr": typestr,
            "shape": shape,
            "strides": strides,
            "version": 3,
        }
        self.hold = hold


def _tensor_at(address: int, typestr: str, shape: tuple[int, ...], strides: tuple[int, ...], hold: _Hold) -> Any:
    return torch.from_numpy(np.asarray(_Lease(address, typestr, shape, strides, hold)))


def _bytes_at(address: int, size: int, hold: _Hold) -> np.ndarray:
    """A uint8 array over `size` bytes of slot memory; views of it keep the hold."""
    return np.asarray(_Lease(address, "|u1", (size,), (1,), hold))


_TRAVELS = {np.dtype(np.uint64): np.dtype(np.int64)}  # torch has little use for uint64; ids fit int64
_torch_dtypes: dict[np.dtype, Any] = {}


def _torch_dtype(dtype: np.dtype) -> Any:
    """The torch dtype a column of NumPy `dtype` becomes."""
    known = _torch_dtypes.get(dtype)
    if known is None:
        known = _torch_dtypes[dtype] = torch.from_numpy(np.empty(0, _TRAVELS.get(dtype, dtype))).dtype
    return known


class _Ring:
    """A worker process's ring: `slots` slots of `slot_bytes` after the header."""

    def __init__(self, slot_bytes: int, slots: int) -> None:
        self.size = _HEADER + slot_bytes * slots
        fd = os.memfd_create("brivane-batches", os.MFD_CLOEXEC)
        try:
            os.ftruncate(fd, self.size)
            self.memory = mmap.mmap(fd, self.size)
        except BaseException:
            os.close(fd)
            raise
        self.fd = fd
        self.slot_bytes = slot_bytes
        self.slots = slots
        self.base = np.frombuffer(self.memory, np.uint8).ctypes.data
        self.token = (os.getpid(), fd, secrets.token_hex(8))

    def __del__(self) -> None:
        try:
            os.close(self.fd)
        except Exception:
            pass


_worker_ring: list[_Ring | None] = [None]


def _ring_for(total: int) -> _Ring | None:
    ring = _worker_ring[0]
    if ring is not None and ring.token[0] != os.getpid():
        ring = None  # inherited through a fork: this process makes its own
    if ring is not None and total <= ring.slot_bytes:
        return ring
    # Grown (never shrunk) to the largest batch so far, with room for a
    # quarter more: batches of unequal payloads vary a little in size. The old
    # ring lives on while its batches are held.
    grown = 0 if ring is None else 2 * ring.slot_bytes
    slot_bytes = -(-max(total + total // 4, grown, 1 << 16) // mmap.PAGESIZE) * mmap.PAGESIZE
    slots = min(_SLOTS, _RING_LIMIT // slot_bytes)
    if slots < 2:
        return None
    try:
        _worker_ring[0] = _Ring(slot_bytes, slots)
    except OSError:  # no memfd here (a sandbox, no descriptors left): batches go DataLoader's way
        return None
    return _worker_ring[0]


def worker_batch(arrays: dict[str, Any]) -> dict[str, Any]:
    """`arrays` (a `to_numpy` dict of a batch) as a dict of tensors to hand
    to the main process: in a slot of this worker's ring when one is free (it
    pickles as a reference to the slot), else in one shared-memory block of
    its own (torch's way, one segment per batch rather than per column)."""
    parts: list[np.ndarray] = []
    for value in arrays.values():
        if isinstance(value, np.ndarray) and value.dtype != object:
            parts.append(value)
        elif isinstance(value, tuple):
            parts.extend(value)
    offsets, total = [], 0
    for part in parts:
        offsets.append(total)
        total += -(-part.nbytes // _ALIGN) * _ALIGN
    ring = _ring_for(total) if hasattr(os, "memfd_create") else None
    slot = -1 if ring is None else native.slot_claim(ring.memory, ring.slots)
    if ring is None or slot < 0:
        block = torch.empty(0, dtype=torch.uint8).set_(torch.UntypedStorage._new_shared(max(total, 1)))  # type: ignore[no-untyped-call]
        memory = block.numpy()
        placed = {}
        for part, offset in zip(parts, offsets):
            _copy_part(memory, part, offset)
            # Views of the shared block itself, so that the batch travels as one segment.
            placed[id(part)] = block[offset : offset + part.nbytes].view(_torch_dtype(part.dtype)).view(part.shape)
        return {name: _swap(value, placed) for name, value in arrays.items()}
    start = _HEADER + slot * ring.slot_bytes
    # The worker's hold, kept by the views below until they are all gone.
    whole = _bytes_at(ring.base + start, total, _Hold(ring.memory, slot))
    known: dict[int, tuple[Any, _Placed]] = {}
    placed = _copy_parts(parts, offsets, whole, known)
    values = {name: _swap(value, placed) for name, value in arrays.items()}
    return _RingBatch(values, ring, slot, total, known)


def _copy_parts(
    parts: list[np.ndarray], offsets: list[int], memory: np.ndarray, known: dict[int, tuple[Any, "_Placed"]]
) -> dict[int, Any]:
    """Copies `parts` into the slot array `memory` at `offsets`; {id(part):
    its tensor there}, each also entered in `known` with its place."""
    placed: dict[int, Any] = {}
    for part, offset in zip(parts, offsets):
        _copy_part(memory, part, offset)
        travels = _TRAVELS.get(part.dtype, part.dtype)
        tensor = torch.from_numpy(memory[offset : offset + part.nbytes].view(travels).reshape(part.shape))
        placed[id(part)] = tensor
        known[id(tensor)] = (tensor, _Placed(offset, part.nbytes, travels.str, part.shape, None))
    return placed


def _copy_part(memory: np.ndarray, part: np.ndarray, offset: int) -> None:
    # Copied with NumPy: one plain memcpy per column on this thread, where
    # torch's copy would hand large copies to its thread pool.
    flat = part if part.flags.c_contiguous else np.ascontiguousarray(part)
    memory[offset : offset + part.nbytes] = flat.reshape(-1).view(np.uint8)


# Module functions, not nested ones: a nested function that calls itself is a
# reference cycle, which would keep its slot held until the next collection.
def _swap(value: Any, placed: dict[int, Any]) -> Any:
    if isinstance(value, np.ndarray) and value.dtype != object:
        return placed[id(value)]
    if isinstance(value, tuple):
        return tuple(_swap(part, placed) for part in value)
    return value


class _Placed:
    """A tensor's place in a slot, as it travels: its offset from the slot's
    start and its size in bytes, its element type and shape, and its byte
    strides (None: C order)."""

    __slots__ = ("offset", "nbytes", "typestr", "shape", "strides")

    def __init__(
        self, offset: int, nbytes: int, typestr: str, shape: tuple[int, ...], strides: tuple[int, ...] | None
    ) -> None:
        self.offset, self.nbytes, self.typestr, self.shape, self.strides = offset, nbytes, typestr, shape, strides

    def __reduce__(self) -> Any:
        return (_Placed, (self.offset, self.nbytes, self.typestr, self.shape, self.strides))


class _RingBatch(dict):  # type: ignore[type-arg]
    """A worker's batch whose tensors live in one slot of its ring: the first
    `used` bytes of slot `slot`. `known` maps the tensors placed there to
    their places."""

    __slots__ = ("_ring", "_slot", "_used", "_known")

    def __init__(
        self, values: dict[str, Any], ring: _Ring, slot: int, used: int, known: dict[int, tuple[Any, _Placed]]
    ) -> None:
        super().__init__(values)
        self._ring, self._slot, self._used, self._known = ring, slot, used, known

    def __copy__(self) -> "_RingBatch":  # DataLoader's conversion copies a mapping before updating it
        return _RingBatch(self, self._ring, self._slot, self._used, self._known)

    def __deepcopy__(self, memo: dict[int, Any]) -> dict[str, Any]:
        return copy.deepcopy(dict(self), memo)

    def __reduce__(self) -> Any:
        ring, slot = self._ring, self._slot
        start = ring.base + _HEADER + slot * ring.slot_bytes
        found: list[_Placed] = []
        encoded = {key: _encode(value, self._known, start, self._used, found) for key, value in self.items()}
        if not found:
            return (dict, (encoded,))
        native.slot_adjust(ring.memory, slot, 1)  # the receiver's hold, let go with its tensors
        fd = None if native.slot_adjust(ring.memory, _MAPPED, 0) else reduction.DupFd(ring.fd)
        return (_rebuild, (ring.token, fd, ring.size, slot, _HEADER + slot * ring.slot_bytes, self._used, encoded))


def _encode(value: Any, known: dict[int, tuple[Any, _Placed]], start: int, used: int, found: list[_Placed]) -> Any:
    if isinstance(value, torch.Tensor):
        entry = known.get(id(value))
        where = entry[1] if entry is not None and entry[0] is value else _place_of(value, start, used)
        if where is None:
            return value
        found.append(where)
        return where
    if type(value) in (tuple, list):
        return type(value)(_encode(part, known, start, used, found) for part in value)
    if type(value) is dict:
        return {key: _encode(part, known, start, used, found) for key, part in value.items()}
    return value


def _place_of(tensor: torch.Tensor, start: int, used: int) -> _Placed | None:
    """Where a tensor lies in the used part of a slot (a view a transform
    made, say); None if it lies elsewhere."""
    if tensor.device.type != "cpu" or tensor.requires_grad or tensor.numel() == 0:
        return None
    try:
        typestr = np.dtype(torch.empty(0, dtype=tensor.dtype).numpy().dtype).str
    except TypeError:  # no NumPy counterpart (bfloat16, ...)
        return None
    size = tensor.element_size()
    strides = tensor.stride()
    if any(s < 0 for s in strides):
        return None
    first = tensor.data_ptr()
    extent = (sum((n - 1) * s for n, s in zip(tensor.shape, strides)) + 1) * size
    if first < start or first + extent > start + used:
        return None
    return _Placed(first - start, extent, typestr, tuple(tensor.shape), tuple(s * size for s in strides))


class _Mapped:
    """The main process's mapping of a worker's ring."""

    def __init__(self, fd: int, size: int) -> None:
        self.memory = mmap.mmap(fd, size)
        self.base = np.frombuffer(self.memory, np.uint8).ctypes.data
        native.slot_adjust(self.memory, _MAPPED, 1)  # from now on the worker sends no descriptor


_mapped: dict[tuple[int, int, str], _Mapped] = {}
_mapped_lock = threading.Lock()


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass
    return True


def _ring_of(token: tuple[int, int, str], fd: Any, size: int) -> _Mapped:
    with _mapped_lock:
        ring = _mapped.get(token)
        raw = -1
        try:
            raw = _descriptor(token, fd, needed=ring is None)
            if ring is None:
                ring = _Mapped(raw, size)
                # Rings of workers that are gone serve only the batches still
                # held, and those keep their mapping themselves.
                for old in [key for key in _mapped if not _alive(key[0])]:
                    del _mapped[old]
                _mapped[token] = ring
        finally:
            if raw >= 0:
                os.close(raw)
        return ring


def _descriptor(token: tuple[int, int, str], fd: Any, needed: bool) -> int:
    """The ring's descriptor sent with a batch (always taken, so that the
    worker lets go of its copy), or -1 when not sent and not `needed`."""
    pid, number = token[0], token[1]
    try:
        if fd is not None:
            return int(fd.detach())
        if needed:
            # Sent after another process mapped the ring (the batch was
            # pickled twice): open the worker's descriptor through /proc.
            return os.open(f"/proc/{pid}/fd/{number}", os.O_RDWR | os.O_CLOEXEC)
    except (OSError, EOFError) as error:
        if needed:
            raise RuntimeError(
                f"the shared memory of DataLoader worker process {pid} cannot be reached (the worker is gone?): {error}"
            ) from error
        # The worker is gone and its copy with it; this process has the ring mapped already.
    return -1


def _rebuild(
    token: tuple[int, int, str], fd: Any, size: int, slot: int, start: int, used: int, encoded: dict[str, Any]
) -> dict[str, Any]:
    ring = _ring_of(token, fd, size)
    address = ring.base + start
    # The receiver's hold, kept by every tensor made below.
    hold = _Hold(ring.memory, slot)
    whole = _bytes_at(address, used, hold)
    return {key: _decode(value, whole, address, hold) for key, value in encoded.items()}


def _decode(value: Any, whole: np.ndarray, address: int, hold: _Hold) -> Any:
    if type(value) is _Placed:
        if value.strides is None:
            part = whole[value.offset : value.offset + value.nbytes]
            return torch.from_numpy(part.view(value.typestr).reshape(value.shape))
        return _tensor_at(address + value.offset, value.typestr, value.shape, value.strides, hold)
    if type(value) in (tuple, list):
        return type(value)(_decode(part, whole, address, hold) for part in value)
    if type(value) is dict:
        return {key: _decode(part, whole, address, hold) for key, part in value.items()}
    return value
