#!/usr/bin/env python3
"""Reads the parts of a PE32+ image that the kernel image checks look at, and computes the
header checksum.

The layouts are those of Microsoft's published PE/COFF format: the DOS stub's e_lfanew, the
COFF file header, the PE32+ optional header with its data directories, the section table, the
import directory with 64-bit thunks, the base relocation blocks and the COFF symbol table.
Every read is bounds-checked: a truncated or malformed image raises PeError, never a bare
struct or index error.

Used as a program: `peimage.py set-checksum IMAGE` writes the header checksum into IMAGE.
"""

import struct
import sys

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32PLUS_MAGIC = 0x20B

IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_FILE_DLL = 0x2000

IMAGE_SUBSYSTEM_NATIVE = 1

IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_DLLCHARACTERISTICS_WDM_DRIVER = 0x2000

IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000

IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_DIR64 = 10

DIR_IMPORT = 1
DIR_BASERELOC = 5
DIR_TLS = 9

# Offset of CheckSum inside the optional header (the same for PE32 and PE32+).
CHECKSUM_OFFSET_IN_OPTIONAL = 64


class PeError(Exception):
    pass


class Section:
    def __init__(self, name, virtual_size, virtual_address, raw_size, raw_pointer, flags):
        self.name = name
        self.virtual_size = virtual_size
        self.virtual_address = virtual_address
        self.raw_size = raw_size
        self.raw_pointer = raw_pointer
        self.flags = flags


class Import:
    """One imported routine: the module that exports it and its name (None for an ordinal)."""

    def __init__(self, module, name, ordinal):
        self.module = module
        self.name = name
        self.ordinal = ordinal


