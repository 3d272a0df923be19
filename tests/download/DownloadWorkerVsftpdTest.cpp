// The download worker against vsftpd, a real FTP server whose files the test
// writes itself: files replaced on the server between attempts, and explicit
// TLS with self-signed certificates.
#include "TestSupport.h"
#include "VsftpdFixture.h"

#include "DownResources.h"
#include "DownSongTasks.h"
#include "DownTaskDatas.h"
#include "DownloadWorker.h"
#include "Paths.h"
#include "TlsPins.h"
#include "zantLiteAppData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <utime.h>

namespace {

// The same size and seed give the same bytes on every run, so a failure can be repeated. Different
// seeds give unrelated contents, which lets a byte comparison tell an old file from its
// replacement even when the sizes agree.
QByteArray RandomBytes(qsizetype Size, quint32 Seed)
{
    QRandomGenerator random(Seed);
    // Left uninitialized because the loop below writes every byte; bounded(256) yields 0 to 255.
    QByteArray data(Size, Qt::Uninitialized);
    for (char &c : data)
        c = char(random.bounded(256));
    return data;
}

// A song task as the store keeps it, that fetches its file like a plain
// download (no service steps before the transfer).
class TStoredSongTask : public TDownSongTask
{
public:
    TStoredSongTask() { SetPrepared(true); }
    // Detached here, while the object is still a TStoredSongTask: once this destructor has
    // finished, the override below no longer applies.
    ~TStoredSongTask() override { DetachDownloadThrd(); }

protected:
    // Replaces whatever worker TDownSongTask would create with the plain one, built on this same
    // task.
    TDownloadThrd *CreateDownloadThrd() override { return new TDownloadThrd(this); }
};

// SetUp leaves the server stopped. A test starts it itself, because the port and the certificate
// are arguments of Server.Start().
class DownTaskVsftpdTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // GTEST_SKIP returns from SetUp at once and the test body is not run, but TearDown still
        // is. The calls there must therefore cope with a server that was never started and with
        // resources that were not initialized.
        if (!QFileInfo(QStringLiteral("/usr/sbin/vsftpd")).isExecutable())
            GTEST_SKIP() << "vsftpd is not installed (scripts/setup-deps)";
        InitDownloadResources();
        RepeatSpace = 0;
        Folder = Root() + QStringLiteral("/songs/");
        SharedAppData->SetSetting(QStringLiteral("FtpTimeOut_Read"), QStringLiteral("3000"));
        SharedAppData->SetSetting(QStringLiteral("FtpTimeOut_Transfer"), QStringLiteral("3000"));
    }

    void TearDown() override
    {
        // The server goes first: its folder lies under Root(), which belongs to the sandbox torn
        // down last.
        Server.Stop();
        FreeDownloadResources();
        SandboxTest::TearDown();
    }

    // Builds a task without starting it; the caller owns it. Start the server first, since the
    // port is read from it here and a later restart on another port would not reach the task.
    // "/mv/a.mpg" gives the task name "a" and the target file "a.mpg". TTask lets a test use
    // TStoredSongTask with the same account.
    template <typename TTask = TDownloadTask>
    std::unique_ptr<TTask> NewTask(const QString &Path, bool Tls = false)
    {
        auto task = std::make_unique<TTask>();
        task->SetTaskName(QFileInfo(Path).completeBaseName());
        task->SetTargetDir(Folder);
        task->SetFileURL(Path);
        task->SetTargetFile(FtpFileName(Path));
        TFtpAccount account;
        account.ServerIP = QStringLiteral("127.0.0.1");
        // The certificate tests look for this name in the error text and in the hint.
        account.ServerName = QStringLiteral("测试一区");
        account.Port = Server.Port();
        account.UserName = QStringLiteral("anonymous");
        account.Passwd = QStringLiteral("zant@example.com");
        // Passive mode; the first test expects PASV, and no EPSV, in the server's log.
        account.Pasvd = 1;
        account.ConnectType = Tls ? 1 : 0;
        task->SetFtpAccount(account);
        return task;
    }

    // True means only that the worker has ended, not that the file arrived: a refused certificate
    // returns true as well. Callers go on to check Completed() or State(). False means the worker
    // was still there when the time ran out.
    static bool Run(TDownloadTask &Task, int TimeoutMs = 60000)
    {
        Task.Start();
        return WaitUntil([&] { return !Task.HasDownloadThrd(); }, TimeoutMs);
    }

    // One folder for all starts within a test, so the served files and the log outlive a restart
    // unless the test removes them.
    QString ServerFolder() const { return Root() + QStringLiteral("/vsftpd"); }

    TVsftpd Server;
    QString Folder;
};

