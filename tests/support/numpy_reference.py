"""The callable a script registers with Tesora.register_create_nparray, as the tests use it.

The module hands it a shape, a dtype (a list of (name, type text) pairs, or one type text), a
capsule that owns the packed buffer, and the item size. The array is a view of the capsule's
buffer, so the capsule is kept as long as the array lives: the capsule frees the buffer.

Every instrument of one query gets the same list object, so the dtype made from it is kept
while the module hands that object again (`descr is last_descr`): numpy parses the list once
per query, not once per instrument. Keeping the list keeps it alive, so no other list can
take its place at the same address meanwhile.
"""

import ctypes

import numpy as np

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

# (the last descr handed in, the dtype made from it); replaced as one object, so a call on
# another thread sees either pair whole.
_last = (None, None)


class _BufferView:
    """What numpy reads through __array_interface__; it holds the capsule for the array.

    Only the item size goes through the interface: a structured dtype given there as a field
    list would be parsed again for every array, where a view takes the dtype object as it is.
    """

    def __init__(self, shape, dtype, capsule, address):
        self.capsule = capsule
        self.__array_interface__ = {
            "version": 3,
            "shape": tuple(shape),
            "typestr": dtype.str,
            "data": (address, False),
        }
        if dtype.hasobject:  # numpy views no bytes as references: it must read the fields here
            self.__array_interface__["descr"] = dtype.descr


def create_nparray(shape, descr, capsule, item_size):
    global _last
    last_descr, dtype = _last
    if descr is not last_descr:
        dtype = np.dtype(descr)
        _last = (descr, dtype)
    if dtype.itemsize != item_size:
        raise ValueError(f"item size {item_size} does not match {dtype} ({dtype.itemsize} bytes)")
    address = _get_pointer(capsule, None)
    # The view is the array's base, so the capsule lives as long as the array.
    array = np.asarray(_BufferView(shape, dtype, capsule, address))
    return array if dtype.names is None or dtype.hasobject else array.view(dtype)