class PeImage:
    def __init__(self, data):
        self.data = bytes(data)
        self._parse_headers()

    # -- raw reads ------------------------------------------------------------------------
    def _unpack(self, fmt, offset):
        size = struct.calcsize(fmt)
        if offset < 0 or offset + size > len(self.data):
            raise PeError(f"read of {size} bytes at file offset {offset:#x} is past the end")
        return struct.unpack_from(fmt, self.data, offset)

    def _cstring(self, offset, limit=512):
        if offset < 0 or offset >= len(self.data):
            raise PeError(f"string at file offset {offset:#x} is past the end")
        end = self.data.find(b"\0", offset, offset + limit)
        if end < 0:
            raise PeError(f"unterminated string at file offset {offset:#x}")
        return self.data[offset:end].decode("ascii", errors="replace")

    # -- headers --------------------------------------------------------------------------
    def _parse_headers(self):
        if self.data[:2] != b"MZ":
            raise PeError("no MZ signature")
        (self.pe_offset,) = self._unpack("<I", 0x3C)
        if self.data[self.pe_offset : self.pe_offset + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        coff = self.pe_offset + 4
        (
            self.machine,
            section_count,
            self.timestamp,
            self.symbol_table,
            self.symbol_count,
            optional_size,
            self.characteristics,
        ) = self._unpack("<HHIIIHH", coff)
        self.optional_offset = coff + 20
        (self.magic,) = self._unpack("<H", self.optional_offset)
        if self.magic != PE32PLUS_MAGIC:
            # The rest of the optional header has another layout; nothing more is read.
            self.sections = []
            return
        o = self.optional_offset
        (self.entry_point,) = self._unpack("<I", o + 16)
        (self.image_base,) = self._unpack("<Q", o + 24)
        self.section_alignment, self.file_alignment = self._unpack("<II", o + 32)
        (self.checksum,) = self._unpack("<I", o + CHECKSUM_OFFSET_IN_OPTIONAL)
        self.subsystem, self.dll_characteristics = self._unpack("<HH", o + 68)
        (directory_count,) = self._unpack("<I", o + 108)
        if 112 + 8 * directory_count > optional_size:
            raise PeError("data directories run past the optional header")
        self.directories = [self._unpack("<II", o + 112 + 8 * i) for i in range(directory_count)]
        self.checksum_offset = o + CHECKSUM_OFFSET_IN_OPTIONAL

        # Each 40-byte section header ends with the section's Characteristics.
        self.section_table = self.optional_offset + optional_size
        self.sections = []
        for i in range(section_count):
            raw_name, vsize, vaddr, rsize, rptr, _, _, _, _, flags = self._unpack(
                "<8sIIIIIIHHI", self.section_table + 40 * i
            )
            self.sections.append(
                Section(self._section_name(raw_name), vsize, vaddr, rsize, rptr, flags)
            )

    def _string_table(self):
        return self.symbol_table + 18 * self.symbol_count

    def _section_name(self, raw):
        name = raw.rstrip(b"\0").decode("ascii", errors="replace")
        # Names longer than eight characters are "/n": offset n in the COFF string table.
        if name.startswith("/") and name[1:].isdigit() and self.symbol_table:
            return self._cstring(self._string_table() + int(name[1:]))
        return name

    def directory(self, index):
        if index >= len(self.directories):
            return (0, 0)
        return self.directories[index]

    def rva_to_offset(self, rva):
        for s in self.sections:
            if s.virtual_address <= rva < s.virtual_address + max(s.virtual_size, s.raw_size):
                delta = rva - s.virtual_address
                if delta >= s.raw_size:
                    raise PeError(f"RVA {rva:#x} lies in the uninitialised part of {s.name}")
                return s.raw_pointer + delta
        raise PeError(f"RVA {rva:#x} lies in no section")

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def section_bytes(self, section):
        end = section.raw_pointer + min(section.raw_size, section.virtual_size or section.raw_size)
        if end > len(self.data):
            raise PeError(f"section {section.name} runs past the end of the file")
        return self.data[section.raw_pointer : end]

    # -- imports --------------------------------------------------------------------------
    def imports(self):
        rva, size = self.directory(DIR_IMPORT)
        result = []
        if rva == 0 or size == 0:
            return result
        offset = self.rva_to_offset(rva)
        for index in range(4096):
            lookup, _, _, name_rva, address_table = self._unpack("<IIIII", offset + 20 * index)
            if (lookup, name_rva, address_table) == (0, 0, 0):
                return result
            module = self._cstring(self.rva_to_offset(name_rva))
            thunk = self.rva_to_offset(lookup or address_table)
            for slot in range(65536):
                (entry,) = self._unpack("<Q", thunk + 8 * slot)
                if entry == 0:
                    break
                if entry & (1 << 63):
                    result.append(Import(module, None, entry & 0xFFFF))
                else:
                    hint_name = self.rva_to_offset(entry & 0x7FFFFFFF)
                    result.append(Import(module, self._cstring(hint_name + 2), None))
            else:
                raise PeError(f"import thunks of {module} are not terminated")
        raise PeError("import directory is not terminated")

    # -- base relocations -----------------------------------------------------------------
    def relocation_types(self):
        """Counts of base relocation entries by type."""
        rva, size = self.directory(DIR_BASERELOC)
        counts = {}
        if rva == 0 or size == 0:
            return counts
        offset = self.rva_to_offset(rva)
        end = offset + size
        while offset < end:
            _, block = self._unpack("<II", offset)
            if block < 8 or offset + block > end:
                raise PeError(f"base relocation block of size {block} at {offset:#x}")
            for entry_offset in range(offset + 8, offset + block, 2):
                (entry,) = self._unpack("<H", entry_offset)
                counts[entry >> 12] = counts.get(entry >> 12, 0) + 1
            offset += block
        return counts

    # -- symbols --------------------------------------------------------------------------
    def symbol_rva(self, wanted):
        """RVA of the external symbol named wanted, from the COFF symbol table; None if absent.

        In an image the linker writes each symbol's value as its offset within its section."""
        if self.symbol_table == 0:
            return None
        index = 0
        while index < self.symbol_count:
            base = self.symbol_table + 18 * index
            raw, value, section_number, _, storage, aux = self._unpack("<8sIhHBB", base)
            if raw[:4] == b"\0\0\0\0":
                (name_offset,) = struct.unpack_from("<I", raw, 4)
                name = self._cstring(self._string_table() + name_offset)
            else:
                name = raw.rstrip(b"\0").decode("ascii", errors="replace")
            if name == wanted and storage == 2 and 0 < section_number <= len(self.sections):
                return self.sections[section_number - 1].virtual_address + value
            index += 1 + aux
        return None


def compute_checksum(data, checksum_offset):
    """The PE header checksum: the one's-complement-style 16-bit sum of the file with the
    checksum field taken as zero, folded to 16 bits, plus the file length."""
    buf = bytearray(data)
    buf[checksum_offset : checksum_offset + 4] = b"\0\0\0\0"
    if len(buf) % 2:
        buf.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", buf):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def set_checksum(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    image = PeImage(data)
    if image.magic != PE32PLUS_MAGIC:
        raise PeError(f"{path} is not a PE32+ image")
    value = compute_checksum(data, image.checksum_offset)
    struct.pack_into("<I", data, image.checksum_offset, value)
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) != 3 or argv[1] != "set-checksum":
        print("usage: peimage.py set-checksum IMAGE", file=sys.stderr)
        return 2
    try:
        set_checksum(argv[2])
    except (OSError, PeError) as error:
        print(f"peimage.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
