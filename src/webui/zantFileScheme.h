#pragma once
// The program's own URL scheme "local": local://app/<path> stands for the
// file <program folder>/<path>. It serves the pages of the ui folder (packed
// ".g8"/".dat" files unpacked on the way) and carries the calls of the script
// bridge (a reserved address, see ScriptBridge).
//
// Only regular files inside the program folder's ui/ are served, after ".."
// and symbolic links are resolved: a page, or anything in one of its frames,
// cannot read other files of the machine through the scheme.
//
// Threads: Qt runs the handler on the UI thread.
#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineUrlRequestJob;

// The scheme's name and the host that stands for the program folder.
inline const QString LocalSchemeName = QStringLiteral("local");
inline const QString LocalSchemeHost = QStringLiteral("app");

// Registers "local" with the browser; must run before the application object
// exists.
void RegisterLocalScheme();

// The file path of a "local" address: the program folder followed by the
// address's path, the query ("?..." ) dropped and the path percent-decoded
// ("%XX" a byte, "%%" a "%", "+" a blank, bytes read as UTF-8). "" when the
// address has not the form local://app/<path> or a "%" is not followed by two
// hexadecimal digits. Nothing here checks where the path leads.
QString LocalUrlToPath(const QString &Url);

// One request for a file: what to answer.
class TZantFileScheme
{
public:
    // Reads the file the address stands for. False (the request fails) when
    // the address does not map, the file is not a regular file inside ui/,
    // cannot be read, or is a packed file shorter than its header.
    bool ProcessRequest(const QString &Url);

    int Status() const { return FStatus; }
    QString StatusText() const { return FStatusText; }
    QString MimeType() const { return FMimeType; }
    const QByteArray &Data() const { return FDataStream; }

    // The MIME type of an effective extension (".css", "" for none).
    static QString MimeTypeOf(const QString &Extension);

private:
    QByteArray FDataStream;
    int FStatus = 0;
    QString FStatusText;
    QString FMimeType;
};

// The handler the browser profile calls for every "local" request.
class TZantSchemeHandler : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *Job) override;
};