// The SHA-256 of a certificate's public key, as the client hashes it.
QByteArray KeyHashOf(const QString &CertFile)
{
    QProcess openssl;
    // The shell takes "sh" as $0 and the certificate's path as $1; quoted there, a path with
    // spaces stays one argument. The key is written as DER before hashing, and -binary makes the
    // result 32 raw bytes instead of hex text.
    openssl.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"),
                   QStringLiteral("openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform DER"
                                  " | openssl dgst -sha256 -binary"),
                   QStringLiteral("sh"), CertFile});
    openssl.waitForFinished(10000);
    return openssl.readAllStandardOutput();
}

} // namespace

TEST_F(DownTaskVsftpdTest, AFileReplacedOnTheServerIsFetchedAgainNotSpliced)
{
    ASSERT_TRUE(Server.Start(ServerFolder())) << Server.LastError().toStdString();
    const QByteArray before = RandomBytes(2000000, 1);
    {
        SCOPED_TRACE("replaced by a shorter file while the data file holds the old head");
        const QByteArray after = RandomBytes(1500000, 2);
        ASSERT_TRUE(Server.Put(QStringLiteral("mv/a.mpg"), after));
        auto task = NewTask(QStringLiteral("/mv/a.mpg"));
        task->SetFileSize(before.size());  // what the service said when the data file was begun
        // The test writes the data file before any worker has run, and QFile does not create
        // missing folders.
        QDir().mkpath(Folder);
        QFile data(task->DownDataFile());
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        // If the worker resumed here, it would keep 400000 old bytes and add the last 1100000 of
        // the new file. That makes 1500000, exactly the server's size, so only comparing the
        // contents reveals the splice.
        data.write(before.left(400000));
        // Closing flushes the buffer, so the worker finds all 400000 bytes on disk.
        data.close();
        ASSERT_TRUE(Run(*task));
        EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
        EXPECT_TRUE(FileBytes(Folder + QStringLiteral("a.mpg")) == after);
        EXPECT_TRUE(task->Infomation().contains(QStringLiteral("服务器上的文件已改变，重新从头下载.")));
        // Only a restart at the old offset is ruled out; the check does not mind a REST with
        // another offset.
        EXPECT_FALSE(Server.Commands().filter(QStringLiteral("REST")).contains(QStringLiteral("REST 400000")));
        // vsftpd saw the same session shape as the simulator: one CWD to the
        // folder after "/", PASV, one SIZE.
        const QStringList commands = Server.Commands();
        // An exact list of CWD commands fits a log with a single session in it, which is why this
        // is checked in the first block.
        EXPECT_EQ(commands.filter(QStringLiteral("CWD")), (QStringList{QStringLiteral("CWD /"), QStringLiteral("CWD /mv")}));
        EXPECT_TRUE(commands.contains(QStringLiteral("PASV")));
        EXPECT_FALSE(commands.contains(QStringLiteral("EPSV")));
        EXPECT_EQ(commands.count(QStringLiteral("SIZE a.mpg")), 1) << commands.join(u',').toStdString();
    }
    {
        SCOPED_TRACE("replaced by a file of the same size: its time tells (MDTM)");
        ASSERT_TRUE(Server.Put(QStringLiteral("mv/b.mpg"), before));
        auto task = NewTask(QStringLiteral("/mv/b.mpg"));
        task->SetRatedSpeed(500000);  // 4 s for the whole file: time to pause it
        task->Start();
        // At 500000 bytes a second this point comes after roughly 0.6 s, leaving more than 3 s of
        // transfer in which the pause can take effect.
        ASSERT_TRUE(WaitUntil([&] { return task->WorkSize() > 300000; }, 20000));
        task->Pause();
        // The data file is measured only after the worker has gone, when it can no longer grow.
        ASSERT_TRUE(WaitUntil([&] { return !task->HasDownloadThrd(); }, 5000));
        const qint64 kept = QFileInfo(task->DownDataFile()).size();
        // The pause must leave a real part of the file: with nothing kept, or with all of it, the
        // second run would have nothing to splice.
        ASSERT_GT(kept, 0);
        ASSERT_LT(kept, before.size());

        // Same length, other seed: the size cannot give the replacement away.
        const QByteArray after = RandomBytes(before.size(), 3);
        ASSERT_TRUE(Server.Put(QStringLiteral("mv/b.mpg"), after));
        const QByteArray path = QFile::encodeName(Server.Root() + QStringLiteral("/mv/b.mpg"));
        struct utimbuf times{};
        // File times are set here in whole seconds, and the replacement may follow the original
        // closely. An hour ahead makes the difference certain. It has to come after Put(), since
        // writing the file sets its time anew.
        times.actime = times.modtime = time(nullptr) + 3600;
        ASSERT_EQ(::utime(path.constData(), &times), 0);

        // Zero lifts the speed limit. The same task object runs again, so it still holds what it
        // saw of the server's file; the next test covers a new object.
        task->SetRatedSpeed(0);
        ASSERT_TRUE(Run(*task));
        EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
        EXPECT_TRUE(FileBytes(Folder + QStringLiteral("b.mpg")) == after);
        EXPECT_TRUE(task->Infomation().contains(QStringLiteral("服务器上的文件已改变，重新从头下载.")));
    }
    {
        SCOPED_TRACE("unchanged: resumed as before");
        const QByteArray file = RandomBytes(300000, 4);
        ASSERT_TRUE(Server.Put(QStringLiteral("mv/c.mpg"), file));
        auto task = NewTask(QStringLiteral("/mv/c.mpg"));
        // The counterpart to the two cases above: the size agrees with the server's, so the head
        // must be kept. REST 100000 proves it, with just the remaining 200000 bytes to fetch. A
        // worker that restarted every time would pass the other blocks and fail here.
        task->SetFileSize(file.size());
        QDir().mkpath(Folder);
        QFile data(task->DownDataFile());
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        data.write(file.left(100000));
        data.close();
        ASSERT_TRUE(Run(*task));
        EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
        EXPECT_TRUE(FileBytes(Folder + QStringLiteral("c.mpg")) == file);
        EXPECT_TRUE(Server.Commands().contains(QStringLiteral("REST 100000")));
    }
}

