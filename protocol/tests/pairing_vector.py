#!/usr/bin/env python3
"""The paired protocol written a second time, from its description alone, with
Python's `cryptography`: it prints the test vector that tests/vectors/
pairing_vector.h pins, so the C++ codec (OpenSSL natively, BCrypt under Wine)
is checked against an implementation that shares no code with it.

    python3 protocol/tests/pairing_vector.py > protocol/tests/pairing_vector.h
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
CHECK = ALPHABET + "*~$=U"


def hkdf(salt, ikm, info, n):
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def field(text, width):
    raw = text.encode()
    assert len(raw) < width
    return raw + bytes(width - len(raw))


def seq(start, n):
    return bytes((start + i) & 0xFF for i in range(n))


def header(kind, ident):
    return b"SHVP" + bytes([1, kind]) + ident


data = "7K3M9QXR2VBN4TD8WFHJ6PYZ0C"
rest = 0
for c in data:
    rest = (rest * 32 + CHECK.index(c)) % 37
code = data + CHECK[rest]

salt = b"shelvar pairing v1"
pair_id = hkdf(salt, code.encode(), b"pair id", 16)
seal_key = hkdf(salt, code.encode(), b"pair key", 32)

# Pair request: the PC's name and its random value, sealed under the seal key.
req_nonce = seq(0x00, 12)
agent_random = seq(0x20, 32)
head = header(1, pair_id) + req_nonce
pair_request = head + AESGCM(seal_key).encrypt(req_nonce, field("KITCHEN-PC", 64) + agent_random, head)

# Pair reply, bound to the request's nonce.
rep_nonce = seq(0x10, 12)
box_id, pc_id, box_random = seq(0x40, 16), seq(0x50, 16), seq(0x60, 32)
head = header(2, pair_id) + rep_nonce
body = bytes([0]) + box_id + pc_id + box_random + field("Family box", 129)
pair_reply = head + AESGCM(seal_key).encrypt(rep_nonce, body, head + req_nonce)

pc_key = hkdf(agent_random + box_random, code.encode(), b"pc key", 32)
request_key = hkdf(b"", pc_key, b"request", 32)
reply_key = hkdf(b"", pc_key, b"reply", 32)

# A removal of slot 2 that carries the ticket of the box's last reply.
nonce = seq(0x80, 16)
ticket = seq(0x90, 16)
signed = header(3, pc_id) + nonce + bytes([1, 2]) + ticket
request = signed + hmac.new(request_key, signed, hashlib.sha256).digest()

# The reply to it: a record with one share, and the next ticket.
record = (field("192.168.1.1", 16) + field("Family box", 129) + field("pc-kitchen", 33) + field("s3cret", 33))
record += field("photos", 33) + bytes(33 * 25) + b"0" * 26 + b"\0"
assert len(record) == 1096
gcm_nonce = seq(0xA0, 12)
next_ticket = seq(0xB0, 16)
head = header(4, box_id) + gcm_nonce
reply = head + AESGCM(reply_key).encrypt(gcm_nonce, bytes([0]) + next_ticket + record, head + pc_id + nonce)

# The user forgets the box on the PC: an unpair request (kind 2) that carries
# the ticket of that reply.
unpair_nonce = seq(0xC0, 16)
signed = header(3, pc_id) + unpair_nonce + bytes([2, 0]) + next_ticket
unpair = signed + hmac.new(request_key, signed, hashlib.sha256).digest()

assert (len(pair_request), len(pair_reply), len(request), len(reply), len(unpair)) == (146, 244, 88, 1163, 88)


def c(name, value):
    if isinstance(value, str):
        return f'constexpr char {name}[] = "{value}";'
    return f'constexpr char {name}[] = "{value.hex()}";'


print("// Written by protocol/tests/pairing_vector.py from an implementation of its own;")
print("// do not edit. Hex strings, lower case.")
print("#pragma once\n\nnamespace vector {\n")
for name, value in [("kCode", code), ("kPairId", pair_id), ("kSealKey", seal_key), ("kPairRequest", pair_request),
                    ("kPairReply", pair_reply), ("kPcKey", pc_key), ("kRequestKey", request_key),
                    ("kReplyKey", reply_key), ("kRemovalRequest", request), ("kReply", reply),
                    ("kReplySha256", hashlib.sha256(reply).digest()), ("kUnpairRequest", unpair)]:
    print(c(name, value))
print("\n}  // namespace vector")
