#!/usr/bin/env python3
# Regenerates doc_ticket_vectors.json: document tickets built byte by byte from the documented layout and
# encoded with Python's base64.b32encode (padding stripped, lower case), so the C++ encoder and decoder are
# checked against an independent one. Keys come from the cryptography package.
# Run: python3 gen_doc_ticket_vectors.py > doc_ticket_vectors.json
import base64
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def public(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes_raw()


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text(b):
    return "doc" + base64.b32encode(b).decode().rstrip("=").lower()


namespace_secret = bytes(range(1, 33))
endpoint_seed = bytes([7] * 32)
relay = b"https://relay.example.net/"
addrs = (varint(2) + varint(0) + varint(len(relay)) + relay  # relay first in set order
         + varint(1) + varint(0) + bytes([192, 168, 1, 20]) + varint(11204))
endpoint = public(endpoint_seed) + addrs

rows = []
write = varint(0) + varint(0) + varint(32) + namespace_secret + varint(1) + endpoint
rows.append({"name": "write", "secret": namespace_secret.hex(), "endpoint_seed": endpoint_seed.hex(),
             "bytes": write.hex(), "text": text(write)})
read = varint(0) + varint(1) + public(namespace_secret) + varint(1) + endpoint
rows.append({"name": "read", "namespace_id": public(namespace_secret).hex(), "endpoint_seed": endpoint_seed.hex(),
             "bytes": read.hex(), "text": text(read)})
# Python's decoder reads the texts back (padding restored).
for r in rows:
    b32 = r["text"][3:].upper()
    assert base64.b32decode(b32 + "=" * (-len(b32) % 8)).hex() == r["bytes"]
print(json.dumps(rows, indent=1))
