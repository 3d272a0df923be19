/*
 * Reads and writes small XML documents through pugixml, one child element per value. To change a
 * file, a document is built by NewRoot or read by LoadDocument, SetElement puts texts into it, and
 * SaveDocument writes it whole to a copy and renames that over the target. Reading goes from
 * LoadDocument through Element and the converting helpers into the caller's data. The exported
 * functions that load or save a document catch exceptions and answer false or an empty string. An
 * update is a load, a change and a save, so calls for the same file must come one after the other.
 */
#include "TaskFile.h"

#include "DateTime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pugixml.hpp>

#include <QRegularExpression>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <signal.h>
#include <unistd.h>

namespace {

// Names the root of new documents and the one UpdateTaskFile looks for; the readers and
// RenameInTaskFile take the root element whatever its name.
constexpr const char *RootName = "DownTask";

std::string Utf8(const QString &Text)
{
    return Text.toStdString();
}

QString FromUtf8(const char *Text)
{
    return QString::fromUtf8(Text);
}

// The document of FileName; false when the file cannot be read or is not XML.
// A text that consists only of spaces is kept (a name may be just that).
bool LoadDocument(const QString &FileName, pugi::xml_document &Doc)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    // readAll returns what it got even when reading breaks off; only the error state tells a cut
    // file from a whole one.
    if (file.error() != QFileDevice::NoError)
        return false;
    // load_buffer copies the bytes, so content may go when the function returns. The declaration
    // is kept for SetDeclaration to find. Spaces between elements are dropped, and only a text
    // that is its parent's sole content survives as spaces, so indentation does not pile up from
    // save to save. Comments in the file are not kept and are gone after the next save.
    const pugi::xml_parse_result result = Doc.load_buffer(
        content.constData(), size_t(content.size()),
        pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single);
    return result && Doc.document_element();
}

// The declaration every task file starts with: version 1.0, UTF-8.
void SetDeclaration(pugi::xml_document &Doc)
{
    pugi::xml_node declaration = Doc.first_child();
    if (declaration.type() != pugi::node_declaration)
        declaration = Doc.prepend_child(pugi::node_declaration);
    // Clearing first fixes the order, version before encoding, and drops an encoding named by the
    // loaded file, which could contradict the UTF-8 that SaveDocument writes.
    while (declaration.first_attribute())
        declaration.remove_attribute(declaration.first_attribute());
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
}

