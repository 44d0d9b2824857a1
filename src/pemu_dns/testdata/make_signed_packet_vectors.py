#!/usr/bin/env python3
"""Writes signed_packet_vectors.txt: signed packets for fixed keys, timestamps and texts, made with the standard
library and python3-cryptography (Ed25519) independently of the C++ code. Run once; the output is committed."""
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
import struct

ZBASE32 = "ybndrfg8ejkmcpqxot1uwisza345h769"


def z32(data: bytes) -> str:
    bits = "".join(f"{b:08b}" for b in data)
    bits += "0" * (-len(bits) % 5)
    return "".join(ZBASE32[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))


def dns_message(owner: str, texts, ttl: int) -> bytes:
    # Header: id 0, flags 0x8000, no questions, len(texts) answers. The first record's owner name is written
    # out at offset 12; every later one is a pointer to it.
    out = struct.pack(">HHHHHH", 0, 0x8000, 0, len(texts), 0, 0)
    for i, t in enumerate(texts):
        if i == 0:
            name = b"".join(bytes([len(l)]) + l.encode() for l in owner.split(".")) + b"\x00"
        else:
            name = struct.pack(">H", 0xC000 | 12)
        data = bytes([len(t)]) + t
        out += name + struct.pack(">HHIH", 16, 1, ttl, len(data)) + data
    return out


def signable(ts: int, msg: bytes) -> bytes:
    return b"3:seqi" + str(ts).encode() + b"e1:v" + str(len(msg)).encode() + b":" + msg


CASES = [
    (bytes(range(1, 33)), 4102444800123456, 30,
     [b"relay=https://relay.example/", b"addr=1.2.3.4:5", b"addr=[::1]:7", b"user-data=hello"]),
    (bytes([7] * 32), 4102444800123457, 7200, [b"addr=192.0.2.1:4433"]),
    (bytes([9] * 32), 4102444800123458, 0, []),
]

with open("signed_packet_vectors.txt", "w") as f:
    f.write("# secret timestamp ttl texts(hex,comma) signable(hex) packet(hex)\n")
    for secret, ts, ttl, texts in CASES:
        key = Ed25519PrivateKey.from_private_bytes(secret)
        pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        msg = dns_message("_pemu." + z32(pub), texts, ttl)
        sb = signable(ts, msg)
        sig = key.sign(sb)
        packet = pub + sig + struct.pack(">Q", ts) + msg
        f.write(" ".join([secret.hex(), str(ts), str(ttl), ",".join(t.hex() for t in texts) or "-", sb.hex(),
                          packet.hex()]) + "\n")
