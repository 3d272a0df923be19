// Round trips of the script bridge from a page: Downloading.GetListCount and
// a 100-row Downloading.GetList over a list of 1,000 tasks, beside an empty
// request to the bridge's address (the transport alone: the request is
// refused before any function runs) and a QWebChannel call of the same
// count, and a refresh of the list in the round trips the page made before
// (the page, then its counts) beside the one it makes now, all measured in
// one page of one run. Prints median, 99th
// percentile and mean per call; the page's clock ticks in 0.1 ms steps, so
// the means over the whole series show what lies below a tick.
//
// Beside them, what a synchronous answer through the browser's own prompt
// dialog costs: a page of the same profile and origin calls prompt() for the
// same count and a page class answers it on the UI thread (the transport
// alone; the program's bridge does not use it).
//
// Runs the real browser: needs a display (Xvfb will do). As root the
// browser's sandbox must be switched off in the environment
// (QTWEBENGINE_DISABLE_SANDBOX=1), as the window tests do.
#include "DownData.h"
#include "DownListDatas.h"
#include "DownSongTasks.h"
#include "KovaJson.h"
#include "MainData.h"
#include "WebWindow.h"
#include "zantFileScheme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineView>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <cstdio>
#include <memory>

namespace {

constexpr int TaskCount = 1000;
constexpr int Rounds = 2000;

void Print(const QJsonObject &Result, const char *Key, const char *Label)
{
    const QJsonObject s = Result.value(QLatin1String(Key)).toObject();
    std::printf("%-52s median %7.3f ms   p99 %7.3f ms   mean %7.3f ms\n", Label, s.value("median").toDouble(),
                s.value("p99").toDouble(), s.value("mean").toDouble());
}

// The same count, offered to the page over QWebChannel.
class TChannelObject : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE int GetListCount() const { return DownDataDM->Downloading()->Count(); }
    Q_INVOKABLE QString GetList(const QString &Filter, const QString &Sort, int PageSize, int PageNo) const
    {
        return TaskPageToJson(DownDataDM->Downloading()->GetData(Filter, TaskSortRequest(Sort), PageSize, PageNo));
    }
    Q_INVOKABLE void Report(const QString &Text)
    {
        const QJsonObject result = QJsonDocument::fromJson(Text.toUtf8()).object();
        Print(result, "empty", "empty request to the bridge (refused)");
        Print(result, "count", "Downloading.GetListCount()");
        Print(result, "page", "Downloading.GetList(100 rows)");
        Print(result, "refresh_separate", "refresh before: GetList+GetListCount+GetErrorCount");
        Print(result, "refresh_combined", "refresh now: Application.GetListView");
        Print(result, "counts_separate", "all counts before: 3 GetListCount+GetErrorCount");
        Print(result, "counts_combined", "all counts now: Application.GetListCounts");
        Print(result, "channel_count", "QWebChannel GetListCount (async)");
        Print(result, "channel_page", "QWebChannel GetList(100 rows) (async)");
        std::printf("100-row page: %d characters\n", result.value("page_chars").toInt());
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, [] { QApplication::exit(0); });
    }
};

// Answers the prompt page's prompt("zant:count") with the count on the UI
// thread; "zant:report:{json}" carries the figures back.
class TPromptPage : public QWebEnginePage
{
public:
    TPromptPage(QWebEngineProfile *Profile, QEventLoop &Loop) : QWebEnginePage(Profile), FLoop(Loop) {}

protected:
    bool javaScriptPrompt(const QUrl &SecurityOrigin, const QString &Message, const QString &DefaultValue,
                          QString *Result) override
    {
        Q_UNUSED(DefaultValue);
        // The origin comes with every prompt: where it is not the program's
        // own page the answer would be refused, as the bridge refuses it.
        if (SecurityOrigin.scheme() != QLatin1String("local"))
            return false;
        if (Message == QLatin1String("zant:count")) {
            *Result = QString::number(DownDataDM->Downloading()->Count());
            return true;
        }
        static const QString report = QStringLiteral("zant:report:");
        if (Message.startsWith(report)) {
            const QJsonObject result = QJsonDocument::fromJson(Message.mid(report.size()).toUtf8()).object();
            Print(result, "prompt_count", "prompt() count (sync, UI thread)");
            std::fflush(stdout);
            QTimer::singleShot(0, &FLoop, [this] { FLoop.quit(); });
            *Result = QString();
            return true;
        }
        return false;
    }

private:
    QEventLoop &FLoop;
};

