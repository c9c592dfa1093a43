"""The callable a script registers with Tesora.register_create_nparray, as the tests use it.

The module hands it a shape, a dtype (a list of (name, type text) pairs, or one type text), a
capsule that owns the packed buffer, and the item size. The array is a view of the capsule's
buffer, so the capsule is kept as long as the array lives: the capsule frees the buffer.
"""

import ctypes

import numpy as np

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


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


def create_nparray(shape, dtype, capsule, item_size):
    dtype = np.dtype(dtype)
    if dtype.itemsize != item_size:
        raise ValueError(f"item size {item_size} does not match {dtype} ({dtype.itemsize} bytes)")
    address = _get_pointer(capsule, None)
    # The view is the array's base, so the capsule lives as long as the array.
    array = np.asarray(_BufferView(shape, dtype, capsule, address))
    return array if dtype.names is None or dtype.hasobject else array.view(dtype)
