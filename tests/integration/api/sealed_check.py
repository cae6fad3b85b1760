#!/usr/bin/env python3
"""The control server's side of the sealed route, written from the format alone on
python3-cryptography: opens a request that the client sealed and seals a reply to it.

stdin:  {"server_private": hex, "label": text, "requests": [{"sealed": hex, "reply": text}, ...]}
stdout: {"server_public": hex, "results": [{"plaintext": text, "sealed_reply": hex}, ...]}
A request that does not open gives {"error": text}.
"""
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HEADER = 1 + 32 + 12


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def handle(server, server_public, label, sealed, reply):
    if len(sealed) < HEADER + 16 or sealed[0] != 1:
        return {"error": "malformed request"}
    header = sealed[:HEADER]
    ephemeral = sealed[1:33]
    nonce = sealed[33:45]
    shared = server.exchange(X25519PublicKey.from_public_bytes(ephemeral))
    keys = HKDF(algorithm=hashes.SHA256(), length=64, salt=ephemeral + server_public,
                info=label).derive(shared)
    try:
        plaintext = ChaCha20Poly1305(keys[:32]).decrypt(nonce, sealed[HEADER:], header)
    except InvalidTag:
        return {"error": "request does not authenticate"}
    reply_nonce = os.urandom(12)
    sealed_reply = reply_nonce + ChaCha20Poly1305(keys[32:]).encrypt(
        reply_nonce, reply.encode("utf-8"), header)
    return {"plaintext": plaintext.decode("utf-8"), "sealed_reply": sealed_reply.hex()}


def main():
    job = json.load(sys.stdin)
    server = X25519PrivateKey.from_private_bytes(bytes.fromhex(job["server_private"]))
    server_public = raw_public(server)
    label = job["label"].encode("ascii")
    results = [handle(server, server_public, label, bytes.fromhex(r["sealed"]), r["reply"])
               for r in job["requests"]]
    json.dump({"server_public": server_public.hex(), "results": results}, sys.stdout)


if __name__ == "__main__":
    main()
