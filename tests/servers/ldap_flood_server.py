#!/usr/bin/env python3
"""A hostile LDAP directory for the retrieval tests (standard library only).

Listens on 127.0.0.1 (port 0: a free one), prints "PORT <n>" on stdout once
it accepts connections, and answers with hand-made BER:

  BindRequest    BindResponse success
  SearchRequest  --entries entries, each with one attribute (--attribute)
                 holding --values values of --value-size bytes (0x30, then
                 "A"s, so that a client takes them for DER), then
                 SearchResultDone success
  UnbindRequest  closes the connection
  anything else  ignored

The entries are written as fast as the client takes them, or with a pause
of --interval seconds before each one. When a
connection ends, one line "DONE sent=<bytes> planned=<bytes>" tells how much
of the answer went out (sent counts what the kernel accepted).
"""

import argparse
import socket
import sys
import threading
import time

CHUNK = 64 * 1024
SEND_LIMIT_SECONDS = 60  # a client that stops reading ends the answer after this


def ber_length(n):
    if n < 0x80:
        return bytes([n])
    octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def header(tag, length):
    return bytes([tag]) + ber_length(length)


def tlv(tag, content):
    return header(tag, len(content)) + content


def integer(n):
    return tlv(0x02, n.to_bytes(n.bit_length() // 8 + 1, "big"))


def result(msgid, op):
    # LDAPResult: resultCode success, empty matchedDN and diagnosticMessage.
    body = tlv(0x0A, b"\x00") + tlv(0x04, b"") + tlv(0x04, b"")
    return tlv(0x30, integer(msgid) + tlv(op, body))


class Answer:
    """One SearchResultEntry, produced in pieces so that huge values are never
    held in memory at once."""

    def __init__(self, msgid, index, options):
        self.options = options
        size = options.value_size
        values = (len(header(0x04, size)) + size) * options.values
        attr_type = tlv(0x04, options.attribute.encode())
        attribute = len(attr_type) + len(header(0x31, values)) + values
        attributes = len(header(0x30, attribute)) + attribute
        name = tlv(0x04, ("cn=entry%d,o=Example" % index).encode())
        entry = len(name) + len(header(0x30, attributes)) + attributes
        message_id = integer(msgid)
        message = len(message_id) + len(header(0x64, entry)) + entry
        self.prefix = (header(0x30, message) + message_id + header(0x64, entry) + name
                       + header(0x30, attributes) + header(0x30, attribute) + attr_type
                       + header(0x31, values))
        self.total = len(self.prefix) + values

    def pieces(self):
        yield self.prefix
        size = self.options.value_size
        for _ in range(self.options.values):
            first = header(0x04, size) + (b"0" if size > 0 else b"")
            yield first
            left = size - 1 if size > 0 else 0
            filler = b"A" * CHUNK
            while left > 0:
                take = min(left, CHUNK)
                yield filler[:take]
                left -= take


def read_message(conn):
    """Returns (msgid, op tag) of the next LDAP message, or None at the end."""
    def exact(n):
        data = b""
        while len(data) < n:
            more = conn.recv(n - len(data))
            if not more:
                raise EOFError
            data += more
        return data

    try:
        if exact(1)[0] != 0x30:
            return None
        first = exact(1)[0]
        length = first
        if first & 0x80:
            length = int.from_bytes(exact(first & 0x7F), "big")
        body = exact(length)
    except (EOFError, OSError):
        return None
    # messageID INTEGER, then the protocol operation's tag.
    id_length = body[1]
    msgid = int.from_bytes(body[2:2 + id_length], "big")
    return msgid, body[2 + id_length]


def serve(conn, options):
    sent = 0
    planned = 0
    conn.settimeout(SEND_LIMIT_SECONDS)
    if options.interval > 0:
        # Each paused entry goes out whole at once, not held back for an ACK.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        while True:
            message = read_message(conn)
            if message is None:
                break
            msgid, op = message
            if op == 0x60:  # BindRequest
                conn.sendall(result(msgid, 0x61))
            elif op == 0x63:  # SearchRequest
                answers = [Answer(msgid, i, options) for i in range(options.entries)]
                done = result(msgid, 0x65)
                planned += sum(a.total for a in answers) + len(done)
                for answer in answers:
                    if options.interval > 0:
                        time.sleep(options.interval)
                    for piece in answer.pieces():
                        conn.sendall(piece)
                        sent += len(piece)
                conn.sendall(done)
                sent += len(done)
            elif op == 0x42:  # UnbindRequest
                break
    except OSError:
        pass
    finally:
        conn.close()
        sys.stdout.write("DONE sent=%d planned=%d\n" % (sent, planned))
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=1)
    parser.add_argument("--values", type=int, default=1)
    parser.add_argument("--value-size", type=int, default=1024)
    parser.add_argument("--attribute", default="cACertificate;binary")
    parser.add_argument("--interval", type=float, default=0.0)
    options = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, options), daemon=True).start()


if __name__ == "__main__":
    main()