const char *PromptPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>prompt bench</title></head><body><script>
'use strict';
var ROUNDS = %1;
function stats(times) {
  var sorted = times.slice().sort(function (a, b) { return a - b; });
  var sum = times.reduce(function (a, b) { return a + b; }, 0);
  return { median: sorted[Math.floor(sorted.length / 2)], p99: sorted[Math.floor(sorted.length * 0.99)],
           mean: sum / times.length };
}
window.addEventListener('load', function () {
  for (var i = 0; i < 50; i++) prompt('zant:count');
  var times = [];
  for (var i = 0; i < ROUNDS; i++) {
    var t0 = performance.now(); var n = prompt('zant:count'); times.push(performance.now() - t0);
    if (n !== '%2') { prompt('zant:report:{}'); return; }
  }
  prompt('zant:report:' + JSON.stringify({ prompt_count: stats(times) }));
});
</script></body></html>
)HTML";

void FillList(TDownloadingDataList &List)
{
    QList<TDownSongTask *> tasks;
    for (int i = 0; i < TaskCount; ++i) {
        TZantSongFile file;
        file.FileNumber = QString::number(200000 + i);
        file.FileSize = 50000000 + i;
        file.Quality = 1 + i % 5;
        file.SongInfo.SongNumber = QStringLiteral("S") + file.FileNumber;
        file.SongInfo.SongName = QStringLiteral("月光下的约定 %1").arg(i);
        file.SongInfo.SingerName = QStringLiteral("林晓雨");
        file.SongInfo.LanguageName = QStringLiteral("国语");
        auto *task = new TDownSongTask();
        task->SetTaskNumber(file.FileNumber);
        task->SetSongFileInfo(file);
        task->Prepare();
        task->SetTargetDir(QStringLiteral("/songs/"));
        tasks.append(task);
    }
    List.AppendTasks(tasks);
}