// The program stopped mid-file, the server's file replaced by one of the same
// size with a newer time, the program started again: what the first run saw
// of the server's file comes back from the store, and the file is fetched
// from zero instead of being spliced from the old head and the new tail.
TEST_F(DownTaskVsftpdTest, AFileReplacedBetweenTwoRunsIsFetchedAgainNotSpliced)
{
    ASSERT_TRUE(Server.Start(ServerFolder())) << Server.LastError().toStdString();
    const QByteArray before = RandomBytes(2000000, 11);
    ASSERT_TRUE(Server.Put(QStringLiteral("mv/r.mpg"), before));
    // The number is the link between the two runs: the first stores its task under it, the second
    // finds the record by it.
    const QString number = QStringLiteral("900001");
    qint64 kept = 0;
    {
        SCOPED_TRACE("the first run, stopped mid-file");
        // Store and task live in this block only, so the second run shares no object with the
        // first and depends on what was written to the file.
        TDownTaskData store(QStringLiteral("tasklist.dat"));
        auto task = NewTask<TStoredSongTask>(QStringLiteral("/mv/r.mpg"));
        task->SetTaskNumber(number);
        ASSERT_GT(store.InsertATask(task.get()), 0);
        task->SetRatedSpeed(500000);  // 4 s for the whole file: time to stop it
        task->Start();
        ASSERT_TRUE(WaitUntil([&] { return task->WorkSize() > 300000; }, 20000))
            << task->ErrorText().toStdString() << " | " << task->Infomation().toStdString();
        task->Pause();
        ASSERT_TRUE(WaitUntil([&] { return !task->HasDownloadThrd(); }, 5000));
        // Saved after the worker has ended, so the record holds the final progress and what was
        // seen of the server's file.
        ASSERT_GT(store.UpdateATask(task.get()), 0);
        kept = QFileInfo(task->DownDataFile()).size();
        ASSERT_GT(kept, 0);
        ASSERT_LT(kept, before.size());
    }

    const QByteArray after = RandomBytes(before.size(), 12);
    ASSERT_TRUE(Server.Put(QStringLiteral("mv/r.mpg"), after));
    const QByteArray path = QFile::encodeName(Server.Root() + QStringLiteral("/mv/r.mpg"));
    struct utimbuf times{};
    times.actime = times.modtime = time(nullptr) + 3600;
    ASSERT_EQ(::utime(path.constData(), &times), 0);

    {
        SCOPED_TRACE("the next run");
        TDownTaskData store(QStringLiteral("tasklist.dat"));
        // The test takes ownership of the task FindTask() returns.
        std::unique_ptr<TDownSongTask> stored(store.FindTask(number));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->ServerFileSize(), before.size());
        EXPECT_GT(stored->ServerFileTime(), 0);
        // The stored task only supplies values. The one that runs is a TStoredSongTask, for its
        // plain worker, and gets the server's size and time and the progress copied over, as a
        // program start would have them from the store.
        auto task = NewTask<TStoredSongTask>(QStringLiteral("/mv/r.mpg"));
        task->SetTaskNumber(number);
        task->SetServerFileSize(stored->ServerFileSize());
        task->SetServerFileTime(stored->ServerFileTime());
        task->SetWorkSize(stored->WorkSize());
        ASSERT_TRUE(Run(*task));
        EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
        EXPECT_TRUE(FileBytes(Folder + QStringLiteral("r.mpg")) == after) << "spliced from two files";
        EXPECT_TRUE(task->Infomation().contains(QStringLiteral("服务器上的文件已改变，重新从头下载.")));
        // The offset is the length the first run left behind; asking for it would mean the old
        // head was kept.
        EXPECT_FALSE(Server.Commands().contains(QStringLiteral("REST %1").arg(kept)));
    }
}

