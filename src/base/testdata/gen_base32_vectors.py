#!/usr/bin/env python3
# Regenerates base32_vectors.json with Python's base64.b32encode as the reference: for every length 0 to 64 the
# bytes (i * 37 + n) % 256, in the RFC 4648 alphabet without padding and in z-base-32 (the same bits, the alphabet
# translated). Run: python3 gen_base32_vectors.py > base32_vectors.json
import base64
import json

RFC = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
ZB32 = "ybndrfg8ejkmcpqxot1uwisza345h769"
to_z = str.maketrans(RFC, ZB32)

rows = []
for n in range(65):
    data = bytes((i * 37 + n) % 256 for i in range(n))
    rfc = base64.b32encode(data).decode().rstrip("=")
    rows.append({"hex": data.hex(), "rfc4648": rfc, "zbase32": rfc.translate(to_z)})
print(json.dumps(rows, indent=1))
