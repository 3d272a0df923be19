// GetData of a list with 100,000 tasks (ZANT_BENCH_TASKS sets another count):
// one page of 100 sorted by song name, with and without a filter, as the page
// asks for it on every refresh (the sort request comes with each call); and a
// whole sort of the list by each kind of key. A store on a temporary folder;
// the tasks live in memory only.
#include "DownListDatas.h"
#include "DownSongTasks.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <random>

namespace {

int TaskCount = 100000;
// The page's {"OrderField":"SongName","OrderValue":"asc","DowningOnTop":true}.
const std::optional<TTaskSortSettings> SortBySongName = TTaskSortSettings{sfSongName, 0, true};
const std::optional<TTaskSortSettings> SortByEndTime = TTaskSortSettings{sEndTime, 1, true};

TDownloadingDataList *GList = nullptr;

void FillList(TDownloadingDataList &List)
{
    // Song names as a catalogue has them: Latin and Chinese, in no order.
    const QString syllables[] = {QStringLiteral("月"), QStringLiteral("光"), QStringLiteral("Love"),
                                 QStringLiteral("夜"), QStringLiteral("Moon"), QStringLiteral("风"),
                                 QStringLiteral("River"), QStringLiteral("海"), QStringLiteral("Star")};
    std::mt19937 random(20240607);
    std::uniform_int_distribution<int> pick(0, int(std::size(syllables)) - 1);
    QList<TDownSongTask *> tasks;
    for (int i = 0; i < TaskCount; ++i) {
        TZantSongFile file;
        file.FileNumber = QString::number(100000 + i);
        file.FileSize = 50000000 + i;
        file.Quality = 1 + i % 5;
        file.SongInfo.SongNumber = QStringLiteral("S") + file.FileNumber;
        file.SongInfo.SongName = syllables[pick(random)] + syllables[pick(random)] + QString::number(i % 97);
        file.SongInfo.SingerName = syllables[pick(random)];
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

// The engine's part of a page query: sort, filter and the copied view (the
// page's JSON text is written above the engine).
void BM_GetData(benchmark::State &State, const QString &Filter, const std::optional<TTaskSortSettings> &Sort)
{
    qint64 items = 0;
    for (auto _ : State) {
        const auto page = GList->GetData(Filter, Sort, 100, 1);
        items = page ? page->Items.size() : 0;
        benchmark::DoNotOptimize(page);
    }
    State.counters["page_items"] = double(items);
}

// A sort of the whole list, the key changing every time so that no pass finds
// the list in its order already.
void BM_Sort(benchmark::State &State, TTaskSortField Field)
{
    int asc = 0;
    for (auto _ : State) {
        GList->Sort(Field, asc, true);
        asc = 1 - asc;
    }
    State.counters["tasks"] = double(GList->Count());
}

} // namespace

BENCHMARK_CAPTURE(BM_Sort, song_name, sfSongName)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, order_number, sfOrderNumber)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sort, progress, sProgress)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetData, sorted_by_song_name, QString(), SortBySongName)->Unit(benchmark::kMillisecond);
// "Moon" is in about one name of five.
BENCHMARK_CAPTURE(BM_GetData, sorted_by_song_name_filtered, QStringLiteral("Moon"), SortBySongName)
    ->Unit(benchmark::kMillisecond);
// By the end time: a key that may change under a listed task, so the list
// is sorted anew for every page.
BENCHMARK_CAPTURE(BM_GetData, sorted_by_end_time_filtered, QStringLiteral("Moon"), SortByEndTime)
    ->Unit(benchmark::kMillisecond);
// The same pages once the list is sorted (the page sent no sort request).
BENCHMARK_CAPTURE(BM_GetData, unsorted_request, QString(), std::nullopt)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetData, unsorted_request_filtered, QStringLiteral("Moon"), std::nullopt)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (const int tasks = qEnvironmentVariableIntValue("ZANT_BENCH_TASKS"); tasks > 0)
        TaskCount = tasks;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // The store's file goes to the temporary folder, not beside the benchmark.
    qputenv("ZANT_PROGRAM_DIR", dir.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    auto list = std::make_unique<TDownloadingDataList>(QStringLiteral("tasklist.dat"));
    FillList(*list);
    GList = list.get();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    GList = nullptr;
    return 0;
}
