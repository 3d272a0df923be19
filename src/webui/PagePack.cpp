/*
 * Turns page bytes into the packed form and back. Exclusive or undoes itself, so both directions
 * share one helper, which skips the 9 header bytes and leaves them readable.
 */
#include "PagePack.h"

namespace {

void Xor(QByteArray &Bytes, qsizetype From)
{
    char *data = Bytes.data();
    for (qsizetype i = From; i < Bytes.size(); ++i)
        data[i] = char(static_cast<unsigned char>(data[i]) ^ PagePackKey);
}

} // namespace

QByteArray PackPage(const QByteArray &Content, const QString &Extension)
{
    const QByteArray ext = Extension.toLatin1().left(8);
    QByteArray packed(PagePackHeaderSize, '\0');
    packed[0] = char(ext.size());
    for (qsizetype i = 0; i < ext.size(); ++i)
        packed[1 + i] = ext[i];
    packed += Content;
    Xor(packed, PagePackHeaderSize);
    return packed;
}

bool UnpackPage(const QByteArray &Packed, QByteArray &Content, QString &Extension)
{
    if (Packed.size() < PagePackHeaderSize)
        return false;
    const int length = static_cast<unsigned char>(Packed[0]);
    // Checked before the extension is read: a larger length would run past the header's 8
    // characters into the content.
    if (length > 8)
        return false;
    Extension = QString::fromLatin1(Packed.constData() + 1, length);
    Content = Packed.mid(PagePackHeaderSize);
    Xor(Content, 0);
    return true;
}
