#!/usr/bin/python3
"""The two sides of tests/bridge/security.sh (Debian's python3 with pyscard):

    security.py verify KEYS         the reader's user: a PIN verification on the pad through
                                    pcscd (PCSCLITE_CSOCK_NAME), KEYS typed through the control
                                    socket (BRISVEL_CONTROL); prints the status word
    security.py fake-card PORT OUT  another local user: connects to the reader's remote-card
                                    port on 127.0.0.1 as a card would and answers every APDU
                                    with 90 00; writes "connected" and every message it hears,
                                    in hex, to OUT; gives up after 20 s
"""
import os
import socket
import sys
import threading
import time

from control_client import control

READER = "Kalvo Ralvio Keypad Reader"
FEATURE_VERIFY_PIN_DIRECT = 0x06
ATR = bytes.fromhex("3B 95 13 81 01 80 73 FF 01 00 0B")


def verify(keys):
    from smartcard.CardConnection import CardConnection
    from smartcard.scard import SCARD_CTL_CODE
    from smartcard.System import readers

    connection = None
    for _ in range(100):  # a remote card is present once its peer connected
        found = [r for r in readers() if str(r).startswith(READER)]
        if found:
            try:
                connection = found[0].createConnection()
                connection.connect(CardConnection.T1_protocol)
                break
            except Exception:  # noqa: BLE001 - no card yet
                connection = None
        time.sleep(0.1)
    if connection is None:
        print("no card in the reader")
        return 1
    raw = connection.control(SCARD_CTL_CODE(3400), [])
    codes = {raw[i]: int.from_bytes(bytes(raw[i + 2:i + 6]), "big")
             for i in range(0, len(raw) - 5, 6)}
    apdu = [0x00, 0x20, 0x00, 0x80, 0x08] + [0xFF] * 8
    structure = [10, 10, 0x82, 0x08, 0x00, 0x08, 0x04, 0x02, 0x01, 0x09, 0x04,
                 0x00, 0x00, 0x00, 0x00] + list(len(apdu).to_bytes(4, "little")) + apdu
    result = {}

    def run():
        try:
            result["reply"] = connection.control(codes[FEATURE_VERIFY_PIN_DIRECT], structure)
        except Exception as e:  # noqa: BLE001 - reported as the outcome
            result["error"] = str(e)

    worker = threading.Thread(target=run)
    worker.start()
    for _ in range(100):
        answer = control("keys " + keys)
        if answer.startswith("ok") or "no PIN entry" not in answer:
            break
        time.sleep(0.05)
    worker.join(30)
    print(result.get("error") or " ".join(f"{b:02X}" for b in result.get("reply", [])))
    return 0


def fake_card(port, out):
    deadline = time.monotonic() + 20
    with open(out, "a", buffering=1) as log:
        while time.monotonic() < deadline:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=1)
            except OSError:
                time.sleep(0.05)
                continue
            log.write("connected\n")
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                while True:
                    header = s.recv(2, socket.MSG_WAITALL)
                    if len(header) < 2:
                        break
                    message = s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL)
                    log.write(message.hex() + "\n")
                    reply = ATR if message == b"\x04" else b"\x90\x00" if len(message) > 1 else b""
                    if reply:
                        s.sendall(len(reply).to_bytes(2, "big") + reply)
            except OSError:
                pass
            s.close()
            log.write("closed\n")
            time.sleep(0.05)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "verify":
        sys.exit(verify(sys.argv[2]))
    sys.exit(fake_card(int(sys.argv[2]), sys.argv[3]))
