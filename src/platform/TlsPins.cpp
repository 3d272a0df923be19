#include "TlsPins.h"

#include "Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimeZone>

#include <mutex>

namespace Platform {

namespace {

std::mutex GPinsLock;

const QByteArray SeenTag = QByteArrayLiteral("#seen");
const QByteArray OfferedTag = QByteArrayLiteral("#offered");

enum class TLineKind { Pin, Seen, Offered, Other };

struct TLine
{
    QByteArray Text;  // the line as read (without its line break)
    TLineKind Kind = TLineKind::Other;
    QByteArray Server;
    QByteArray Hash;  // base64, as in the file
    qint64 Time = -1;
};

bool IsPinServer8(const QByteArray &Text)
{
    return IsPinServer(QString::fromLatin1(Text));
}

qint64 TimeOf(const QByteArray &Text)
{
    bool ok = false;
    const qint64 value = Text.toLongLong(&ok);
    return ok && value > 0 ? value : -1;
}

TLine ParseLine(const QByteArray &Text)
{
    TLine line;
    line.Text = Text;
    const QList<QByteArray> fields = Text.trimmed().split(' ');
    // The remembered key: exactly as the first readers of the file match it.
    if (fields.size() == 2 && !fields[0].startsWith('#')) {
        line.Kind = TLineKind::Pin;
        line.Server = fields[0];
        line.Hash = fields[1];
    } else if (fields.size() == 3 && fields[0] == SeenTag && IsPinServer8(fields[1])) {
        line.Kind = TLineKind::Seen;
        line.Server = fields[1];
        line.Time = TimeOf(fields[2]);
    } else if (fields.size() == 4 && fields[0] == OfferedTag && IsPinServer8(fields[1])) {
        line.Kind = TLineKind::Offered;
        line.Server = fields[1];
        line.Hash = fields[2];
        line.Time = TimeOf(fields[3]);
    }
    return line;
}

// The key a base64 field holds: 32 bytes, else empty.
QByteArray HashOf(const QByteArray &Base64)
{
    const auto decoded = QByteArray::fromBase64Encoding(Base64, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32 ? decoded.decoded : QByteArray();
}

// Caller holds GPinsLock.
bool ReadLines(const QString &File, QList<TLine> &Lines)
{
    Lines.clear();
    QFile file(File);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    QList<QByteArray> texts = content.split('\n');
    if (!texts.isEmpty() && texts.last().isEmpty())
        texts.removeLast();
    for (const QByteArray &text : texts)
        Lines.append(ParseLine(text));
    return true;
}

// Caller holds GPinsLock.
bool WriteLines(const QString &File, const QList<TLine> &Lines)
{
    QByteArray content;
    for (const TLine &line : Lines)
        content += line.Text + '\n';
    QDir().mkpath(QFileInfo(File).absolutePath());
    QSaveFile out(File);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    // Who was trusted is the user's own business: owner only, also for a
    // file another version left readable by all.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (out.write(content) != content.size() || !out.commit())
        return false;
    return QFile::setPermissions(File, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

TLine MakeLine(TLineKind Kind, const QByteArray &Server, const QByteArray &Hash, qint64 Time)
{
    TLine line;
    line.Kind = Kind;
    line.Server = Server;
    line.Hash = Hash;
    line.Time = Time;
    switch (Kind) {
    case TLineKind::Pin:
        line.Text = Server + ' ' + Hash;
        break;
    case TLineKind::Seen:
        line.Text = SeenTag + ' ' + Server + ' ' + QByteArray::number(Time);
        break;
    case TLineKind::Offered:
        line.Text = OfferedTag + ' ' + Server + ' ' + Hash + ' ' + QByteArray::number(Time);
        break;
    case TLineKind::Other:
        break;
    }
    return line;
}

qint64 Now()
{
    return QDateTime::currentSecsSinceEpoch();
}

int FirstPin(const QList<TLine> &Lines, const QByteArray &Server)
{
    for (int i = 0; i < Lines.size(); ++i)
        if (Lines[i].Kind == TLineKind::Pin && Lines[i].Server == Server)
            return i;
    return -1;
}

void RemoveNotes(QList<TLine> &Lines, const QByteArray &Server, TLineKind Kind)
{
    Lines.removeIf([&](const TLine &Line) { return Line.Kind == Kind && Line.Server == Server; });
}

} // namespace

bool IsPinServer(const QString &Text)
{
    const qsizetype colon = Text.lastIndexOf(u':');
    if (colon <= 0 || colon == Text.size() - 1 || Text.size() > 300)
        return false;
    bool ok = false;
    const int port = Text.mid(colon + 1).toInt(&ok);
    if (!ok || port <= 0 || port > 65535 || !Text.mid(colon + 1).front().isDigit())
        return false;
    QString host = Text.left(colon);
    const bool bracketed = host.startsWith(u'[') && host.endsWith(u']');
    if (bracketed)
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty())
        return false;
    for (const QChar c : host) {
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
            || c == u'.' || c == u'-';
        if (!plain && !(bracketed && c == u':'))
            return false;
    }
    return true;
}

QString TlsFingerprint(const QByteArray &KeyHash)
{
    return QString::fromLatin1(KeyHash.toHex(':').toUpper());
}

QByteArray TlsFingerprintHash(const QString &Text)
{
    QString hex = Text.trimmed();
    hex.remove(u':');
    if (hex.isEmpty() || hex.size() % 2 != 0)
        return {};
    for (const QChar c : hex)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return {};
    return QByteArray::fromHex(hex.toLatin1());
}

QString UserTlsPinFile()
{
    return UserDataFolder() + QStringLiteral("/FtpTlsKeys.txt");
}

TPinResult CheckTlsPin(const QString &File, const QString &Server, const QByteArray &KeyHash,
                       QByteArray *Remembered)
{
    // A name with a blank or a line break would make another entry.
    if (!IsPinServer(Server) || KeyHash.isEmpty())
        return TPinResult::Failed;
    const QByteArray key = Server.toUtf8();
    const QByteArray hash = KeyHash.toBase64();
    std::lock_guard lock(GPinsLock);
    QList<TLine> lines;
    if (!ReadLines(File, lines))
        return TPinResult::Failed;
    const int at = FirstPin(lines, key);
    if (at >= 0) {
        if (lines[at].Hash == hash)
            return TPinResult::Matches;
        if (Remembered)
            *Remembered = HashOf(lines[at].Hash);
        // Noted for the operator to decide on; trusted only by AcceptTlsKey.
        bool noted = false;
        for (const TLine &line : lines)
            noted = noted || (line.Kind == TLineKind::Offered && line.Server == key && line.Hash == hash);
        if (!noted) {
            RemoveNotes(lines, key, TLineKind::Offered);
            lines.append(MakeLine(TLineKind::Offered, key, hash, Now()));
            // A note that cannot be written still refuses the server.
            WriteLines(File, lines);
        }
        return TPinResult::Changed;
    }
    RemoveNotes(lines, key, TLineKind::Seen);
    RemoveNotes(lines, key, TLineKind::Offered);
    lines.append(MakeLine(TLineKind::Pin, key, hash, 0));
    lines.append(MakeLine(TLineKind::Seen, key, {}, Now()));
    return WriteLines(File, lines) ? TPinResult::Pinned : TPinResult::Failed;
}

bool ReadTlsPins(const QString &File, QList<TTlsPin> &Pins)
{
    Pins.clear();
    QList<TLine> lines;
    {
        std::lock_guard lock(GPinsLock);
        if (!ReadLines(File, lines))
            return false;
    }
    for (const TLine &line : lines) {
        if (line.Kind != TLineKind::Pin || !IsPinServer8(line.Server))
            continue;
        const QString server = QString::fromLatin1(line.Server);
        bool listed = false;
        for (const TTlsPin &pin : Pins)
            listed = listed || pin.Server == server;
        if (listed)
            continue;  // the first line of a server is the one that decides
        TTlsPin pin;
        pin.Server = server;
        pin.KeyHash = HashOf(line.Hash);
        for (const TLine &note : lines) {
            if (note.Server != line.Server || note.Time <= 0)
                continue;
            if (note.Kind == TLineKind::Seen && !pin.FirstSeen.isValid())
                pin.FirstSeen = QDateTime::fromSecsSinceEpoch(note.Time, QTimeZone::utc());
            if (note.Kind == TLineKind::Offered && pin.OfferedHash.isEmpty() && note.Hash != line.Hash) {
                pin.OfferedHash = HashOf(note.Hash);
                if (!pin.OfferedHash.isEmpty())
                    pin.OfferedAt = QDateTime::fromSecsSinceEpoch(note.Time, QTimeZone::utc());
            }
        }
        Pins.append(pin);
    }
    return true;
}

TPinEdit AcceptTlsKey(const QString &File, const QString &Server, const QByteArray &NewKeyHash)
{
    if (!IsPinServer(Server) || NewKeyHash.size() != 32)
        return TPinEdit::NotOffered;
    const QByteArray key = Server.toLatin1();
    const QByteArray hash = NewKeyHash.toBase64();
    std::lock_guard lock(GPinsLock);
    QList<TLine> lines;
    if (!ReadLines(File, lines))
        return TPinEdit::Failed;
    const int at = FirstPin(lines, key);
    if (at < 0)
        return TPinEdit::NoSuchServer;
    bool offered = false;
    for (const TLine &line : lines)
        offered = offered || (line.Kind == TLineKind::Offered && line.Server == key && line.Hash == hash);
    if (!offered)
        return TPinEdit::NotOffered;
    lines[at] = MakeLine(TLineKind::Pin, key, hash, 0);
    // Later lines of the same server would only confuse a reader.
    for (int i = lines.size() - 1; i > at; --i)
        if (lines[i].Kind == TLineKind::Pin && lines[i].Server == key)
            lines.removeAt(i);
    RemoveNotes(lines, key, TLineKind::Offered);
    RemoveNotes(lines, key, TLineKind::Seen);
    lines.append(MakeLine(TLineKind::Seen, key, {}, Now()));
    return WriteLines(File, lines) ? TPinEdit::Done : TPinEdit::Failed;
}

TPinEdit ForgetTlsPin(const QString &File, const QString &Server)
{
    if (!IsPinServer(Server))
        return TPinEdit::NoSuchServer;
    const QByteArray key = Server.toLatin1();
    std::lock_guard lock(GPinsLock);
    QList<TLine> lines;
    if (!ReadLines(File, lines))
        return TPinEdit::Failed;
    if (FirstPin(lines, key) < 0)
        return TPinEdit::NoSuchServer;
    lines.removeIf([&](const TLine &Line) { return Line.Kind != TLineKind::Other && Line.Server == key; });
    return WriteLines(File, lines) ? TPinEdit::Done : TPinEdit::Failed;
}

} // namespace Platform
