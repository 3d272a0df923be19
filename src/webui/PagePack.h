#pragma once
// The packed page files (".g8", ".dat") of the ui folder: a 9-byte header (the
// length n, 0 to 8, of the unpacked file's extension without its full stop,
// then the extension's n characters padded to 8 bytes) and the file's bytes,
// each combined by exclusive or with one key byte. The build packs the pages
// with the zantpack tool; the "local" scheme unpacks them.
#include <QByteArray>
#include <QString>

// The key the packing tool and the scheme share.
inline constexpr unsigned char PagePackKey = 0xA7;
inline constexpr int PagePackHeaderSize = 9;

// Packs Content, recording Extension ("html", no full stop, at most 8
// characters of Latin-1; longer ones are cut).
QByteArray PackPage(const QByteArray &Content, const QString &Extension);
// Unpacks a packed file: false when it is shorter than its header or the
// header's length is above 8. Extension gets the stored extension ("" for
// none), Content the unpacked bytes.
bool UnpackPage(const QByteArray &Packed, QByteArray &Content, QString &Extension);
