// Decryption of the FTP account fields the service sends DES-encrypted.
//
//   bool Ok; QString Error;
//   QString Plain = HexDesDecrypt(CipherHex, Key, &Ok, &Error);
//
// The cipher text is hexadecimal (either letter case, a final odd character is
// ignored), decrypted with single DES in ECB mode, whole 8-byte blocks only;
// trailing zero bytes are removed and the rest is read as UTF-8. The key is the
// UTF-8 bytes of Key, zero-padded or cut to 8 bytes; parity bits are ignored and
// weak keys are used as they are (the service picks the key, not us).
// A character that is not hexadecimal makes the result empty, *Ok false and
// *ErrorText "错误: 这不是一个16进制字符".
//
// The plain text is a secret (account names, passwords): never log or show it.
#pragma once

#include <QByteArray>
#include <QString>

QString HexDesDecrypt(const QString &CipherHex, const QString &Key, bool *Ok = nullptr,
                      QString *ErrorText = nullptr);

// The cipher underneath: single DES (FIPS 46-3), ECB, decryption of the whole
// 8-byte blocks of Cipher (a final incomplete block is dropped), with the first
// 8 bytes of Key, zero-padded. Nothing is stripped from the result.
QByteArray DesEcbDecrypt(const QByteArray &Key, const QByteArray &Cipher);
