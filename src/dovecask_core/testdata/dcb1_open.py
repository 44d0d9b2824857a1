#!/usr/bin/python3
# Independent reader and writer of the DCB1 encrypted file format, for interoperability tests.
#   dcb1_open.py open KEY_HEX BLOB_PATH OUT_PATH     decrypt a blob by the reading rule
#   dcb1_open.py seal KEY_HEX PLAIN_PATH BLOB_PATH   encrypt a plaintext
import os
import struct
import sys

from Cryptodome.Cipher import ChaCha20_Poly1305

HEADER = 32
SEGMENT = 65536
SEALED = SEGMENT + 16
FIXED = b"DCB1\x01\x10" + bytes(7)


def nonce(header, index, last):
    return header[13:32] + struct.pack(">I", index) + (b"\x01" if last else b"\x00")


def open_blob(key, blob):
    header = blob[:HEADER]
    if len(header) != HEADER or header[:13] != FIXED:
        raise ValueError("bad header")
    out = bytearray()
    pos, index = HEADER, 0
    while True:
        seg = blob[pos:pos + SEALED]
        last = len(seg) < SEALED or pos + len(seg) == len(blob)
        if len(seg) < 16:
            raise ValueError("truncated")
        c = ChaCha20_Poly1305.new(key=key, nonce=nonce(header, index, last))
        c.update(header)
        out += c.decrypt_and_verify(seg[:-16], seg[-16:])
        pos += len(seg)
        if last:
            return bytes(out)
        index += 1


def seal_blob(key, plain):
    header = FIXED + os.urandom(19)
    out = bytearray(header)
    pieces = [plain[i:i + SEGMENT] for i in range(0, len(plain), SEGMENT)] or [b""]
    for index, piece in enumerate(pieces):
        c = ChaCha20_Poly1305.new(key=key, nonce=nonce(header, index, index == len(pieces) - 1))
        c.update(header)
        ct, tag = c.encrypt_and_digest(piece)
        out += ct + tag
    return bytes(out)


def main():
    mode, key_hex, src, dst = sys.argv[1:5]
    key = bytes.fromhex(key_hex)
    with open(src, "rb") as f:
        data = f.read()
    result = open_blob(key, data) if mode == "open" else seal_blob(key, data)
    with open(dst, "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main()
