"""DES-ECB hexadecimal form of the FTP account fields.

The client decrypts each "enc" member of an account with the configuration's
key text: UTF-8 bytes of the key, zero-padded or cut to 8 bytes, DES in ECB
mode, trailing zero bytes of the plain text removed.  We produce the matching
cipher text: the plain text's UTF-8 bytes, zero-padded to a whole number of
8-byte blocks, as upper-case hexadecimal.
"""

from Cryptodome.Cipher import DES


def des_key(key_text):
    raw = key_text.encode("utf-8")[:8]
    return raw + b"\0" * (8 - len(raw))


def hex_des_encrypt(plain_text, key_text):
    data = plain_text.encode("utf-8")
    if len(data) % 8:
        data += b"\0" * (8 - len(data) % 8)
    if not data:
        return ""
    return DES.new(des_key(key_text), DES.MODE_ECB).encrypt(data).hex().upper()


def hex_des_decrypt(cipher_hex, key_text):
    """The client's reading, for our own checks: odd digit and partial block dropped."""
    data = bytes.fromhex(cipher_hex[: len(cipher_hex) // 2 * 2])
    data = data[: len(data) // 8 * 8]
    if not data:
        return ""
    plain = DES.new(des_key(key_text), DES.MODE_ECB).decrypt(data)
    return plain.rstrip(b"\0").decode("utf-8")
