// The lists' page in one round trip: GetListView answers the same rows and
// page facts as the list's own GetList (GetErrorList for the failed tasks)
// and, with them, the same counts as GetListCount and GetErrorCount;
// GetListCounts the same counts alone. Three lists of a store, loaded as the
// program loads them.
#include "TestSupport.h"

#include "DownData.h"
#include "DownListDatas.h"
#include "DownSongTasks.h"
#include "DownTaskDatas.h"
#include "ExtensionClasses.h"
#include "MainData.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace ScriptApi;

QJsonObject Object(const QVariant &Answer)
{
    return QJsonDocument::fromJson(Answer.toString().toUtf8()).object();
}

class ListViewQueryTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        MainDataDM = new TMainDataDM();
        {
            TDownTaskData store(QStringLiteral("tasklist.dat"));
            const QString songs = Root() + QStringLiteral("/songs");
            QDir().mkpath(songs);
            // Names to filter and sort by; five downloading (two will fail),
            // three downloaded, one recycled.
            struct Row { const char *Number; const char *Name; bool Completed; bool Recycled; };
            const Row rows[] = {
                {"100001", "茶山情歌", false, false}, {"100002", "月光下", false, false},
                {"100003", "茶香", false, false},     {"100004", "城市的风", false, false},
                {"100005", "茶语", false, false},     {"100006", "海边", true, false},
                {"100007", "茶田", true, false},      {"100008", "晚风", true, false},
                {"100009", "雨夜", false, true},
            };
            for (const Row &row : rows) {
                TDownSongTask task;
                task.SetTaskNumber(QString::fromLatin1(row.Number));
                task.SetTaskName(QString::fromUtf8(row.Name));
                task.SetTargetDir(songs);
                ASSERT_GE(store.InsertATask(&task), 1) << row.Number;
                if (row.Completed) {
                    task.SetCompleted(true);
                    store.UpdateATask(&task);
                }
                if (row.Recycled)
                    store.RecycleATask(&task);
            }
        }
        new TDownDataDM();
        // The finished and recycled lists come in behind the window.
        ASSERT_TRUE(WaitUntil([] {
            return !DownDataDM->Downloaded()->Loading() && !DownDataDM->Recycled()->Loading();
        }));
        for (const char *number : {"100002", "100005"})
            DownDataDM->Downloading()->FindTask(QString::fromLatin1(number))->SetErrorText(QStringLiteral("断开"));
    }

    void TearDown() override
    {
        if (DownDataDM)
            DownDataDM->StopAll();
        delete DownDataDM;
        delete MainDataDM;
        MainDataDM = nullptr;
        SandboxTest::TearDown();
    }
};

TEST_F(ListViewQueryTest, AnswersTheRowsAndCountsOfTheSeparateQueries)
{
    const QJsonObject counts{{"Downloading", "5"}, {"Downloaded", "3"}, {"Recycled", "1"}, {"Errors", "2"}};
    // What the separate queries answer, one by one.
    ASSERT_EQ(DownloadingGetListCount({}).toInt(), 5);
    ASSERT_EQ(DownloadedGetListCount({}).toInt(), 3);
    ASSERT_EQ(RecycledGetListCount({}).toInt(), 1);
    ASSERT_EQ(DownloadingGetErrorCount({}).toInt(), 2);
    EXPECT_EQ(Object(ApplicationGetListCounts({})), counts);

    const QString reversed = QStringLiteral(R"({"OrderField":"OrderNumber","OrderValue":"desc","DowningOnTop":false})");
    using TQuery = QVariant (*)(const QVariantList &);
    struct Case {
        const char *List;
        TQuery Separate;
        QString Filter;
        QString Sort;
        int PageSize;
        int PageNo;
        int SeparatePageNo;  // the page the separate query is asked for the same rows
    };
    const Case cases[] = {
        {"Downloading", &DownloadingGetList, "", "", 2, 1, 1},
        {"Downloading", &DownloadingGetList, "", reversed, 2, 2, 2},
        {"Downloading", &DownloadingGetList, "茶", "", 2, 2, 2},
        {"Downloading", &DownloadingGetList, "", "", 2, 9, 3},  // beyond the last page: the last one
        {"Errors", &DownloadingGetErrorList, "", "", 1, 2, 2},
        {"Errors", &DownloadingGetErrorList, "茶", "", 10, 1, 1},
        {"Downloaded", &DownloadedGetList, "", reversed, 50, 1, 1},
        {"Downloaded", &DownloadedGetList, "茶", "", 50, 4, 1},
        {"Downloaded", &DownloadedGetList, "没有", "", 50, 1, 1},  // nothing matches: no page count to go to
        {"Recycled", &RecycledGetList, "", "", 50, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.List) + " '" + c.Filter.toStdString() + "' page " + std::to_string(c.PageNo));
        const QJsonObject combined =
            Object(ApplicationGetListView({QString::fromLatin1(c.List), c.Filter, c.Sort, c.PageSize, c.PageNo}));
        const QJsonObject separate = Object(c.Separate({c.Filter, c.Sort, c.PageSize, c.SeparatePageNo}));
        ASSERT_FALSE(separate.isEmpty());
        EXPECT_EQ(combined.value("List"), separate.value("List"));
        EXPECT_EQ(combined.value("Page"), separate.value("Page"));
        EXPECT_EQ(combined.value("Counts").toObject(), counts);
        EXPECT_EQ(combined.keys(), QStringList({"Counts", "List", "Page"}));
    }

    // A name that is no list answers nothing, as a missing list does.
    for (const char *name : {"", "downloading", "Setting", "Errors "})
        EXPECT_EQ(ApplicationGetListView({QString::fromLatin1(name), QString(), QString(), 50, 1}).toString(), QString())
            << name;
}

} // namespace
