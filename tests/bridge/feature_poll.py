#!/usr/bin/python3
"""A PC/SC client that keeps asking for the reader's feature list, its PIN properties and its
TLV properties while the card is removed and inserted through the reader's control socket.

Run with Debian's python3 (pyscard), PCSCLITE_CSOCK_NAME pointing at the private pcscd and
BRISVEL_CONTROL at the reader's control socket:
    feature_poll.py [CARD-MOVES]
Every answer must succeed and be the same as the first; exits non-zero otherwise.
"""
import sys
import threading
import time

from control_client import control

from smartcard.scard import (SCARD_CTL_CODE, SCARD_PROTOCOL_UNDEFINED, SCARD_S_SUCCESS,
                             SCARD_SCOPE_USER, SCARD_SHARE_DIRECT, SCardConnect, SCardControl,
                             SCardDisconnect, SCardEstablishContext, SCardGetErrorMessage,
                             SCardListReaders, SCardReleaseContext, SCARD_LEAVE_CARD)

READER = "Kalvo Ralvio Keypad Reader"
CM_IOCTL_GET_FEATURE_REQUEST = SCARD_CTL_CODE(3400)
FEATURE_IFD_PIN_PROPERTIES = 0x0A
FEATURE_GET_TLV_PROPERTIES = 0x12
MOVE_INTERVAL_S = 0.07


def codes(features):
    return {features[i]: int.from_bytes(bytes(features[i + 2:i + 6]), "big")
            for i in range(0, len(features) - 5, 6)}


def main():
    moves_wanted = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    hresult, context = SCardEstablishContext(SCARD_SCOPE_USER)
    assert hresult == SCARD_S_SUCCESS, SCardGetErrorMessage(hresult)
    hresult, names = SCardListReaders(context, [])
    names = [n for n in names if n.startswith(READER)] if hresult == SCARD_S_SUCCESS else []
    if len(names) != 1:
        print(f"FAIL the reader is listed ({names})")
        return 1
    # A direct connection: it needs no card and survives the card's coming and going.
    hresult, handle, _ = SCardConnect(context, names[0], SCARD_SHARE_DIRECT,
                                      SCARD_PROTOCOL_UNDEFINED)
    if hresult != SCARD_S_SUCCESS:
        print(f"FAIL direct connection: {SCardGetErrorMessage(hresult)}")
        return 1

    hresult, features = SCardControl(handle, CM_IOCTL_GET_FEATURE_REQUEST, [])
    table = codes(features) if hresult == SCARD_S_SUCCESS else {}
    if FEATURE_IFD_PIN_PROPERTIES not in table or FEATURE_GET_TLV_PROPERTIES not in table:
        print(f"FAIL the feature list names the PIN and TLV properties: "
              f"{SCardGetErrorMessage(hresult)} {bytes(features).hex()}")
        return 1
    requests = [(CM_IOCTL_GET_FEATURE_REQUEST, "feature list"),
                (table[FEATURE_IFD_PIN_PROPERTIES], "PIN properties"),
                (table[FEATURE_GET_TLV_PROPERTIES], "TLV properties")]
    expected = {}
    for code, _ in requests:
        hresult, expected[code] = SCardControl(handle, code, [])

    moves = 0
    stop = threading.Event()
    move_errors = []

    def mover():
        nonlocal moves
        while not stop.is_set() and moves < moves_wanted:
            for command in ("remove", "insert"):
                answer = control(command)
                if answer != "ok":
                    move_errors.append(f"{command}: {answer}")
                time.sleep(MOVE_INTERVAL_S)
            moves += 1
        stop.set()

    thread = threading.Thread(target=mover)
    thread.start()
    sent = 0
    failures = {}
    while not stop.is_set():
        for code, name in requests:
            hresult, answer = SCardControl(handle, code, [])
            sent += 1
            if hresult != SCARD_S_SUCCESS or answer != expected[code]:
                key = f"{name}: {SCardGetErrorMessage(hresult)} {bytes(answer).hex()}"
                failures[key] = failures.get(key, 0) + 1
    thread.join()
    SCardDisconnect(handle, SCARD_LEAVE_CARD)
    SCardReleaseContext(context)

    print(f"{sent} requests during {moves} removals and insertions, "
          f"{sum(failures.values())} failed")
    for what, count in failures.items():
        print(f"FAIL {count} x {what}")
    for error in move_errors:
        print(f"FAIL control socket: {error}")
    return 1 if failures or move_errors or sent < 100 else 0


if __name__ == "__main__":
    sys.exit(main())
