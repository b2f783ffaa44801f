#!/usr/bin/env python3
"""Packs a file through libkrvc with ctypes alone, lists the packed file, unpacks it again
through the streaming functions into memory and compares the bytes with the file's.

    python3 pack_file.py report.txt report.txt.krvc [key]

The library is found as KRVC_LIBRARY names it, else as the system's loader finds libkrvc.so.1.
Exits with 0 when the bytes came back the same, else with the failure's result code (or 1).
"""
import ctypes
import os
import sys

library = ctypes.CDLL(os.environ.get("KRVC_LIBRARY") or "libkrvc.so.1")

KRVC_OK = 0
KRVC_PACK = 1
KRVC_UNPACK = 2

ReadFn = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
WriteFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
MessageFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)
ProgressFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int)
KeyFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)


class Options(ctypes.Structure):
    """krvc_options, field by field as the header declares it."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("direction", ctypes.c_int),
        ("key", ctypes.c_char_p),
        ("user_data", ctypes.c_char_p),
        ("piece_size", ctypes.c_int),
        ("data_format", ctypes.c_char),
        ("size_set", ctypes.c_int),
        ("workers", ctypes.c_int),
        ("bzip_block_size", ctypes.c_int),
        ("bzip_work_factor", ctypes.c_int),
        ("overwrite", ctypes.c_int),
        ("print_names", ctypes.c_int),
        ("trace_level", ctypes.c_int),
        ("loop_trace", ctypes.c_int),
        ("key_trace", ctypes.c_int),
        ("bzip_verbosity", ctypes.c_int),
        ("message", MessageFn),
        ("message_user", ctypes.c_void_p),
        ("progress", ProgressFn),
        ("progress_user", ctypes.c_void_p),
        ("ask_key", KeyFn),
        ("ask_key_user", ctypes.c_void_p),
    ]


class Listing(ctypes.Structure):
    """krvc_listing."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("name", ctypes.c_char * 257),
        ("user_data", ctypes.c_ubyte * 256),
        ("user_data_length", ctypes.c_size_t),
        ("type", ctypes.c_char),
        ("mode", ctypes.c_char),
        ("origin", ctypes.c_char),
        ("format", ctypes.c_char),
        ("version", ctypes.c_int),
        ("ebcdic_header", ctypes.c_int),
        ("header_length", ctypes.c_int),
        ("key_needed", ctypes.c_int),
        ("blocks", ctypes.c_uint32),
        ("pieces", ctypes.c_uint64),
        ("largest_block", ctypes.c_uint32),
    ]


Job = ctypes.c_void_p
library.krvc_version_string.restype = ctypes.c_char_p
library.krvc_version_string.argtypes = []
library.krvc_result_message.restype = ctypes.c_char_p
library.krvc_result_message.argtypes = [ctypes.c_int]
library.krvc_options_init.restype = ctypes.c_int
library.krvc_options_init.argtypes = [ctypes.POINTER(Options), ctypes.c_size_t]
library.krvc_job_create.restype = ctypes.c_int
library.krvc_job_create.argtypes = [ctypes.POINTER(Options), ctypes.POINTER(Job)]
library.krvc_job_destroy.restype = None
library.krvc_job_destroy.argtypes = [Job]
library.krvc_job_run_files.restype = ctypes.c_int
library.krvc_job_run_files.argtypes = [Job, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                       ctypes.c_size_t]
library.krvc_job_run_stream.restype = ctypes.c_int
library.krvc_job_run_stream.argtypes = [Job, ReadFn, ctypes.c_void_p, WriteFn, ctypes.c_void_p]
library.krvc_job_list_file.restype = ctypes.c_int
library.krvc_job_list_file.argtypes = [Job, ctypes.c_char_p, ctypes.POINTER(Listing)]


class KrvcError(Exception):
    def __init__(self, code):
        message = library.krvc_result_message(code)
        super().__init__(f"{code} = {message.decode() if message else '?'}")
        self.code = code


def check(code):
    if code != KRVC_OK:
        raise KrvcError(code)


class JobHandle:
    """One job: created with the options, destroyed when the with-block ends."""

    def __init__(self, direction, key=None, overwrite=False):
        options = Options()
        check(library.krvc_options_init(ctypes.byref(options), ctypes.sizeof(Options)))
        # The record above must be the library's, field by field; its size is the first sign.
        if options.size != ctypes.sizeof(Options):
            raise RuntimeError(f"krvc_options has {options.size} bytes in the library, "
                               f"{ctypes.sizeof(Options)} here")
        options.direction = direction
        options.key = key.encode() if key else None
        options.overwrite = int(overwrite)
        self.handle = Job()
        check(library.krvc_job_create(ctypes.byref(options), ctypes.byref(self.handle)))

    def __enter__(self):
        return self.handle

    def __exit__(self, *_):
        library.krvc_job_destroy(self.handle)


def pack_file(input_path, packed_path, key):
    """Packs with every rule of `krvc -c -o input packed`; returns the path written."""
    used = ctypes.create_string_buffer(260)
    with JobHandle(KRVC_PACK, key, overwrite=True) as job:
        check(library.krvc_job_run_files(job, os.fsencode(input_path), os.fsencode(packed_path),
                                         used, len(used)))
    return os.fsdecode(used.value)


def list_file(packed_path):
    listing = Listing()
    listing.size = ctypes.sizeof(Listing)
    with JobHandle(KRVC_UNPACK) as job:
        check(library.krvc_job_list_file(job, os.fsencode(packed_path), ctypes.byref(listing)))
    return listing


def unpack_to_memory(packed_path, key):
    """Unpacks through the read and write callbacks; the callbacks must not raise."""
    unpacked = bytearray()
    with open(packed_path, "rb") as packed:
        def read(_user, into, capacity):
            try:
                chunk = packed.read(capacity)
            except OSError:
                return -1  # the job ends with 7
            ctypes.memmove(into, chunk, len(chunk))
            return len(chunk)

        def write(_user, data, size):
            unpacked.extend(ctypes.string_at(data, size))
            return 0

        # The callback objects must live as long as the job runs.
        read_fn, write_fn = ReadFn(read), WriteFn(write)
        with JobHandle(KRVC_UNPACK, key) as job:
            check(library.krvc_job_run_stream(job, read_fn, None, write_fn, None))
    return bytes(unpacked)


def main(argv):
    if len(argv) not in (3, 4):
        print(f"usage: {argv[0]} file packed-file [key]", file=sys.stderr)
        return 5
    input_path, packed_path = argv[1], argv[2]
    key = argv[3] if len(argv) == 4 else None
    try:
        written = pack_file(input_path, packed_path, key)
        listing = list_file(written)
        print(f"libkrvc {library.krvc_version_string().decode()}: packed {input_path} into "
              f"{written}: name {listing.name.decode(errors='replace')}, "
              f"mode {listing.mode.decode()}, {listing.blocks} blocks in {listing.pieces} pieces, "
              f"key needed: {'yes' if listing.key_needed else 'no'}")
        unpacked = unpack_to_memory(written, key)
    except KrvcError as error:
        print(f"krvc: {error}", file=sys.stderr)
        return error.code
    with open(input_path, "rb") as original:
        same = original.read() == unpacked
    print(f"unpacked {len(unpacked)} bytes: {'the same bytes' if same else 'DIFFERENT'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