TEST_F(DownTaskVsftpdTest, ExplicitTlsWithSelfSignedCertificates)
{
    const QString certA = Root() + QStringLiteral("/a.pem"), keyA = Root() + QStringLiteral("/a.key");
    const QString certB = Root() + QStringLiteral("/b.pem"), keyB = Root() + QStringLiteral("/b.key");
    ASSERT_TRUE(TVsftpd::MakeCertificate(certA, keyA));
    ASSERT_TRUE(TVsftpd::MakeCertificate(certB, keyB));
    const QByteArray file = RandomBytes(500000, 5);
    SharedAppData->SetSetting(QStringLiteral("FtpTls_CAFile"), QString());

    // Zero leaves the choice of port to the first start; later steps ask for the port it got.
    // Remembered keys are filed under address and port, so on a new port the changed key would
    // pass as a first use.
    int port = 0;
    // The order matters, because each step meets the key remembered by those before it. Step three
    // shows key B while A is remembered and is refused; step four shows the same B, but with B's
    // certificate as the CA file the chain verifies and the remembered key does not stand in the
    // way.
    const struct { const char *name, *cert, *key; bool trustB; bool ok; } steps[] = {
        {"first use: the key is remembered", "a", "a", false, true},
        {"the same key again", "a", "a", false, true},
        {"another key on the same server", "b", "b", false, false},
        {"another key, but a chain that verifies", "b", "b", true, true},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        const bool b = *step.cert == 'b';
        ASSERT_TRUE(Server.Start(ServerFolder(), port, b ? certB : certA, b ? keyB : keyA))
            << Server.LastError().toStdString();
        port = Server.Port();
        ASSERT_TRUE(Server.Put(QStringLiteral("mv/t.mpg"), file));
        SharedAppData->SetSetting(QStringLiteral("FtpTls_CAFile"), step.trustB ? certB : QString());
        // Clears the previous step's result, which would otherwise satisfy the comparison below or
        // be taken for a download already begun.
        QDir(Folder).removeRecursively();
        auto task = NewTask(QStringLiteral("/mv/t.mpg"), true);
        ASSERT_TRUE(Run(*task));
        const QStringList commands = Server.Commands();
        // Expected in the refused step too: the certificate is seen only after the client has
        // asked for TLS.
        EXPECT_TRUE(commands.contains(QStringLiteral("AUTH TLS"))) << commands.join(u',').toStdString();
        if (step.ok) {
            EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
            // PROT P puts the data connection under TLS as well, not just the commands.
            EXPECT_TRUE(commands.contains(QStringLiteral("PROT P")));
            EXPECT_TRUE(FileBytes(Folder + QStringLiteral("t.mpg")) == file);
        } else {
            EXPECT_EQ(task->State(), dksError);
            EXPECT_TRUE(task->ErrorText().startsWith(QStringLiteral("下载服务器“测试一区”的证书已改变，为保护账号已拒绝连接！")))
                << task->ErrorText().toStdString();
            // The refusal has to come before the login, so the account never reaches a server with
            // an unexpected key.
            EXPECT_FALSE(commands.contains(QStringLiteral("USER anonymous"))) << commands.join(u',').toStdString();
        }
        Server.Stop();
        // The next step must not read this one's commands: a USER left over from step two would
        // make the refusal in step three look too late.
        QFile::remove(ServerFolder() + QStringLiteral("/vsftpd.log"));
    }
}

