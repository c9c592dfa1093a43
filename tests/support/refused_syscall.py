"""Makes the kernel refuse process_vm_readv to this process, every thread of it and every child,
with EPERM, as some sandboxes and container profiles do. For good: call it in a child, before it
starts threads."""
import ctypes
import errno
import os
import platform

# The machine's audit architecture, and process_vm_readv's number there.
_ARCHES = {"x86_64": (0xC000003E, 310), "aarch64": (0xC00000B7, 270)}
_PR_SET_SECCOMP, _PR_SET_NO_NEW_PRIVS, _SECCOMP_MODE_FILTER = 22, 38, 2
_LD_W_ABS, _JEQ_K, _RET_K = 0x20, 0x15, 0x06
_RET_ALLOW, _RET_ERRNO = 0x7FFF0000, 0x00050000
_NR, _ARCH = 0, 4  # offsets in struct seccomp_data


class _Instruction(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                ("k", ctypes.c_uint32)]


class _Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_Instruction))]


class _Iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


def refuse_process_vm_readv():
    """Returns once the refusal is in force; raises OSError when it cannot be put in."""
    arch, number = _ARCHES[platform.machine()]
    instructions = [
        (_LD_W_ABS, 0, 0, _ARCH),
        (_JEQ_K, 1, 0, arch),
        (_RET_K, 0, 0, _RET_ALLOW),  # another ABI's numbers mean other calls
        (_LD_W_ABS, 0, 0, _NR),
        (_JEQ_K, 0, 1, number),
        (_RET_K, 0, 0, _RET_ERRNO | errno.EPERM),
        (_RET_K, 0, 0, _RET_ALLOW),
    ]
    code = (_Instruction * len(instructions))(*instructions)
    program = _Program(len(instructions), code)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                           ctypes.c_ulong]
    if (libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            or libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.addressof(program), 0,
                          0) != 0):
        raise OSError(ctypes.get_errno(), "seccomp filter refused")
    byte, copy = ctypes.c_char(b"x"), ctypes.c_char()
    local = _Iovec(ctypes.cast(ctypes.byref(copy), ctypes.c_void_p), 1)
    remote = _Iovec(ctypes.cast(ctypes.byref(byte), ctypes.c_void_p), 1)
    libc.process_vm_readv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_ulong,
                                      ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    libc.process_vm_readv.restype = ctypes.c_ssize_t
    if (libc.process_vm_readv(os.getpid(), ctypes.byref(local), 1, ctypes.byref(remote), 1, 0) != -1
            or ctypes.get_errno() != errno.EPERM):
        raise OSError(ctypes.get_errno(), "process_vm_readv still answers")