// Removes what writers of FileName left beside it: the temporary copies of
// any process (one killed between writing and renaming leaves its copy for
// good). Lists the folder: for removals only, never for a save.
void RemoveStaleTemporaries(const QString &FileName)
{
    const QFileInfo target(FileName);
    const QString prefix = u'.' + target.fileName() + u'.';
    const QDir folder = target.absoluteDir();
    const QStringList names = folder.entryList({prefix + QStringLiteral("*.tmp")},
                                               QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        QFile::remove(folder.filePath(name));
}

// The process id in the name of a temporary copy (".<file>.<pid>-<n>.tmp");
// 0 when the name is not one.
qint64 WriterOfTemporary(const QString &Name)
{
    // The greedy first part and the anchor at the end make the last number pair count:
    // ".a.12-3.cf.4711-0.tmp" gives 4711, not 12.
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.([0-9]+)-[0-9]+\\.tmp$"));
    const QRegularExpressionMatch match = pattern.match(Name);
    if (!match.hasMatch())
        return 0;
    bool ok = false;
    const qint64 pid = match.captured(1).toLongLong(&ok);
    return ok ? pid : 0;
}

// Writes Doc beside FileName and renames it over FileName, so that readers see
// the old or the new file and never a half-written one.
bool SaveDocument(pugi::xml_document &Doc, const QString &FileName)
{
    SetDeclaration(Doc);
    struct TBuffer : pugi::xml_writer
    {
        std::string Data;
        void write(const void *Bytes, size_t Size) override
        {
            Data.append(static_cast<const char *>(Bytes), Size);
        }
    } buffer;
    Doc.save(buffer, "  ", pugi::format_indent | pugi::format_no_empty_element_tags, pugi::encoding_utf8);

    // Keeps the copies of one process apart, also when several threads save at once; the process
    // id keeps those of different processes apart. If the first save in process 4711 is for
    // song.cf, its copy is ".song.cf.4711-0.tmp".
    static std::atomic<unsigned> serial{0};
    const QFileInfo target(FileName);
    // The copy lies in the target's own folder because a rename replaces a file in one step only
    // within one file system.
    const QString temporary = target.absolutePath() + u'/' + u'.' + target.fileName() + u'.'
                              + QString::number(qulonglong(::getpid())) + u'-'
                              + QString::number(serial.fetch_add(1)) + QStringLiteral(".tmp");
    {
        QFile file(temporary);
        // NewOnly fails on a name that exists, so a foreign copy is neither overwritten nor, by
        // the removals below, deleted.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return false;
        const qint64 written = file.write(buffer.Data.data(), qint64(buffer.Data.size()));
        // Closing flushes QFile's buffer, and a full disk may show only then; the error is
        // therefore looked at after it.
        file.close();
        if (written != qint64(buffer.Data.size()) || file.error() != QFileDevice::NoError) {
            QFile::remove(temporary);
            return false;
        }
    }
    std::error_code error;
    // encodeName gives the byte form of a path that QFile itself uses. This overload reports a
    // failed rename in error instead of throwing, so the copy can still be removed.
    std::filesystem::rename(std::filesystem::path(QFile::encodeName(temporary).toStdString()),
                            std::filesystem::path(QFile::encodeName(FileName).toStdString()), error);
    if (error) {
        QFile::remove(temporary);
        return false;
    }
    // Copies that killed writers left are not looked for here: that lists the
    // whole folder, and a save comes with every progress report
    // (RemoveLeftTemporaries does it once, when the lists load).
    return true;
}

pugi::xml_node NewRoot(pugi::xml_document &Doc)
{
    Doc.reset();
    return Doc.append_child(RootName);
}

// Sets the text of the first child Name of Root, appending the child when missing.
void SetElement(pugi::xml_node Root, const char *Name, const QString &Value)
{
    pugi::xml_node node = Root.child(Name);
    if (!node)
        node = Root.append_child(Name);
    node.text().set(Utf8(Value).c_str());
}

QString Element(pugi::xml_node Root, const char *Name)
{
    // pugixml answers a missing child with a null node whose text is "", so a missing and an empty
    // element look the same to the callers.
    return FromUtf8(Root.child(Name).text().get());
}

// Reads leniently: a missing, unreadable or overflowing number becomes 0, where Integer32Element
// would refuse the last two.
qint64 IntegerElement(pugi::xml_node Root, const char *Name)
{
    bool ok = false;
    const qint64 value = Element(Root, Name).trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

// A 32-bit integer element: a missing or empty one is 0; any other text must
// be a decimal integer that fits, or the file is not read (a number read as 0
// or cut to 32 bits would be stored as the song's real value).
bool Integer32Element(pugi::xml_node Root, const char *Name, qint32 &Value)
{
    const QString text = Element(Root, Name).trimmed();
    if (text.isEmpty()) {
        Value = 0;
        return true;
    }
    bool ok = false;
    // "3000000000" and "12.5" both fail here, and Value is then left as it was.
    const int value = text.toInt(&ok, 10);
    if (!ok)
        return false;
    Value = qint32(value);
    return true;
}

double RealElement(pugi::xml_node Root, const char *Name)
{
    bool ok = false;
    const double value = Element(Root, Name).trimmed().toDouble(&ok);
    return ok ? value : 0;
}

// The ten elements an update keeps in step, in file order.
void SetProgressElements(pugi::xml_node Root, const TTaskFileData &Data)
{
    SetElement(Root, "TaskName", Data.TaskName);
    SetElement(Root, "TaskNumber", Data.TaskNumber);
    SetElement(Root, "TargetDir", Data.TargetDir);
    SetElement(Root, "TargetFile", Data.TargetFile);
    SetElement(Root, "DownDataFile", Data.DownDataFile);
    SetElement(Root, "WorkSize", QString::number(Data.WorkSize));
    SetElement(Root, "UsedTime", TaskFileRealText(Data.UsedTime));
    SetElement(Root, "StartTime", TaskFileDateText(Data.StartTime));
    SetElement(Root, "EndTime", TaskFileDateText(Data.EndTime));
    SetElement(Root, "Prepared", Data.Prepared ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

QString TaskFileDateText(double Value)
{
    const QDateTime moment = Platform::ToQDateTime(Value);
    const QDate date = moment.date();
    const QTime time = moment.time();
    return QString::asprintf("%.4d-%.2d-%.2dT%.2d:%.2d:%.2dZ", date.year(), date.month(), date.day(),
                             time.hour(), time.minute(), time.second());
}

double TaskFileDateValue(const QString &Text)
{
    // The text must fit the pattern as a whole: without the final Z, or with a fraction of a
    // second, it gives 0.
    const QDateTime moment = QDateTime::fromString(Text.trimmed(), QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
    return moment.isValid() ? Platform::FromQDateTime(moment) : 0;
}

QString TaskFileRealText(double Value)
{
    if (Value == 0)
        return QStringLiteral("0");
    // Six digits can cost precision: 1234567 becomes "1.23457e+06", which RealElement reads back
    // as 1234570; 12.5 comes back unchanged.
    return QString::number(Value, 'g', 6);
}

bool TaskFileBoolean(const QString &Text)
{
    const QString value = Text.trimmed();
    if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok && number != 0;
}

bool WriteTaskFile(const QString &FileName, const TTaskFileData &Data)
{
    try {
        pugi::xml_document doc;
        // Starts from an empty document, so nothing of an existing file survives, unlike in
        // UpdateTaskFile.
        pugi::xml_node root = NewRoot(doc);
        SetProgressElements(root, Data);
        const TZantSongFile &file = Data.SongFile;
        const TZantSongInfo &song = file.SongInfo;
        SetElement(root, "Quality", QString::number(file.Quality));
        SetElement(root, "MultimediaContainer", file.MultimediaContainer);
        SetElement(root, "AudioCoded", file.AudioCoded);
        SetElement(root, "VideoCoded", file.VideoCoded);
        SetElement(root, "AudioResolution", file.AudioResolution);
        SetElement(root, "VideoResolution", file.VideoResolution);
        SetElement(root, "AudioCount", QString::number(file.AudioCount));
        SetElement(root, "Duration", QString::number(file.Duration));
        SetElement(root, "FileSize", QString::number(file.FileSize));
        SetElement(root, "SongNumber", song.SongNumber);
        SetElement(root, "SongName", song.SongName);
        SetElement(root, "Version", song.Version);
        SetElement(root, "SingerName", song.SingerName);
        SetElement(root, "LanguageName", song.LanguageName);
        SetElement(root, "AlbumName", song.AlbumName);
        SetElement(root, "Description", song.Description);
        return SaveDocument(doc, FileName);
    } catch (...) {
        return false;
    }
}

bool UpdateTaskFile(const QString &FileName, const TTaskFileData &Data)
{
    try {
        pugi::xml_document doc;
        pugi::xml_node root;
        if (LoadDocument(FileName, doc))
            root = doc.child(RootName);
        // Also reached when the file is XML with another root; NewRoot then discards that content,
        // and the result has the ten progress elements alone.
        if (!root)
            root = NewRoot(doc);
        SetProgressElements(root, Data);
        return SaveDocument(doc, FileName);
    } catch (...) {
        return false;
    }
}

bool RenameInTaskFile(const QString &FileName, const QString &TaskName, const QString &DownDataFile)
{
    try {
        pugi::xml_document doc;
        if (!LoadDocument(FileName, doc))
            return false;
        pugi::xml_node root = doc.document_element();
        SetElement(root, "TaskName", TaskName);
        SetElement(root, "DownDataFile", DownDataFile);
        return SaveDocument(doc, FileName);
    } catch (...) {
        return false;
    }
}

bool ReadTaskFile(const QString &FileName, TTaskFileData &Data)
{
    Data = TTaskFileData();
    try {
        pugi::xml_document doc;
        if (!LoadDocument(FileName, doc))
            return false;
        const pugi::xml_node root = doc.document_element();
        Data.TaskName = Element(root, "TaskName");
        Data.TaskNumber = Element(root, "TaskNumber");
        Data.TargetDir = Element(root, "TargetDir");
        Data.TargetFile = Element(root, "TargetFile");
        Data.DownDataFile = Element(root, "DownDataFile");
        Data.WorkSize = IntegerElement(root, "WorkSize");
        Data.UsedTime = RealElement(root, "UsedTime");
        Data.StartTime = TaskFileDateValue(Element(root, "StartTime"));
        Data.EndTime = TaskFileDateValue(Element(root, "EndTime"));
        Data.Prepared = TaskFileBoolean(Element(root, "Prepared"));
        TZantSongFile &file = Data.SongFile;
        TZantSongInfo &song = file.SongInfo;
        // The throw leads to the catch below, which clears what was read so far: the caller gets a
        // full set or the defaults, not a mixture.
        if (!Integer32Element(root, "Quality", file.Quality))
            throw std::invalid_argument("Quality");
        file.MultimediaContainer = Element(root, "MultimediaContainer");
        file.AudioCoded = Element(root, "AudioCoded");
        file.VideoCoded = Element(root, "VideoCoded");
        file.AudioResolution = Element(root, "AudioResolution");
        file.VideoResolution = Element(root, "VideoResolution");
        if (!Integer32Element(root, "AudioCount", file.AudioCount))
            throw std::invalid_argument("AudioCount");
        if (!Integer32Element(root, "Duration", file.Duration))
            throw std::invalid_argument("Duration");
        if (!Integer32Element(root, "FileSize", file.FileSize))
            throw std::invalid_argument("FileSize");
        song.SongNumber = Element(root, "SongNumber");
        song.SongName = Element(root, "SongName");
        song.Version = Element(root, "Version");
        song.SingerName = Element(root, "SingerName");
        song.LanguageName = Element(root, "LanguageName");
        song.AlbumName = Element(root, "AlbumName");
        song.Description = Element(root, "Description");
        return true;
    } catch (...) {
        Data = TTaskFileData();
        return false;
    }
}

QString ReadTaskFileElement(const QString &FileName, const char *ElementName)
{
    try {
        pugi::xml_document doc;
        if (!LoadDocument(FileName, doc))
            return QString();
        return Element(doc.document_element(), ElementName);
    } catch (...) {
        return QString();
    }
}

bool RemoveTaskFile(const QString &FileName)
{
    if (FileName.isEmpty())
        return false;
    // The copies go first and have no part in the answer, which tells only whether the task file
    // itself was removed; it is false also when that file was not there.
    RemoveStaleTemporaries(FileName);
    return QFile::remove(FileName);
}

// The glob finds candidates, WriterOfTemporary picks the real copies, and kill with signal 0,
// which sends nothing, asks whether the writer exists. Only ESRCH means gone: EPERM, for instance,
// comes from a live process of another user. A number above INT_MAX counts as gone without asking.
// Where a new process has taken over the id, the copy stays.
int RemoveLeftTemporaries(const QString &Folder)
{
    const QDir folder(Folder);
    const qint64 own = qint64(::getpid());
    int removed = 0;
    const QStringList names = folder.entryList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const qint64 writer = WriterOfTemporary(name);
        // 0 marks a name that is not a temporary copy; the own id is skipped because another
        // thread may be saving at this moment.
        if (writer <= 0 || writer == own)
            continue;
        // A writer that still runs may be between writing and renaming.
        if (writer <= INT_MAX && (::kill(pid_t(writer), 0) == 0 || errno != ESRCH))
            continue;
        if (QFile::remove(folder.filePath(name)))
            ++removed;
    }
    return removed;
}
