#!/usr/bin/python3
"""vicc with every acknowledgement sent at once: runs /usr/bin/vicc unchanged, with its sockets
set to TCP_NODELAY and TCP_QUICKACK re-armed around every receive.

The virtual reader's side writes a message's 2-byte length and its body as two segments; with
Nagle's algorithm on that side the body waits for the acknowledgement of the length, which a
receiver in delayed-acknowledgement mode holds back for up to 40 ms. Quick acknowledgements on
vicc's side release the body at once. Linux clears TCP_QUICKACK by itself, so it is set again
before and after each receive. Arguments go to vicc as they stand.
"""
import runpy
import socket
import sys

_recv = socket.socket.recv


def _quick(sock):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
    except OSError:
        pass  # not a TCP socket (or already closed): nothing to acknowledge


def _recv_quickly(self, *args, **kwargs):
    _quick(self)
    data = _recv(self, *args, **kwargs)
    _quick(self)
    return data


_connect = socket.socket.connect


def _connect_nodelay(self, *args, **kwargs):
    result = _connect(self, *args, **kwargs)
    if self.family in (socket.AF_INET, socket.AF_INET6):
        self.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        _quick(self)
    return result


socket.socket.recv = _recv_quickly
socket.socket.connect = _connect_nodelay
sys.argv = ["/usr/bin/vicc"] + sys.argv[1:]
runpy.run_path("/usr/bin/vicc", run_name="__main__")
