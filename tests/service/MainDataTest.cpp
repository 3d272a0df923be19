#include "MainData.h"
#include "TestSupport.h"
#include "VersionInfo.h"

#include <zant/VersionMark.h>
#include "zantLiteAppData.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

// This test program carries a version block of its own, as the program does.
ZANT_VERSION_BLOCK("CompanyName\0Zant\0FileDescription\0Shell tests\0FileVersion\0" "1.2.3.4\0"
                   "ProductName\0zantKova\0ProductVersion\0" "1.2\0Comments\0debug build\0");

namespace {

class MainDataTest : public SandboxTest
{
};

} // namespace

TEST_F(MainDataTest, StoresDefaultDownloadFolderOnceAndKeepsIt)
{
    QString first;
    {
        TMainDataDM dm;
        first = dm.DownloadPath();
        EXPECT_FALSE(first.isEmpty());
        EXPECT_TRUE(first.endsWith(QStringLiteral("/Songs/")));
        EXPECT_TRUE(QFileInfo(first).isDir());
        dm.SetDownloadPath(QStringLiteral("/elsewhere/"));
    }
    TMainDataDM again;
    EXPECT_EQ(again.DownloadPath(), QStringLiteral("/elsewhere/"));
}

TEST_F(MainDataTest, TypedSettingsGoThroughTheStore)
{
    EXPECT_EQ(MainDataDM, nullptr);
    TMainDataDM dm;
    EXPECT_EQ(MainDataDM, &dm);
    EXPECT_EQ(dm.DownThreadMax(), 3);
    dm.SetDownThreadMax(5);
    dm.SetImportPath(QStringLiteral("/imports/"));
    EXPECT_EQ(dm.AppData()->GetSetting(QStringLiteral("DownThreadMax")), QStringLiteral("5"));
    EXPECT_EQ(dm.ImportPath(), QStringLiteral("/imports/"));
}

TEST_F(MainDataTest, EventsFireOnlyOnTheirChanges)
{
    TMainDataDM dm;
    int userEvents = 0, unionEvents = 0;
    QList<int> vipEvents;
    dm.OnMyInfoChanged.Set([&](TZantUser) { ++userEvents; });
    dm.OnUnionInfoChanged.Set([&](TZantUnion u) { ++unionEvents; EXPECT_EQ(u.UnionId, 7); });
    dm.OnVipChanged.Set([&](int vip) { vipEvents.append(vip); });

    TZantUser user;
    user.UserId = 12;
    user.VipId = 4;
    dm.SetMyInfo(user); // a new VIP level in the record is not a VIP change
    EXPECT_EQ(userEvents, 1);
    EXPECT_TRUE(vipEvents.isEmpty());

    dm.SetVipId(4);
    EXPECT_TRUE(vipEvents.isEmpty());
    dm.SetVipId(5);
    EXPECT_EQ(vipEvents, QList<int>{5});
    EXPECT_EQ(dm.MyInfo().VipId, 5);

    dm.SetVipIds(QStringLiteral("1,2"));
    EXPECT_EQ(dm.MyInfo().VipIds, QStringLiteral("1,2"));
    EXPECT_EQ(userEvents, 1);

    TZantUnion un;
    un.UnionId = 7;
    dm.SetUnionInfo(un);
    EXPECT_EQ(unionEvents, 1);
}

TEST_F(MainDataTest, VersionTexts)
{
    TMainDataDM dm;
    const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    EXPECT_EQ(dm.ExeName(), exe);
    EXPECT_EQ(dm.ExeVersion(), QStringLiteral("1.2.3.4"));

    // No libLanemap.so in the sandbox's program folder: it adds nothing.
    const QString info = dm.ExeMultiInfo();
    EXPECT_TRUE(info.startsWith(exe + QStringLiteral("[Version:1.2.3.4;Description:Shell tests;Comments:debug build]")))
        << info.toStdString();
    EXPECT_FALSE(info.contains(QStringLiteral("libLanemap")));

    EXPECT_EQ(TMainDataDM::ModuleVersionText(QStringLiteral(ZANT_FIXTURE_DESC_ONLY)),
              QStringLiteral(";Description:B"));
    EXPECT_EQ(TMainDataDM::ModuleVersionText(SourceDir() + QStringLiteral("/CMakeLists.txt")), QString());
}

TEST_F(MainDataTest, VersionInfoReadsOnlyNewExistingPaths)
{
    TVersionInfo info;
    EXPECT_EQ(info.FileVersion(), QString());
    info.SetFilePath(QCoreApplication::applicationFilePath());
    EXPECT_EQ(info.CommpanyName(), QStringLiteral("Zant"));
    EXPECT_EQ(info.ProductVersion(), QStringLiteral("1.2"));
    EXPECT_EQ(info.FileInfo().VsFixedFileInfo[0], 0xFEEF04BDu);
    EXPECT_EQ(info.FileInfo().VsFixedFileInfo[2], (1u << 16) | 2u);
    EXPECT_EQ(info.FileInfo().VsFixedFileInfo[3], (3u << 16) | 4u);

    info.SetFilePath(QStringLiteral("/no/such/file"));
    EXPECT_EQ(info.FilePath(), QCoreApplication::applicationFilePath());

    // A file without a block keeps the texts read before.
    info.SetFilePath(SourceDir() + QStringLiteral("/CMakeLists.txt"));
    EXPECT_EQ(info.CommpanyName(), QStringLiteral("Zant"));

    TFileInfo extra;
    ASSERT_TRUE(ReadVersionBlock(QStringLiteral(ZANT_FIXTURE_DESC_ONLY), extra, QStringLiteral("CompanyName")));
    EXPECT_EQ(extra.UserDefineValue, QStringLiteral("Zant"));
    EXPECT_EQ(extra.FileVersion, QString());
}
