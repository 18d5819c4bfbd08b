#!/usr/bin/python3
"""Real PC/SC clients against the private pcscd with the Brisvel reader.

Run with Debian's python3 (pyscard), PCSCLITE_CSOCK_NAME pointing at the private pcscd and
BRISVEL_CONTROL at the reader's control socket:
    clients.py sim      the simulated ISO card (PIN 1234)
    clients.py vicc     the remote card of vicc's ISO 7816 emulation
    clients.py removal  the slow card of slow-card.txt, removed while a transmit waits on it
Exits non-zero at the first check that does not hold.
"""
import sys
import threading
import time

from control_client import control

from smartcard.CardConnection import CardConnection
from smartcard.Exceptions import CardConnectionException
from smartcard.System import readers
from smartcard.scard import (SCARD_CTL_CODE, SCARD_E_NO_SMARTCARD, SCARD_PCI_T1,
                             SCardGetErrorMessage, SCardTransmit)

READER = "Kalvo Ralvio Keypad Reader"
CM_IOCTL_GET_FEATURE_REQUEST = SCARD_CTL_CODE(3400)
FEATURE_VERIFY_PIN_DIRECT = 0x06
FEATURE_IFD_PIN_PROPERTIES = 0x0A
SELECT_EF_2F00 = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00]
READ_BINARY_16 = [0x00, 0xB0, 0x00, 0x00, 0x10]
OK = [0x90, 0x00]

failures = []


def check(what, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + what + (f" ({detail})" if detail else ""))
    if not condition:
        failures.append(what)


def hexs(data):
    return " ".join(f"{b:02X}" for b in data)


def connect(quiet=False):
    found = [r for r in readers() if str(r).startswith(READER)]
    if not quiet or not found:
        check("the reader is listed", len(found) == 1, str(readers()))
    if not found:
        sys.exit(1)
    connection = found[0].createConnection()
    connection.connect(CardConnection.T1_protocol)
    return connection


def features(connection):
    raw = connection.control(CM_IOCTL_GET_FEATURE_REQUEST, [])
    table = {}
    for i in range(0, len(raw) - 5, 6):
        table[raw[i]] = int.from_bytes(bytes(raw[i + 2:i + 6]), "big")
    return raw, table


def pin_verify_structure(timeout_s=10):
    apdu = [0x00, 0x20, 0x00, 0x80, 0x08] + [0xFF] * 8
    s = [timeout_s, timeout_s, 0x82, 0x08, 0x00, 0x08, 0x04, 0x02, 0x01, 0x09, 0x04,
         0x00, 0x00, 0x00, 0x00]
    return s + list(len(apdu).to_bytes(4, "little")) + apdu


def verify_on_pad(connection, code, keys):
    """Starts a direct verification and feeds `keys` (a control socket command) once the
    pad takes keys; returns the status word the verification answered."""
    result = {}

    def run():
        try:
            result["reply"] = connection.control(code, pin_verify_structure())
        except Exception as e:  # noqa: BLE001 - reported as the outcome
            result["error"] = str(e)

    worker = threading.Thread(target=run)
    worker.start()
    answer = ""
    for _ in range(100):
        answer = control(keys)
        if answer.startswith("ok") or "no PIN entry" not in answer:
            break
        time.sleep(0.05)
    worker.join(30)
    if not answer.startswith("ok"):
        return f"keys refused: {answer}"
    if worker.is_alive():
        return "the verification did not end"
    return result.get("error") or hexs(result["reply"])


def simulated():
    connection = connect()
    data, sw1, sw2 = connection.transmit(SELECT_EF_2F00)
    check("T=1 SELECT of EF 2F00", [sw1, sw2] == OK, hexs(data + [sw1, sw2]))
    data, sw1, sw2 = connection.transmit(READ_BINARY_16)
    check("READ BINARY returns the EF's 16 bytes", [sw1, sw2] == OK and len(data) == 16,
          hexs(data + [sw1, sw2]))

    raw, table = features(connection)
    check("the feature list holds the direct verification and the PIN properties",
          FEATURE_VERIFY_PIN_DIRECT in table and FEATURE_IFD_PIN_PROPERTIES in table, hexs(raw))
    check("every feature code is in pcsc-lite's numbering",
          all(c & 0xFFFF0000 == 0x42000000 for c in table.values()), hexs(raw))
    props = connection.control(table[FEATURE_IFD_PIN_PROPERTIES], [])
    check("PIN properties: wLcdLayout, bEntryValidationCondition, bTimeOut2", len(props) == 4,
          hexs(props))

    code = table[FEATURE_VERIFY_PIN_DIRECT]
    check("keys before any entry are refused", control("keys 1").startswith("error"))
    outcome = verify_on_pad(connection, code, "keys 9999#")
    check("a wrong PIN answers the card's retry status", outcome == "63 C2", outcome)
    outcome = verify_on_pad(connection, code, "keys 1234#")
    check("the right PIN answers 90 00", outcome == "90 00", outcome)
    outcome = verify_on_pad(connection, code, "keys 12X")
    check("a cancelled entry answers 64 01", outcome == "64 01", outcome)
    outcome = verify_on_pad(connection, code, "timeout")
    check("a timed-out entry answers 64 00", outcome == "64 00", outcome)

    check("remove", control("remove") == "ok")
    # pcscd polls the slot every 400 ms; a card removed and inserted again between two polls
    # can leave pcscd's own record of the slot behind (a removal its status query
    # took instead of its event thread).
    time.sleep(1.0)
    try:
        connection.transmit(SELECT_EF_2F00)
        check("a transmit after removal fails", False)
    except CardConnectionException as e:
        check("a transmit after removal fails", True, str(e).splitlines()[0])
    try:
        connection.disconnect()
    except CardConnectionException:
        pass  # the card it held is gone
    check("insert", control("insert") == "ok")
    time.sleep(1.0)  # pcscd polls the slot
    connection = connect()
    data, sw1, sw2 = connection.transmit(SELECT_EF_2F00)
    check("the card works again after insertion", [sw1, sw2] == OK, hexs(data + [sw1, sw2]))
    connection.disconnect()


