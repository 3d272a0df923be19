/*
 * Evaluates script in a page and waits for the JSON answer, and fills a program folder's ui/ with
 * pages, replacing files of the same name.
 */
#include "WindowTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEnginePage>

#include <memory>

QJsonValue PageEval(QWebEnginePage *Page, const QString &Expression, int TimeoutMs)
{
    // Shared with the callback, which may still run after a timeout has ended this function.
    auto answer = std::make_shared<QString>();
    auto done = std::make_shared<bool>(false);
    // The array makes a bare value a JSON document: 5 comes back as [5], undefined as [null].
    Page->runJavaScript(QStringLiteral("JSON.stringify([(function(){ return (%1); })()])").arg(Expression),
                        [answer, done](const QVariant &Value) {
                            *answer = Value.toString();
                            *done = true;
                        });
    if (!WaitUntil([&] { return *done; }, TimeoutMs))
        return QJsonValue(QJsonValue::Undefined);
    const QJsonDocument doc = QJsonDocument::fromJson(answer->toUtf8());
    // A script that throws yields no JSON text and ends here.
    if (!doc.isArray() || doc.array().isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    return doc.array().at(0);
}

void InstallRecorder(const QString &ProgramDir, const QString &Name)
{
    QDir().mkpath(ProgramDir + QStringLiteral("/ui"));
    const QString target = ProgramDir + QStringLiteral("/ui/") + Name + QStringLiteral(".html");
    // QFile::copy never overwrites, so an old page must go first.
    QFile::remove(target);
    QFile::remove(ProgramDir + QStringLiteral("/ui/") + Name + QStringLiteral(".g8"));
    // A failure returns from this function only; the caller runs on.
    ASSERT_TRUE(QFile::copy(SourceDir() + QStringLiteral("/tests/window/pages/Recorder.html"), target));
}

void InstallBuiltPages(const QString &ProgramDir)
{
    const QString source = BuiltProgramDir() + QStringLiteral("/ui");
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // The relative path keeps subfolders: js/a.js lands in ui/js/a.js.
        const QString target = ProgramDir + QStringLiteral("/ui/") + QDir(source).relativeFilePath(file);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        QFile::copy(file, target);
    }
}