TEST_F(DownTaskVsftpdTest, AChangedCertificateIsRefusedUntilTheOperatorAcceptsIt)
{
    const QString certA = Root() + QStringLiteral("/a.pem"), keyA = Root() + QStringLiteral("/a.key");
    const QString certB = Root() + QStringLiteral("/b.pem"), keyB = Root() + QStringLiteral("/b.key");
    ASSERT_TRUE(TVsftpd::MakeCertificate(certA, keyA));
    ASSERT_TRUE(TVsftpd::MakeCertificate(certB, keyB));
    const QByteArray hashA = KeyHashOf(certA), hashB = KeyHashOf(certB);
    ASSERT_EQ(hashA.size(), 32);
    ASSERT_EQ(hashB.size(), 32);
    // A failing first command in KeyHashOf() still leaves dgst hashing empty input, which also
    // gives 32 bytes. Both hashes would then be equal, so this check catches what the size checks
    // cannot.
    ASSERT_NE(hashA, hashB);
    const QByteArray file = RandomBytes(300000, 7);
    SharedAppData->SetSetting(QStringLiteral("FtpTls_CAFile"), QString());
    const QString pinFile = Platform::UserTlsPinFile();
    int port = 0;
    // Restarts the server with certificate A or B on the same port, with an empty log and the same
    // file. The port is 0 until the first call has succeeded.
    const auto serve = [&](bool B) {
        Server.Stop();
        QFile::remove(ServerFolder() + QStringLiteral("/vsftpd.log"));
        if (!Server.Start(ServerFolder(), port, B ? certB : certA, B ? keyB : keyA))
            return false;
        port = Server.Port();
        return Server.Put(QStringLiteral("mv/t.mpg"), file);
    };
    // Reads the pin file anew on each call and so sees what the last worker wrote. An unknown
    // server gives a default pin, which fails the comparison with a real hash. EXPECT is used
    // because ASSERT needs a function returning void.
    const auto pinOf = [&](const QString &Server) {
        QList<Platform::TTlsPin> pins;
        EXPECT_TRUE(Platform::ReadTlsPins(pinFile, pins));
        for (const Platform::TTlsPin &pin : pins)
            if (pin.Server == Server)
                return pin;
        return Platform::TTlsPin{};
    };

    ASSERT_TRUE(serve(false)) << Server.LastError().toStdString();
    // Built after the first serve(), when the real port is known; this is the form in which the
    // pin file names a server.
    const QString server = QStringLiteral("127.0.0.1:%1").arg(port);
    auto first = NewTask(QStringLiteral("/mv/t.mpg"), true);
    ASSERT_TRUE(Run(*first));
    ASSERT_TRUE(first->Completed()) << first->ErrorText().toStdString();
    EXPECT_EQ(pinOf(server).KeyHash, hashA);

    // The server now shows key B: refused before the login, the server and
    // both fingerprints in the operator's line, nothing written.
    ASSERT_TRUE(serve(true)) << Server.LastError().toStdString();
    // Removes the first download, so that files found after the refusal can only come from the
    // refused run.
    QDir(Folder).removeRecursively();
    auto task = NewTask(QStringLiteral("/mv/t.mpg"), true);
    ASSERT_TRUE(Run(*task));
    EXPECT_EQ(task->State(), dksError);
    EXPECT_EQ(task->ErrorClass(), TFailureClass::ServerKeyChanged);
    const QString hint = task->ErrorHint();
    EXPECT_TRUE(hint.contains(QStringLiteral("测试一区（127.0.0.1）"))) << hint.toStdString();
    EXPECT_TRUE(hint.contains(server)) << hint.toStdString();
    EXPECT_TRUE(hint.contains(Platform::TlsFingerprint(hashA))) << hint.toStdString();
    EXPECT_TRUE(hint.contains(Platform::TlsFingerprint(hashB))) << hint.toStdString();
    // The error text is only required to carry the beginning of the new fingerprint; the hint
    // above must hold both in full.
    EXPECT_TRUE(task->ErrorText().contains(Platform::TlsFingerprint(hashB).left(23))) << task->ErrorText().toStdString();
    EXPECT_FALSE(Server.Commands().contains(QStringLiteral("USER anonymous")));
    for (const QFileInfo &info : QDir(Folder).entryInfoList(QDir::Files))
        EXPECT_EQ(info.size(), 0) << info.fileName().toStdString();
    // Noted, never trusted by itself: a second start is refused the same way.
    EXPECT_EQ(pinOf(server).KeyHash, hashA);
    EXPECT_EQ(pinOf(server).OfferedHash, hashB);
    // As the lists start a task again: "开始" books it, which clears the error.
    task->Book();
    ASSERT_TRUE(Run(*task));
    EXPECT_EQ(task->State(), dksError);
    EXPECT_EQ(pinOf(server).KeyHash, hashA);

    // The operator accepts the key offered: the same task now downloads.
    EXPECT_EQ(Platform::AcceptTlsKey(pinFile, server, pinOf(server).OfferedHash), Platform::TPinEdit::Done);
    // The server keeps running with key B throughout; only the pin has changed, so success here is
    // due to the acceptance alone.
    task->Book();
    ASSERT_TRUE(Run(*task));
    EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
    EXPECT_TRUE(FileBytes(Folder + QStringLiteral("t.mpg")) == file);
    EXPECT_EQ(pinOf(server).KeyHash, hashB);

    // Forgotten: the next connection remembers the key it meets, whichever.
    EXPECT_EQ(Platform::ForgetTlsPin(pinFile, server), Platform::TPinEdit::Done);
    // Back to key A while B was the accepted one: had the pin survived, this connection would be
    // refused as a changed key.
    ASSERT_TRUE(serve(false)) << Server.LastError().toStdString();
    QDir(Folder).removeRecursively();
    auto after = NewTask(QStringLiteral("/mv/t.mpg"), true);
    ASSERT_TRUE(Run(*after));
    EXPECT_TRUE(after->Completed()) << after->ErrorText().toStdString();
    EXPECT_EQ(pinOf(server).KeyHash, hashA);
    // A key met on first use is remembered directly, and the offer noted earlier went with the
    // forgotten pin.
    EXPECT_TRUE(pinOf(server).OfferedHash.isEmpty());
}