SELECT_MF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00]
SLOW_READ = [0x00, 0xB0, 0x00, 0x00, 0x04]  # slow-card.txt answers it after 20 s
REMOVAL_ENDS_WITHIN_S = 5.0


def removed_during_transmit():
    connection = connect()
    data, sw1, sw2 = connection.transmit(SELECT_MF)
    check("the slow card answers at once outside its slow command", [sw1, sw2] == OK,
          hexs(data + [sw1, sw2]))
    # SCardTransmit itself, for the PC/SC error code that pyscard's exception leaves out.
    hcard = getattr(connection, "component", connection).hcard
    result = {}

    def run():
        result["hresult"], result["response"] = SCardTransmit(hcard, SCARD_PCI_T1, SLOW_READ)

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(1.0)  # the transmit is through pcscd and waits on the card
    check("the slow transmit is still waiting", worker.is_alive())
    removed_at = time.monotonic()
    check("remove", control("remove") == "ok")
    worker.join(REMOVAL_ENDS_WITHIN_S)
    ended_after = time.monotonic() - removed_at
    check("the removal ends the transmit", not worker.is_alive(), f"{ended_after:.1f} s")
    if worker.is_alive():
        worker.join(30)  # the card's own answer ends it; the check above already failed
    hresult = result.get("hresult")
    check("the transmit fails with SCARD_E_NO_SMARTCARD and no response",
          hresult == SCARD_E_NO_SMARTCARD and not result.get("response"),
          f"{SCardGetErrorMessage(hresult) if hresult is not None else None} "
          f"{hexs(result.get('response') or [])}")
    try:
        connection.disconnect()
    except CardConnectionException:
        pass  # the card it held is gone
    time.sleep(1.0)  # pcscd polls the slot
    check("insert", control("insert") == "ok")
    time.sleep(1.0)
    connection = connect(quiet=True)
    data, sw1, sw2 = connection.transmit(SELECT_MF)
    check("the card answers again after insertion", [sw1, sw2] == OK, hexs(data + [sw1, sw2]))
    connection.disconnect()


def remote():
    connection = None
    for _ in range(50):  # vicc connects once the reader listens
        try:
            connection = connect(quiet=True)
            break
        except Exception:  # noqa: BLE001 - no card yet
            time.sleep(0.2)
    check("vicc's card is connected with T=1", connection is not None)
    if connection is None:
        return
    atr = connection.getATR()
    check("vicc's ATR", hexs(atr) == "3B 95 13 81 01 80 73 FF 01 00 0B", hexs(atr))
    data, sw1, sw2 = connection.transmit([0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00])
    check("SELECT MF on vicc", [sw1, sw2] == OK, hexs(data + [sw1, sw2]))
    data, sw1, sw2 = connection.transmit([0x00, 0x20, 0x00, 0x00, 0x04] + list(b"9999"))
    check("a wrong PIN on vicc answers 63 00", [sw1, sw2] == [0x63, 0x00], hexs([sw1, sw2]))
    data, sw1, sw2 = connection.transmit([0x00, 0x20, 0x00, 0x00, 0x04] + list(b"1234"))
    check("the right PIN on vicc answers 90 00", [sw1, sw2] == OK, hexs([sw1, sw2]))
    start = time.monotonic()
    for _ in range(50):
        connection.transmit([0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00])
    per_apdu_ms = (time.monotonic() - start) * 1000 / 50
    check("no delayed-acknowledgement stall per APDU", per_apdu_ms < 40, f"{per_apdu_ms:.1f} ms")
    connection.disconnect()


if __name__ == "__main__":
    {"sim": simulated, "vicc": remote, "removal": removed_during_transmit}[sys.argv[1]]()
    sys.exit(1 if failures else 0)