// The measuring page: series of synchronous calls, then the channel's
// calls one after another; the figures go back through the channel.
const char *BenchPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge bench</title></head><body><script>
'use strict';
var ROUNDS = %1;
function stats(times) {
  var sorted = times.slice().sort(function (a, b) { return a - b; });
  var sum = times.reduce(function (a, b) { return a + b; }, 0);
  return { median: sorted[Math.floor(sorted.length / 2)], p99: sorted[Math.floor(sorted.length * 0.99)],
           mean: sum / times.length };
}
function series(fn) {
  for (var i = 0; i < 50; i++) fn();
  var times = [];
  for (var i = 0; i < ROUNDS; i++) { var t0 = performance.now(); fn(); times.push(performance.now() - t0); }
  return stats(times);
}
function empty() {
  var x = new XMLHttpRequest();
  x.open('GET', 'local://app/__zant_call__?t=none&n=TExtensionJsWindow.None&id=1&i=0&of=1&a=%5B%5D', false);
  x.send();
  return x.responseText;
}
var SORT = '{"OrderField":"SongName","OrderValue":"asc","DowningOnTop":true}';
function channelSeries(call, done) {
  var times = [], i = -50, t0;
  function next() {
    t0 = performance.now();
    call(function () {
      if (i++ >= 0) times.push(performance.now() - t0);
      if (i < ROUNDS) next(); else done(stats(times));
    });
  }
  next();
}
window.addEventListener('load', function () {
  var result = {};
  result.empty = series(empty);
  result.count = series(function () { return Downloading.GetListCount(); });
  result.page = series(function () { return Downloading.GetList('', SORT, 100, 1); });
  result.page_chars = Downloading.GetList('', SORT, 100, 1).length;
  // A refresh of the downloading list as the page made it (the page, its
  // count, the failed tasks' count) and as it makes it now (one answer with
  // every count); the same for the counts alone of all three lists.
  result.refresh_separate = series(function () {
    return [Downloading.GetList('', SORT, 100, 1), Downloading.GetListCount(), Downloading.GetErrorCount()];
  });
  result.refresh_combined = series(function () { return Application.GetListView('Downloading', '', SORT, 100, 1); });
  result.counts_separate = series(function () {
    return [Downloading.GetListCount(), Downloaded.GetListCount(), Recycled.GetListCount(), Downloading.GetErrorCount()];
  });
  result.counts_combined = series(function () { return Application.GetListCounts(); });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    var bench = channel.objects.bench;
    channelSeries(function (cb) { bench.GetListCount(cb); }, function (count) {
      result.channel_count = count;
      channelSeries(function (cb) { bench.GetList('', SORT, 100, 1, cb); }, function (page) {
        result.channel_page = page;
        bench.Report(JSON.stringify(result));
      });
    });
  });
});
</script></body></html>
)HTML";

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir programDir;
    QTemporaryDir dataDir;
    qputenv("ZANT_PROGRAM_DIR", programDir.path().toLocal8Bit());
    qputenv("LOCALAPPDATA", dataDir.path().toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (dataDir.path() + QStringLiteral("/cache")).toLocal8Bit());
    QDir(programDir.path()).mkpath(QStringLiteral("ui"));
    {
        QFile page(programDir.path() + QStringLiteral("/ui/Bench.html"));
        page.open(QIODevice::WriteOnly);
        page.write(QString::fromUtf8(BenchPage).arg(Rounds).toUtf8());
        QFile prompt(programDir.path() + QStringLiteral("/ui/Prompt.html"));
        prompt.open(QIODevice::WriteOnly);
        prompt.write(QString::fromUtf8(PromptPage).arg(Rounds).arg(TaskCount).toUtf8());
    }

    RegisterLocalScheme();
    QApplication app(argc, argv);
    QWebEngineProfile *profile = TWebWindowForm::CreateProfile(&app);
    auto mainData = std::make_unique<TMainDataDM>();
    auto downData = std::make_unique<TDownDataDM>();
    FillList(*downData->Downloading());

    std::printf("bridge round trips, %d calls each, %d tasks in the list\n", Rounds, TaskCount);
    {
        QEventLoop loop;
        QWebEngineView view;
        auto *page = new TPromptPage(profile, loop);
        view.setPage(page);
        view.resize(400, 300);
        view.show();
        page->load(QUrl(TWebWindowForm::PageAddress(QStringLiteral("Prompt"))));
        QTimer::singleShot(120000, &loop, [&loop] {
            std::fprintf(stderr, "bridge_bench: no prompt figures within 2 minutes\n");
            loop.quit();
        });
        loop.exec();
        view.setPage(nullptr);
        delete page;
    }

    TChannelObject bench;
    {
        auto form = std::make_unique<TWebWindowForm>(QStringLiteral("Bench"));
        QWebChannel channel;
        channel.registerObject(QStringLiteral("bench"), &bench);
        form->Page()->setWebChannel(&channel);
        QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (!channelScript.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bridge_bench: qwebchannel.js not found\n");
            return 1;
        }
        QWebEngineScript script;
        script.setName(QStringLiteral("qwebchannel"));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setSourceCode(QString::fromUtf8(channelScript.readAll()));
        form->Page()->scripts().insert(script);
        form->resize(400, 300);
        form->show();
        form->Page()->triggerAction(QWebEnginePage::Reload);

        QTimer::singleShot(300000, &app, [] {
            std::fprintf(stderr, "bridge_bench: no result within 5 minutes\n");
            QApplication::exit(1);
        });
        // The page's Report prints the figures and ends the loop.
        const int code = app.exec();
        if (code != 0)
            return code;
        form.reset();
    }
    downData.reset();
    mainData.reset();
    delete profile;
    return 0;
}

#include "bridge_bench.moc"
