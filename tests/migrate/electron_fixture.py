#!/usr/bin/env python3
"""Makes files in the former desktop build's formats, independently of the program's own code.

  electron_fixture.py safe v10|v11 PASSWORD PLAINTEXT   -> prints a safe-storage value
  electron_fixture.py settings IV_HEX PLAINTEXT OUT     -> writes an encrypted settings file
  electron_fixture.py salt IV_HEX                       -> prints the settings salt as hex
Pass "-" as PLAINTEXT to read it from standard input.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

SETTINGS_PASSWORD = b"mosbrake-dunes-piv-olt-q7-6391"
SAFE_STORAGE_SALT = b"saltysalt"
SAFE_STORAGE_IV = b" " * 16


def cbc_encrypt(key, iv, plain):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(padded) + enc.finalize()


def text_arg(arg):
    return sys.stdin.buffer.read() if arg == "-" else arg.encode("utf-8", "surrogateescape")


def salt(iv):
    # Python's decoder replaces each maximal invalid subpart with U+FFFD, as WHATWG does.
    return iv.decode("utf-8", errors="replace").encode("utf-8")


def main(argv):
    if argv[1] == "safe":
        version, password, plain = argv[2].encode(), argv[3].encode(), text_arg(argv[4])
        key = PBKDF2HMAC(hashes.SHA1(), 16, SAFE_STORAGE_SALT, 1).derive(password)
        data = base64.b64encode(version + cbc_encrypt(key, SAFE_STORAGE_IV, plain)).decode()
        print(json.dumps({"enc": True, "data": data}), end="")
    elif argv[1] == "settings":
        iv, plain, out = bytes.fromhex(argv[2]), text_arg(argv[3]), argv[4]
        key = PBKDF2HMAC(hashes.SHA512(), 32, salt(iv), 10000).derive(SETTINGS_PASSWORD)
        with open(out, "wb") as f:
            f.write(iv + b":" + cbc_encrypt(key, iv, plain))
    elif argv[1] == "salt":
        print(salt(bytes.fromhex(argv[2])).hex(), end="")
    else:
        sys.exit("unknown command " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
