#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: real request sequences, encoded as the
targets' FuzzedDataProvider reads them (integers from the end, byte strings from the front).
Usage: fuzz/seeds.py [corpus dir, default fuzz/corpus]"""
import os
import struct
import sys


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the target consumes it

    def integral(self, value, size):
        # The first byte consumed (the last of the file) is the most significant.
        self.back += value.to_bytes(size, "big")

    def u8(self, v): self.integral(v, 1)
    def u16(self, v): self.integral(v, 2)
    def u32(self, v): self.integral(v, 4)
    def boolean(self, v): self.u8(1 if v else 0)
    def raw(self, data): self.front += bytes(data)

    def encode(self):
        return bytes(self.front) + bytes(reversed(self.back))


def ulong(v):
    return list(struct.pack("<I", v))


def transmit(apdu):
    return ulong(2) + ulong(8) + apdu


def pin_verify():
    apdu = [0x00, 0x20, 0x00, 0x80, 0x08] + [0xFF] * 8
    return [0, 0, 0x82, 0x08, 0, 8, 4, 0x02, 0x01, 0x09, 0x04, 0, 0, 0, 0] + ulong(len(apdu)) + apdu


# Indexes into the application target's known codes: the driver's control-code table
# (src/control_codes.h) in its order, then IOCTL_SMARTCARD_GET_LAST_ERROR.
POWER, GET_ATTRIBUTE, SET_ATTRIBUTE, TRANSMIT, IS_PRESENT, IS_ABSENT, SET_PROTOCOL, GET_STATE, \
    VENDOR_GET_VERSION, VENDOR_READ, VENDOR_WRITE, VENDOR_SIGNAL, GET_FEATURE_REQUEST, \
    PIN_START, PIN_FINISH, GET_KEY, PIN_DIRECT, PIN_ABORT, PIN_PROPERTIES, GET_LAST_ERROR = range(20)
TYPE_KEYS, WAIT = 0xF2, 0xF3

APP_SESSIONS = {
    "card_session": [(GET_STATE, 4, []), (POWER, 64, ulong(1)), (SET_PROTOCOL, 4, ulong(3)),
                     (TRANSMIT, 288, transmit([0x00, 0xA4, 0x04, 0x0C, 0x06, 0xA0, 0, 0, 0, 0x99, 1])),
                     (TRANSMIT, 288, transmit([0x00, 0xB0, 0x00, 0x00, 0x10])),
                     (GET_ATTRIBUTE, 64, ulong(0x00090303))],
    "vendor": [(VENDOR_GET_VERSION, 64, []), (VENDOR_WRITE, 16, [1, 2, 3]), (VENDOR_READ, 16, []),
               (VENDOR_SIGNAL, 0, []), (GET_FEATURE_REQUEST, 64, []), (PIN_PROPERTIES, 8, [])],
    "pin_entry": [(POWER, 64, ulong(1)), (SET_PROTOCOL, 4, ulong(3)), ("keys", "1234#"),
                  (PIN_START, 16, pin_verify()), (GET_KEY, 1, []), (GET_KEY, 1, []),
                  ("wait", 400), (GET_KEY, 1, []), (PIN_FINISH, 3, [])],
    "pin_direct": [(POWER, 64, ulong(1)), (SET_PROTOCOL, 4, ulong(3)), ("keys", "1234#"),
                   (PIN_DIRECT, 2, pin_verify()), (PIN_ABORT, 3, [])],
    "tracking": [(IS_ABSENT, 0, []), (GET_STATE, 4, []), (POWER, 64, ulong(0)), (GET_LAST_ERROR, 4, [])],
}


def app_seed(steps):
    i = Input()
    for step in steps:
        if step[0] == "keys":
            i.u8(TYPE_KEYS)
            # ConsumeRandomLengthString reads from the front; a backslash escapes.
            i.raw(step[1].encode())
            i.raw(b"\\x")
            i.integral(100, 8)
        elif step[0] == "wait":
            i.u8(WAIT)
            i.integral(step[1], 8)
        else:
            code, out, data = step
            i.u8(code)
            i.u16(out)
            i.boolean(True)
            i.u8(len(data))
            i.raw(data)
    return i.encode()


def reader_seed(plans, wire=False):
    """The pace (packets at the wire's pace or all at once), then one plan byte per request
    (0: the reader answers as it should)."""
    i = Input()
    i.u8(1 if wire else 0)
    for plan in plans:
        i.u8(plan)
    return i.encode()


def usb_seed(config_tail):
    i = Input()
    i.boolean(False)  # device: the reader's own, edited
    i.integral(0, 8)  # no edits
    i.boolean(False)  # configuration: the reader's own, edited
    i.integral(0, 8)
    i.raw(config_tail)
    return i.encode()


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    seeds = {"app": {name: app_seed(steps) for name, steps in APP_SESSIONS.items()},
             "reader": {"well_behaved": reader_seed([0] * 23),
                        "well_behaved_on_the_wire": reader_seed([0] * 23, wire=True),
                        "card_removed_in_transmit": reader_seed([0] * 5 + [0x08, 0x10] + [0] * 16),
                        "unasked_packets": reader_seed([0] * 3 + [0x04, 1, 8] + [0] * 10)},
             "usb": {"reader": usb_seed(b""),
                     "trailing_interface": usb_seed(bytes([9, 4, 1, 0, 1, 0xFF, 0, 0, 0,
                                                           7, 5, 0x82, 3, 8, 0, 10]))}}
    for target, files in seeds.items():
        os.makedirs(os.path.join(root, target), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(root, target, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
