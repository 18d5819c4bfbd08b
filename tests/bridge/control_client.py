"""The reader's control socket as the bridge's client scripts speak to it: one command line
out, one answer line back; $BRISVEL_CONTROL names the socket."""
import os
import socket


def control(command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(os.environ["BRISVEL_CONTROL"])
        s.sendall(command.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            answer += chunk
        return answer.decode().strip()
