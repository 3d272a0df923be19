// The download worker against real FTP servers on loopback: the service
// simulator's (outside/service-sim), with its fault injection and its record of
// every command, and a few small local stand-ins (a silent server, a CONNECT
// proxy) for what it does not offer.
#include "ChildProcess.h"
#include "ServiceSimFixture.h"
#include "TestSupport.h"

#include "DownResources.h"
#include "DownloadWorker.h"
#include "SpeedBudget.h"
#include "Paths.h"
#include "zantLiteAppData.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <nettle/aes.h>
#include <nettle/ctr.h>
#include <nettle/sha2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// SHA-256 of Bytes as 64 lower-case hex digits, by Qt's own code (not the
// worker's).
QString Sha256Hex(const QByteArray &Bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(Bytes, QCryptographicHash::Sha256).toHex());
}

// ------------------------------------------------------------------ simulator

// The simulator's content of a song file: the AES-128-CTR key stream under the
// first 16 bytes of SHA-256("zant-service-sim/media/" + file number).
QByteArray MediaContent(const QByteArray &FileNumber, qint64 Size)
{
    const QByteArray seed = "zant-service-sim/media/" + FileNumber;
    sha256_ctx sha;
    sha256_init(&sha);
    sha256_update(&sha, size_t(seed.size()), reinterpret_cast<const uint8_t *>(seed.constData()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&sha, sizeof digest, digest);
    aes128_ctx aes;
    aes128_set_encrypt_key(&aes, digest);
    uint8_t counter[AES_BLOCK_SIZE] = {};
    QByteArray zeros(int(Size), '\0');
    QByteArray out(int(Size), '\0');
    ctr_crypt(&aes, reinterpret_cast<nettle_cipher_func *>(aes128_encrypt), AES_BLOCK_SIZE, counter,
              size_t(Size), reinterpret_cast<uint8_t *>(out.data()),
              reinterpret_cast<const uint8_t *>(zeros.constData()));
    return out;
}

// Our files of the catalogue: file number, FTP path, size.
struct TMedia
{
    const char *Number;
    const char *Path;
    qint64 Size;
};
const TMedia Small{"990001", "/mv/国语/990001.mpg", 600000};
const TMedia Medium{"990002", "/mv/test/990002.mpg", 2000000};
const TMedia Large{"990003", "/mv/test/990003.mpg", 8000000};
const TMedia Tiny{"990004", "/mv/test/990004.mpg", 50000};

// Our files in the catalogue, on server 0; server 1 speaks explicit TLS.
QJsonObject Scenario()
{
    QJsonObject catalogue;
    for (const TMedia &media : {Small, Medium, Large, Tiny}) {
        catalogue.insert(QString::fromLatin1(media.Number),
                         QJsonObject{{"FileNumber", QString::fromLatin1(media.Number)},
                                     {"FtpPath", QString::fromUtf8(media.Path)},
                                     {"FileSize", QString::number(media.Size)},
                                     {"Server", 0}});
    }
    return QJsonObject{{"catalogue", catalogue},
                       {"ftp", QJsonArray{QJsonObject{}, QJsonObject{{"tls", true}}}}};
}

void PatchFtp(const TServiceSim &Sim, int Index, const QJsonObject &Patch)
{
    QJsonArray servers;
    for (int i = 0; i <= Index; ++i)
        servers.append(i == Index ? Patch : QJsonObject());
    Sim.Patch(QJsonObject{{"ftp", servers}});
}

QList<QJsonObject> FtpRecords(const TServiceSim &Sim, int Server, const QString &Command = QString())
{
    QList<QJsonObject> result;
    for (const QJsonValue &entry : Sim.Requests(QStringLiteral("ftp"), Command))
        if (entry.toObject().value("server").toInt() == Server)
            result << entry.toObject();
    return result;
}

// The FTP commands a server received, in order: "CWD /", "REST 40000", ...
QStringList FtpCommands(const TServiceSim &Sim, int Server)
{
    QStringList result;
    for (const QJsonObject &e : FtpRecords(Sim, Server)) {
        const QString command = e.value("command").toString();
        if (command == QStringLiteral("TRANSFER") || command == QStringLiteral("LOGIN"))
            continue;
        const QString arg = e.value("arg").toString();
        result << (arg.isEmpty() ? command : command + u' ' + arg);
    }
    return result;
}

QList<QJsonObject> Transfers(const TServiceSim &Sim, int Server)
{
    return FtpRecords(Sim, Server, QStringLiteral("TRANSFER"));
}

TFtpAccount Account(const TServiceSim &Sim, int Server)
{
    static const char *const users[] = {"mv01", "mv02"};
    static const char *const passwords[] = {"ftp-pass-01", "ftp-pass-02"};
    const QJsonObject ftp = Sim.Ready().value("ftp").toArray().at(Server).toObject();
    TFtpAccount account;
    account.ServerNumber = ftp.value("number").toInt();
    account.ServerIP = ftp.value("host").toString();
    account.Port = Sim.FtpPort(Server);
    account.UserName = QString::fromLatin1(users[Server]);
    account.Passwd = QString::fromLatin1(passwords[Server]);
    account.Pasvd = 1;
    account.ConnectType = Server == 1 ? 1 : 0;
    return account;
}

// The FTP client's settings for the simulator's server Server, for tests of
// the client itself.
Platform::TFtpSettings ClientSettings(const TServiceSim &Sim, int Server)
{
    const TFtpAccount account = Account(Sim, Server);
    Platform::TFtpSettings settings;
    settings.Host = account.ServerIP;
    settings.Port = account.Port;
    settings.UserName = account.UserName;
    settings.Password = account.Passwd;
    return settings;
}

// ------------------------------------------------------------ test workers

// What the worker's hooks saw.
struct TTrace
{
    std::mutex Lock;
    QStringList Errors;                 // "code|message|detail" of every HandleError
    qint64 Written = 0;                 // bytes that passed WriteReceived
    QList<QList<int>> Pauses;           // per progress event: the waits asked for (ms)
    QList<QList<int>> Waited;           // and what each of them waited
    QList<std::array<double, 4>> Decisions;  // WorkSize, AverageSpeed, limit, ShouldSleep
    bool FakeSleep = false;
    std::function<void()> DuringSleep;  // called in every wait, before it waits
    QString Digest;                     // the worker's digest when the file was put in place
    qint64 DigestBytes = -1;            // and the bytes it covers
};

class TTracedWorker : public TDownloadThrd
{
public:
    TTracedWorker(TDownloadTask *Task, TTrace *Trace) : TDownloadThrd(Task), FTrace(Trace) {}

protected:
    bool HandleError(int ErrorCode, const QString &ErrorMsg, const QString &ErrorDetail) override
    {
        {
            std::lock_guard lock(FTrace->Lock);
            FTrace->Errors << QStringLiteral("%1|%2|%3").arg(ErrorCode).arg(ErrorMsg, ErrorDetail);
        }
        return TDownloadThrd::HandleError(ErrorCode, ErrorMsg, ErrorDetail);
    }

    qint64 WriteReceived(QFile &DataFile, const char *Data, qint64 Length) override
    {
        const qint64 written = TDownloadThrd::WriteReceived(DataFile, Data, Length);
        std::lock_guard lock(FTrace->Lock);
        FTrace->Written += written;
        return written;
    }

    bool MoveToTarget() override
    {
        {
            std::lock_guard lock(FTrace->Lock);
            FTrace->Digest = FDigest.HexDigest();
            FTrace->DigestBytes = FDigest.Bytes();
        }
        return TDownloadThrd::MoveToTarget();
    }

    bool FtpWork(qint64 Count) override
    {
        FSlices.clear();
        FWaited.clear();
        const bool goOn = TDownloadThrd::FtpWork(Count);
        if (!FSlices.isEmpty()) {
            std::lock_guard lock(FTrace->Lock);
            FTrace->Pauses << FSlices;
            FTrace->Waited << FWaited;
        }
        return goOn;
    }

    int PauseWait(int Ms, quint64 Seen) override
    {
        if (FSlices.isEmpty()) {
            // The decision this pause follows, with the inputs it was made from.
            TTaskAccess access(*this);
            const double limit = access.Task() ? access.Task()->SpeedLimit() : 0;
            std::lock_guard lock(FTrace->Lock);
            FTrace->Decisions.append({double(WorkSize()), AverageSpeed(), limit, double(ShouldSleep())});
        }
        FSlices << Ms;
        if (FTrace->DuringSleep)
            FTrace->DuringSleep();
        const int waited = FTrace->FakeSleep ? Ms : TDownloadThrd::PauseWait(Ms, Seen);
        FWaited << waited;
        return waited;
    }

private:
    TTrace *FTrace;
    QList<int> FSlices;
    QList<int> FWaited;
};

class TFtpTask : public TDownloadTask
{
public:
    explicit TFtpTask(TTrace *Trace) : FTrace(Trace) {}
    ~TFtpTask() override { DetachDownloadThrd(); }

protected:
    TDownloadThrd *CreateDownloadThrd() override { return new TTracedWorker(this, FTrace); }

private:
    TTrace *FTrace;
};

// ----------------------------------------------------------- local stand-ins

// A listening TCP socket on a free loopback port; the port in Port.
int ListenOnLoopback(int &Port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(socket, 8);
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    Port = ntohs(address.sin_port);
    return socket;
}

// A TCP server that accepts connections and never says a word.
class TSilentServer
{
public:
    TSilentServer()
    {
        FSocket = ListenOnLoopback(FPort);
    }
    ~TSilentServer() { ::close(FSocket); }
    int Port() const { return FPort; }

private:
    int FSocket = -1;
    int FPort = 0;
};

// A server that greets, reads the first command and resets the connection,
// or (Vanish) starts its reply and goes away in the middle of it.
class TResettingServer
{
public:
    enum TMode { Reset, Vanish };
    explicit TResettingServer(TMode Mode = Reset)
    {
        FSocket = ListenOnLoopback(FPort);
        FThread = std::thread([this, Mode] {
            for (;;) {
                const int client = ::accept(FSocket, nullptr, nullptr);
                if (client < 0)
                    return;  // the listening socket was shut down
                static const char greeting[] = "220 ready\r\n";
                (void)::send(client, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
                char buffer[256];
                (void)::recv(client, buffer, sizeof buffer, 0);
                if (Mode == Vanish) {
                    static const char half[] = "331 Password req";
                    (void)::send(client, half, sizeof half - 1, MSG_NOSIGNAL);
                } else {
                    const linger reset{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                ::close(client);
            }
        });
    }
    ~TResettingServer()
    {
        ::shutdown(FSocket, SHUT_RDWR);
        FThread.join();
        ::close(FSocket);
    }
    int Port() const { return FPort; }

private:
    int FSocket = -1;
    int FPort = 0;
    std::thread FThread;
};

// A port on which nothing listens.
int ClosedPort()
{
    TSilentServer server;
    return server.Port();  // closed again when the server goes
}

// An explicit-TLS FTP server (pyftpdlib, as the simulator) whose data
// connection is reset after 100 000 bytes of every transfer; it serves the
// files of Root to "u"/"p" with the simulator's certificate.
class TResettingTlsServer
{
public:
    bool Start(const QString &Root, const QString &CertFile)
    {
        static const char *const script = R"(
import logging, socket, struct, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler, TLS_DTPHandler
from pyftpdlib.servers import FTPServer
logging.disable(logging.CRITICAL)
cert, key, root = sys.argv[1:4]
class ResettingDTP(TLS_DTPHandler):
    left = 100000
    def readable(self):
        if self._ssl_accepting:
            return True
        return super().readable()
    def use_sendfile(self):
        return False
    def send(self, data):
        sent = super().send(data[:16384])
        self.left -= sent
        if self.left <= 0:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.socket.close()
            raise OSError(104, "reset on purpose")
        return sent
auth = DummyAuthorizer()
auth.add_user("u", "p", root, perm="elr")
class Handler(TLS_FTPHandler):
    dtp_handler = ResettingDTP
    certfile = cert
    keyfile = key
    tls_control_required = True
    tls_data_required = True
Handler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
)";
        const QString key = QFileInfo(CertFile).absolutePath() + QStringLiteral("/key.pem");
        if (!FFolder.isValid()
            || !FProcess.Start(QStringLiteral("/usr/bin/python3"),
                               {QStringLiteral("-u"), QStringLiteral("-c"), QString::fromLatin1(script), CertFile,
                                key, Root},
                               OutputFile()))
            return false;
        if (!WaitUntil([&] { return Port() > 0; }, 5000))
            return false;
        return true;
    }
    int Port() const
    {
        QFile file(OutputFile());
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return QString::fromLatin1(file.readLine()).trimmed().toInt();
    }

private:
    QString OutputFile() const { return FFolder.filePath(QStringLiteral("server.out")); }

    QTemporaryDir FFolder;
    TChildProcess FProcess;  // killed with the server
};

// An HTTP proxy that only tunnels (CONNECT), written in Python for brevity.
class TConnectProxy
{
public:
    bool Start()
    {
        static const char *const script = R"(
import socket, sys, threading
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(16)
print(srv.getsockname()[1], flush=True)
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data: break
            b.sendall(data)
    except OSError: pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
def serve(c):
    head = b""
    while b"\r\n\r\n" not in head:
        data = c.recv(4096)
        if not data: return c.close()
        head += data
    target = head.split(b" ")[1].decode()
    print("CONNECT " + target, flush=True)
    host, port = target.rsplit(":", 1)
    up = socket.create_connection((host, int(port)))
    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(c, up), daemon=True).start()
    pipe(up, c)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";
        if (!FFolder.isValid()
            || !FProcess.Start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-u"), QStringLiteral("-c"), QString::fromLatin1(script)},
                               OutputFile()))
            return false;
        // The first line is the port it listens on.
        if (!WaitUntil([&] { return !Lines().isEmpty(); }, 5000))
            return false;
        FPort = Lines().first().trimmed().toInt();
        return FPort > 0;
    }
    int Port() const { return FPort; }
    QStringList Tunnels() const { return Lines().mid(1); }

private:
    QString OutputFile() const { return FFolder.filePath(QStringLiteral("proxy.out")); }
    QStringList Lines() const
    {
        QFile file(OutputFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLatin1(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir FFolder;
    TChildProcess FProcess;  // killed with the proxy
    int FPort = 0;
};

// -------------------------------------------------------------------- fixture

class DownTaskFtpTest : public SandboxTest
{
protected:
    // One simulator for the whole suite, reset before every test.
    static void SetUpTestSuite()
    {
        SimState = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/zant-sim-XXXXXX"));
        Sim = new TServiceSim;
        if (!Sim->Start(SimState->path(), Scenario())) {
            StartError = Sim->LastError();
            delete Sim;
            Sim = nullptr;
        }
    }

    static void TearDownTestSuite()
    {
        delete Sim;
        Sim = nullptr;
        delete SimState;
        SimState = nullptr;
    }

    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_NE(Sim, nullptr) << "the service simulator did not start: " << StartError.toStdString();
        Sim->Reset();
        InitDownloadResources();
        RepeatSpace = 0;
        Folder = Root() + QStringLiteral("/songs/");
        // Loopback answers at once: short time-outs keep failing cases quick.
        SharedAppData->SetSetting(QStringLiteral("FtpTimeOut_Read"), QStringLiteral("2000"));
        SharedAppData->SetSetting(QStringLiteral("FtpTimeOut_Transfer"), QStringLiteral("2000"));
    }

    void TearDown() override
    {
        FreeDownloadResources();
        SandboxTest::TearDown();
    }

    std::unique_ptr<TFtpTask> NewTask(const TMedia &Media, int Server = 0)
    {
        auto task = std::make_unique<TFtpTask>(&Trace);
        task->SetTaskName(QString::fromLatin1(Media.Number));
        task->SetTargetDir(Folder);
        task->SetFileURL(QString::fromUtf8(Media.Path));
        task->SetTargetFile(FtpFileName(task->FileURL()));
        task->SetFtpAccount(Account(*Sim, Server));
        return task;
    }

    // Starts the task and waits until its worker has ended.
    static bool Run(TDownloadTask &Task, int TimeoutMs = 60000)
    {
        Task.Start();
        return WaitUntil([&] { return !Task.HasDownloadThrd(); }, TimeoutMs);
    }

    static void WriteData(const QString &Path, const QByteArray &Data)
    {
        QDir().mkpath(QFileInfo(Path).absolutePath());
        QFile file(Path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(Data);
    }

    static QTemporaryDir *SimState;
    static TServiceSim *Sim;
    static QString StartError;
    TTrace Trace;
    QString Folder;
};

QTemporaryDir *DownTaskFtpTest::SimState = nullptr;
TServiceSim *DownTaskFtpTest::Sim = nullptr;
QString DownTaskFtpTest::StartError;

} // namespace

// ---------------------------------------------------------------------- tests

TEST_F(DownTaskFtpTest, FullDownload)
{
    auto task = NewTask(Small);
    QStringList notes;
    std::mutex notesLock;
    task->OnDownTaskChanged.Set([&](TDownloadTask *, const QString &Fields) {
        std::lock_guard lock(notesLock);
        notes << Fields;
    });
    task->Book();
    ASSERT_TRUE(Run(*task));

    EXPECT_EQ(task->State(), dksCompleted);
    EXPECT_EQ(task->ErrorText(), QString());
    EXPECT_EQ(task->TargetFile(), QStringLiteral("990001.mpg"));
    EXPECT_EQ(task->FileSize(), Small.Size);
    EXPECT_EQ(task->WorkSize(), Small.Size);
    EXPECT_EQ(task->ProgressText(), QStringLiteral("100.00%"));
    EXPECT_GT(task->StartTime(), 0);
    EXPECT_GT(task->EndTime(), 0);
    EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990001.mpg")) == MediaContent(Small.Number, Small.Size));
    EXPECT_FALSE(QFile::exists(task->DownDataFile()));
    {
        // Every byte of the file went through the one write path, and into the digest.
        std::lock_guard lock(Trace.Lock);
        EXPECT_EQ(Trace.Written, Small.Size);
        EXPECT_EQ(Trace.DigestBytes, Small.Size);
        EXPECT_EQ(Trace.Digest, Sha256Hex(MediaContent(Small.Number, Small.Size)));
    }

    // CWD "/" then one CWD to the folder, binary, SIZE before the transfer,
    // passive mode by PASV, QUIT at the end.
    const QStringList commands = FtpCommands(*Sim, 0);
    const QStringList expectedOrder = {QStringLiteral("CWD /"), QStringLiteral("CWD /mv/国语"),
                                       QStringLiteral("TYPE I"), QStringLiteral("SIZE 990001.mpg"),
                                       QStringLiteral("PASV"), QStringLiteral("RETR 990001.mpg"),
                                       QStringLiteral("QUIT")};
    qsizetype from = 0;
    for (const QString &command : expectedOrder) {
        from = commands.indexOf(command, from);
        EXPECT_GE(from, 0) << command.toStdString() << " in " << commands.join(u',').toStdString();
    }
    EXPECT_EQ(commands.filter(QRegularExpression(QStringLiteral("^CWD "))).size(), 2)
        << commands.join(u',').toStdString();
    EXPECT_EQ(commands.count(QStringLiteral("SIZE 990001.mpg")), 1) << commands.join(u',').toStdString();
    EXPECT_FALSE(commands.contains(QStringLiteral("EPSV")));
    EXPECT_FALSE(commands.contains(QStringLiteral("REST 40000")));
    EXPECT_TRUE(commands.contains(QStringLiteral("PASS ******")));

    // The status log, and never the password.
    const QString log = task->Infomation();
    for (const char *text : {"正在解析中...", "正在接连下载服务器...", "已成功连接到下载服务器.",
                             "开始传输数据...", "准备就绪.", "正在断开下载服务器...", "已成功断开下载服务器."})
        EXPECT_TRUE(log.contains(QString::fromUtf8(text))) << text;
    EXPECT_TRUE(log.contains(QChar(13)));
    EXPECT_FALSE(log.contains(QStringLiteral("ftp-pass-01")));

    std::lock_guard lock(notesLock);
    EXPECT_TRUE(notes.contains(QStringLiteral("FileSize")));
    EXPECT_TRUE(notes.contains(QStringLiteral("Progress,UsedTime,Speed")));
    EXPECT_TRUE(notes.contains(QStringLiteral("Infomation")));
    EXPECT_EQ(notes.last(), QStringLiteral("State,Completed"));
}

TEST_F(DownTaskFtpTest, ResumesFromTheDataFile)
{
    auto task = NewTask(Small);
    const QByteArray expected = MediaContent(Small.Number, Small.Size);
    WriteData(task->DownDataFile(), expected.left(40000));
    qint64 firstWork = -1;
    task->OnDownTaskChanged.Set([&](TDownloadTask *Task, const QString &Fields) {
        if (Fields == QStringLiteral("Progress,UsedTime,Speed") && firstWork < 0)
            firstWork = Task->WorkSize();
    });
    ASSERT_TRUE(Run(*task));

    EXPECT_EQ(task->State(), dksCompleted);
    EXPECT_TRUE(task->Completed());
    EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990001.mpg")) == expected);
    EXPECT_TRUE(FtpCommands(*Sim, 0).contains(QStringLiteral("REST 40000")));
    const QList<QJsonObject> transfers = Transfers(*Sim, 0);
    ASSERT_EQ(transfers.size(), 1);
    EXPECT_EQ(transfers[0].value("offset").toInt(), 40000);
    EXPECT_EQ(transfers[0].value("bytes").toInt(), Small.Size - 40000);
    EXPECT_GT(firstWork, 40000);
    // The digest covers the head that was there and the bytes that came.
    std::lock_guard lock(Trace.Lock);
    EXPECT_EQ(Trace.DigestBytes, Small.Size);
    EXPECT_EQ(Trace.Digest, Sha256Hex(expected));
}

TEST_F(DownTaskFtpTest, DataFileAsLongOrLongerThanTheServersFile)
{
    const QByteArray expected = MediaContent(Small.Number, Small.Size);
    const struct { const char *name; QByteArray data; int transfers; } cases[] = {
        // Complete from an earlier run: no transfer, straight into place.
        {"complete", expected, 0},
        // Longer than the server's file: it cannot be resumed, start again.
        {"longer", QByteArray(int(Small.Size) + 10, 'z'), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sim->Reset();
        QDir(Folder).removeRecursively();
        auto task = NewTask(Small);
        WriteData(task->DownDataFile(), c.data);
        ASSERT_TRUE(Run(*task));
        EXPECT_TRUE(task->Completed());
        EXPECT_EQ(task->ErrorText(), QString());
        EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990001.mpg")) == expected);
        const QList<QJsonObject> transfers = Transfers(*Sim, 0);
        ASSERT_EQ(transfers.size(), c.transfers);
        if (c.transfers) {
            EXPECT_EQ(transfers[0].value("offset").toInt(), 0);
        }
    }
}

TEST_F(DownTaskFtpTest, TwoDroppedTransfersThenTheThirdAttemptCompletes)
{
    PatchFtp(*Sim, 0, {{"drop_after", 100000}, {"drop_count", 2}});
    auto task = NewTask(Small);
    ASSERT_TRUE(Run(*task));

    EXPECT_TRUE(task->Completed());
    EXPECT_EQ(task->ErrorText(), QString());
    EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990001.mpg")) == MediaContent(Small.Number, Small.Size));
    const QList<QJsonObject> transfers = Transfers(*Sim, 0);
    ASSERT_EQ(transfers.size(), 3);
    EXPECT_EQ(transfers[0].value("offset").toInt(), 0);
    EXPECT_FALSE(transfers[0].value("completed").toBool());
    // Each attempt resumes where the data file ended.
    EXPECT_GE(transfers[1].value("offset").toInt(), 100000);
    EXPECT_GE(transfers[2].value("offset").toInt(), transfers[1].value("offset").toInt() + 100000);
    EXPECT_TRUE(transfers[2].value("completed").toBool());
    // The server's 426 after each cut is its reply, not a socket error.
    std::lock_guard lock(Trace.Lock);
    ASSERT_EQ(Trace.Errors.size(), 2);
    for (const QString &error : Trace.Errors)
        EXPECT_TRUE(error.startsWith(QStringLiteral("426|网络响应异常.|[ERR-REPLY] "))) << error.toStdString();
}

TEST_F(DownTaskFtpTest, TransferEndedShortWithoutAnErrorReplyIsNoFailedAttempt)
{
    // The server closes the data connection early and says 226: the run ends
    // without completing and without an error; the next run resumes.
    PatchFtp(*Sim, 0, {{"drop_after", 100000}, {"drop_count", 1}, {"drop_reply", "226 Transfer complete."}});
    auto task = NewTask(Small);
    task->Book();
    ASSERT_TRUE(Run(*task));
    EXPECT_FALSE(task->Completed());
    EXPECT_EQ(task->ErrorText(), QString());
    EXPECT_EQ(task->State(), dksWaiting);  // the scheduler starts it again
    EXPECT_EQ(QFileInfo(task->DownDataFile()).size(), 100000);
    {
        std::lock_guard lock(Trace.Lock);
        EXPECT_TRUE(Trace.Errors.isEmpty()) << Trace.Errors.join(u'\n').toStdString();
    }
    ASSERT_EQ(Transfers(*Sim, 0).size(), 1);

    ASSERT_TRUE(Run(*task));
    EXPECT_TRUE(task->Completed());
    EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990001.mpg")) == MediaContent(Small.Number, Small.Size));
    const QList<QJsonObject> transfers = Transfers(*Sim, 0);
    ASSERT_EQ(transfers.size(), 2);
    EXPECT_EQ(transfers[1].value("offset").toInt(), 100000);
}

TEST_F(DownTaskFtpTest, FailuresEndInErrorWithTheReportsCodeAndTheOperatorsLine)
{
    TSilentServer silent;
    TResettingServer resetting;
    TResettingServer vanishing(TResettingServer::Vanish);
    const int closed = ClosedPort();
    const QString tlsRoot = Root() + QStringLiteral("/tls-root");
    QDir().mkpath(tlsRoot);
    WriteData(tlsRoot + QStringLiteral("/t.mpg"), QByteArray(600000, 'm'));
    TResettingTlsServer resettingTls;
    ASSERT_TRUE(resettingTls.Start(tlsRoot, Sim->Ready().value("tls_cert").toString()));
    const auto toPort = [](int Port) {
        return [Port](TFtpTask &t) {
            TFtpAccount account = t.FtpAccount();
            account.Port = Port;
            t.SetFtpAccount(account);
        };
    };
    struct TCase
    {
        const char *name;
        std::function<void(TFtpTask &)> setUp;
        const char *message;   // the report's message
        const char *detail;    // start of the detail
        int code;              // the report's code
        int attempts;
        const char *taskText;  // start of the task's ErrorText; nullptr: the message
        TFailureClass klass;
    };
    const TCase cases[] = {
        // A refused password is not sent again; the report keeps its reply.
        {"login refused", [](TFtpTask &t) {
             PatchFtp(*Sim, 0, {{"refuse_login", true}});
             TFtpAccount account = t.FtpAccount();
             account.ServerName = QStringLiteral("电信一区");
             t.SetFtpAccount(account);
         }, "网络响应异常.", "[ERR-REPLY] ", 530, 1, "下载服务器拒绝登录：电信一区（127.0.0.1）",
         TFailureClass::ServerRefusedLogin},
        {"no such file", [](TFtpTask &t) { t.SetFileURL(QStringLiteral("/mv/none/404.mpg")); },
         "网络响应异常.", "[ERR-REPLY] ", 550, 3, nullptr, TFailureClass::Other},
        {"connection refused", toPort(closed), "访问服务器失败.", "[ERR-SOCKET] ", 10061, 3, nullptr,
         TFailureClass::ServerUnreachable},  // the Windows socket number
        {"connection reset", toPort(resetting.Port()), "访问服务器失败.", "[ERR-SOCKET] ", 10054, 3, nullptr,
         TFailureClass::ServerUnreachable},
        // A reset TLS data connection is the same failure as a plain one.
        {"TLS data connection reset", [&resettingTls](TFtpTask &t) {
             TFtpAccount account = t.FtpAccount();
             account.Port = resettingTls.Port();
             account.UserName = QStringLiteral("u");
             account.Passwd = QStringLiteral("p");
             account.ConnectType = 1;
             t.SetFtpAccount(account);
             t.SetFileURL(QStringLiteral("/t.mpg"));
             t.SetTargetFile(QStringLiteral("t.mpg"));
         }, "访问服务器失败.", "[ERR-SOCKET] ", 10054, 3, nullptr, TFailureClass::ConnectionCut},
        // Gone in the middle of a reply, without a reset: still a socket number.
        {"server gone mid-reply", toPort(vanishing.Port()), "访问服务器失败.", "[ERR-SOCKET] ", 10054, 3, nullptr,
         TFailureClass::ServerUnreachable},
        {"server never answers", [&silent](TFtpTask &t) {
             TFtpAccount account = t.FtpAccount();
             account.Port = silent.Port();
             t.SetFtpAccount(account);
             SharedAppData->SetSetting(QStringLiteral("FtpTimeOut_Read"), QStringLiteral("1000"));
         }, "网络读取超时.", "[ERR-READTIMEOUT] ", 2, 3, nullptr, TFailureClass::ServerUnreachable},
        {"proxy kind not supported", [](TFtpTask &) {
             SharedAppData->SetSetting(QStringLiteral("Proxy_Type"), QStringLiteral("3"));
             SharedAppData->SetSetting(QStringLiteral("Proxy_Host"), QStringLiteral("127.0.0.1"));
         }, "不支持的代理类型.", "[ERR-PROXYTYPE] ", 1, 3, nullptr, TFailureClass::Other},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sim->Reset();
        SharedAppData->SetSetting(QStringLiteral("Proxy_Type"), QStringLiteral("0"));
        {
            std::lock_guard lock(Trace.Lock);
            Trace.Errors.clear();
        }
        auto task = NewTask(Small);
        c.setUp(*task);
        task->Book();
        ASSERT_TRUE(Run(*task));
        EXPECT_EQ(task->State(), dksError);
        const QString taskText = QString::fromUtf8(c.taskText ? c.taskText : c.message);
        EXPECT_TRUE(task->ErrorText().startsWith(taskText)) << task->ErrorText().toStdString();
        EXPECT_EQ(task->ErrorClass(), c.klass);
        // The operator's line names the server the task was sent to, or the
        // setting to change.
        const QString named = c.klass == TFailureClass::Other && c.code == 1 ? QStringLiteral("代理")
                                                                            : task->FtpAccount().ServerIP;
        EXPECT_TRUE(task->ErrorHint().contains(named)) << task->ErrorHint().toStdString();
        EXPECT_FALSE(task->Completed());
        EXPECT_FALSE(task->Infomation().contains(QStringLiteral("ftp-pass-01")));
        if (c.attempts == 1) {
            EXPECT_EQ(FtpRecords(*Sim, 0, QStringLiteral("LOGIN")).size(), 1);
        }
        std::lock_guard lock(Trace.Lock);
        ASSERT_EQ(Trace.Errors.size(), c.attempts);
        const QStringList parts = Trace.Errors.last().split(u'|');
        ASSERT_EQ(parts.size(), 3);
        EXPECT_EQ(parts[0].toInt(), c.code);
        EXPECT_EQ(parts[1], QString::fromUtf8(c.message));
        EXPECT_TRUE(parts[2].startsWith(QString::fromUtf8(c.detail))) << parts[2].toStdString();
        EXPECT_GT(parts[2].size(), int(strlen(c.detail)));
        EXPECT_FALSE(parts[2].contains(QStringLiteral("ftp-pass-01")));
    }
    // The unsupported proxy never connected anywhere, directly or otherwise.
    EXPECT_EQ(FtpRecords(*Sim, 0, QStringLiteral("LOGIN")).size(), 0);
}

TEST_F(DownTaskFtpTest, PauseTakesEffectQuicklyAndStartResumes)
{
    auto task = NewTask(Medium);
    task->SetRatedSpeed(400000);  // 5 s for the whole file
    task->Book();
    task->Start();
    ASSERT_TRUE(WaitUntil([&] { return task->WorkSize() > 300000; }, 20000));

    QElapsedTimer clock;
    clock.start();
    task->Pause();
    EXPECT_EQ(task->State(), dksPausing);
    ASSERT_TRUE(WaitUntil([&] { return !task->HasDownloadThrd(); }, 5000));
    const qint64 stopped = clock.elapsed();
    // The request to end wakes the worker's pause (up to a second at this
    // limit); ending it and running its end handler on this thread adds a
    // little.
    EXPECT_LT(stopped, 600) << "pause took " << stopped << " ms";
    EXPECT_EQ(task->State(), dksPausing);
    EXPECT_FALSE(task->Completed());
    EXPECT_EQ(task->ErrorText(), QString());
    const qint64 kept = QFileInfo(task->DownDataFile()).size();
    EXPECT_GT(kept, 300000);
    EXPECT_LT(kept, Medium.Size);
    SpinFor(300);
    EXPECT_EQ(QFileInfo(task->DownDataFile()).size(), kept);  // nothing arrives any more

    task->SetRatedSpeed(0);
    ASSERT_TRUE(Run(*task));
    EXPECT_TRUE(task->Completed());
    EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990002.mpg")) == MediaContent(Medium.Number, Medium.Size));
    const QList<QJsonObject> transfers = Transfers(*Sim, 0);
    ASSERT_EQ(transfers.size(), 2);
    EXPECT_EQ(transfers[1].value("offset").toInt(), kept);
}

// The operator stops a task and starts it again at once, while its worker is
// still ending: the click is not lost, a new transfer begins within 3 s and
// resumes where the first one stopped.
TEST_F(DownTaskFtpTest, StartRightAfterPauseRunsAgain)
{
    auto task = NewTask(Medium);
    task->SetRatedSpeed(400000);
    task->Book();
    task->Start();
    ASSERT_TRUE(WaitUntil([&] { return task->WorkSize() > 200000; }, 20000));

    task->Pause();
    ASSERT_TRUE(task->HasDownloadThrd()) << "the worker is still ending";
    task->Book();  // what the page's start does
    task->Start();
    EXPECT_EQ(task->State(), dksDownloading);
    ASSERT_TRUE(WaitUntil([&] { return Transfers(*Sim, 0).size() == 2; }, 3000)) << "a new transfer began";
    EXPECT_TRUE(task->HasDownloadThrd());

    task->SetRatedSpeed(0);
    ASSERT_TRUE(WaitUntil([&] { return !task->HasDownloadThrd(); }, 30000));
    EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
    EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990002.mpg")) == MediaContent(Medium.Number, Medium.Size));
    const QList<QJsonObject> transfers = Transfers(*Sim, 0);
    ASSERT_EQ(transfers.size(), 2);
    EXPECT_GT(transfers[1].value("offset").toInt(), 200000) << "resumed, not begun again";
}

TEST_F(DownTaskFtpTest, SpeedLimitSleepDecisions)
{
    // Decisions, not wall-clock speed: every pause is CalcShouldSleep of the
    // worker's state at that moment, waited in one go (in parts only where
    // it is longer than the longest single wait), never polled in slices.
    Trace.FakeSleep = true;
    auto task = NewTask(Small);
    task->SetRatedSpeed(100000);
    ASSERT_TRUE(Run(*task));
    ASSERT_TRUE(task->Completed());

    std::lock_guard lock(Trace.Lock);
    ASSERT_FALSE(Trace.Decisions.isEmpty());
    ASSERT_EQ(Trace.Decisions.size(), Trace.Pauses.size());
    for (int i = 0; i < Trace.Decisions.size(); ++i) {
        const auto &[work, speed, limit, shouldSleep] = Trace.Decisions[i];
        EXPECT_EQ(limit, 100000);
        EXPECT_EQ(int(shouldSleep), CalcShouldSleep(qint64(work), speed, limit)) << i;
        EXPECT_GT(shouldSleep, 0);
        int total = 0;
        for (int slice : Trace.Pauses[i]) {
            EXPECT_GT(slice, 0);
            EXPECT_LE(slice, TDownloadThrd::LongestPauseWaitMs);
            total += slice;
        }
        EXPECT_EQ(total, int(shouldSleep)) << i;
        const int longest = TDownloadThrd::LongestPauseWaitMs;
        EXPECT_EQ(Trace.Pauses[i].size(), (int(shouldSleep) + longest - 1) / longest) << i;
    }
}

TEST_F(DownTaskFtpTest, SpeedLimitWithoutLimitNeverPauses)
{
    Trace.FakeSleep = true;
    auto task = NewTask(Small);
    ASSERT_TRUE(Run(*task));
    ASSERT_TRUE(task->Completed());
    std::lock_guard lock(Trace.Lock);
    EXPECT_TRUE(Trace.Decisions.isEmpty());
}

TEST_F(DownTaskFtpTest, RaisingTheLimitEndsAPauseEarly)
{
    // A limit that asks for pauses of a second and more, the task's own or
    // the shared budget's; as the first pause begins, the allotment lifts
    // the limit: that wait ends at once and no other pause follows.
    struct Case
    {
        const char *Name;
        bool Budget;  // the shared budget holds the transfer, not the task's own limit
    };
    for (const Case &c : {Case{"the task's own limit", false}, Case{"the shared budget's rate", true}}) {
        SCOPED_TRACE(c.Name);
        {
            std::lock_guard lock(Trace.Lock);
            Trace.Pauses.clear();
            Trace.Waited.clear();
        }
        auto task = NewTask(Small);
        QFile::remove(task->DownDataFile());
        QFile::remove(Folder + task->TargetFile());
        auto budget = std::make_shared<TSpeedBudget>();
        if (c.Budget) {
            budget->SetRate(20000, TSpeedBudget::NowUs());
            task->SetSpeedBudget(budget);
        } else {
            task->SetRatedSpeed(20000);
        }
        std::atomic<int> waits{0};
        TFtpTask *raw = task.get();
        Trace.DuringSleep = [&] {
            if (++waits == 1) {
                if (c.Budget)
                    budget->SetRate(0, TSpeedBudget::NowUs());
                else
                    raw->SetRatedSpeed(0);
            }
        };
        ASSERT_TRUE(Run(*task));
        EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
        EXPECT_EQ(waits.load(), 1);
        std::lock_guard lock(Trace.Lock);
        ASSERT_EQ(Trace.Pauses.size(), 1);
        ASSERT_EQ(Trace.Waited.size(), 1);
        ASSERT_EQ(Trace.Waited[0].size(), 1);
        // The task's own pauses come in whole seconds; a booking is a chunk's time.
        EXPECT_GE(Trace.Pauses[0][0], c.Budget ? 1 : 1000);
        EXPECT_LT(Trace.Waited[0][0], Trace.Pauses[0][0]) << "the wake-up ended the wait";
    }
}

TEST_F(DownTaskFtpTest, LimiterPausesAreNotStalls)
{
    // Pauses of a second and more, against a transfer time-out of 400 ms: the
    // time-out counts only time without data while the worker is not pausing.
    SharedAppData->SetSetting(QStringLiteral("FtpTimeOut_Transfer"), QStringLiteral("400"));
    auto task = NewTask(Small);
    task->SetRatedSpeed(250000);
    ASSERT_TRUE(Run(*task));
    EXPECT_TRUE(task->Completed());
    EXPECT_EQ(task->ErrorText(), QString());
    std::lock_guard lock(Trace.Lock);
    EXPECT_TRUE(Trace.Errors.isEmpty()) << Trace.Errors.join(u'\n').toStdString();
    ASSERT_FALSE(Trace.Decisions.isEmpty());
    EXPECT_GE(Trace.Decisions.first()[3], 1000);
}

TEST_F(DownTaskFtpTest, ClientStallClockIgnoresTimeSpentInOnWork)
{
    Platform::TFtpSettings settings = ClientSettings(*Sim, 0);
    settings.TransferTimeoutMs = 300;
    const QString dir = FtpFileDir(QString::fromUtf8(Tiny.Path));
    const QString name = FtpFileName(QString::fromUtf8(Tiny.Path));
    {
        SCOPED_TRACE("every chunk held longer than the time-out by the caller");
        Platform::TFtpClient ftp(settings);
        int chunks = 0;
        ftp.OnWork = [&](qint64) {
            ++chunks;
            QThread::msleep(400);
            return true;
        };
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        EXPECT_TRUE(ftp.Get(dir, name, out, 0, 512 * 1024)) << ftp.Error().Text.toStdString();
        EXPECT_GE(chunks, 1);
        EXPECT_TRUE(out.data() == MediaContent(Tiny.Number, Tiny.Size));
    }
    {
        SCOPED_TRACE("a server that sends a trickle stalls");
        PatchFtp(*Sim, 0, {{"limit", 1000}});
        Platform::TFtpClient ftp(settings);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        EXPECT_FALSE(ftp.Get(dir, name, out, 0, 32768));
        EXPECT_EQ(ftp.Error().Kind, Platform::TFtpErrorKind::ReadTimeout);
    }
}

// libcurl hands the data over in pieces of 16 KiB; the caller hears of a
// read at a time (ReceiveBuffer), so a speed limit's pause in OnWork comes
// once a read, not eight times; the count ends at the file's size and the
// bytes are all there.
TEST_F(DownTaskFtpTest, OnWorkHearsOfAReadAtATime)
{
    Platform::TFtpSettings settings = ClientSettings(*Sim, 0);
    constexpr int Read = 128 * 1024;
    constexpr int Piece = 16 * 1024;
    Platform::TFtpClient ftp(settings);
    QList<qint64> counts;
    ftp.OnWork = [&](qint64 Count) {
        counts << Count;
        QThread::msleep(20);  // as a limit's pause: the server fills the socket meanwhile
        return true;
    };
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    const QString dir = FtpFileDir(QString::fromUtf8(Medium.Path));
    const QString name = FtpFileName(QString::fromUtf8(Medium.Path));
    ASSERT_TRUE(ftp.Get(dir, name, out, 0, Read)) << ftp.Error().Text.toStdString();
    EXPECT_TRUE(out.data() == MediaContent(Medium.Number, Medium.Size));
    ASSERT_FALSE(counts.isEmpty());
    EXPECT_EQ(counts.last(), Medium.Size);
    qint64 before = 0;
    for (const qint64 count : counts) {
        EXPECT_GT(count, before);
        EXPECT_LT(count - before, Read + Piece) << "never more than a read and a piece unreported";
        before = count;
    }
    EXPECT_LE(counts.size(), Medium.Size / (4 * Piece) + 2) << "a call a read, not one a piece";
}

TEST_F(DownTaskFtpTest, ProgressNotificationsAreCoalesced)
{
    auto task = NewTask(Large);
    // About two seconds: long enough for a shorter interval to show.
    task->SetRatedSpeed(4000000);
    std::atomic<int> progress{0};
    std::atomic<qint64> lastWork{0};
    // Whether each report was interim (for the page, not the store).
    std::mutex interimLock;
    QList<bool> interim;
    task->OnDownTaskChanged.Set([&](TDownloadTask *Task, const QString &Fields) {
        if (Fields == QStringLiteral("Progress,UsedTime,Speed")) {
            ++progress;
            lastWork = Task->WorkSize();
            std::lock_guard lock(interimLock);
            interim.append(Task->InterimProgress());
        }
    });
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(Run(*task));
    const qint64 elapsed = clock.elapsed();
    EXPECT_TRUE(task->Completed());
    EXPECT_GE(progress.load(), 1);
    // One per interval at most, plus the first and the one at the end.
    EXPECT_LE(progress.load(), elapsed / TDownloadThrd::ProgressIntervalMs + 2) << elapsed << " ms";
    EXPECT_EQ(lastWork.load(), Large.Size);  // the end of the transfer was announced
    // The store hears the first report and the last (the figure a paused or
    // ended transfer leaves in the row and the task file); the ones between,
    // within the store's interval, are interim. Outside a report no task
    // says it is in one.
    std::lock_guard lock(interimLock);
    ASSERT_GE(interim.size(), 3) << elapsed << " ms";
    ASSERT_LT(elapsed, TDownloadThrd::ProgressStoreIntervalMs);
    EXPECT_FALSE(interim.first());
    EXPECT_FALSE(interim.last());
    EXPECT_EQ(interim.count(false), 2) << interim.size() << " reports";
    EXPECT_FALSE(task->InterimProgress());
}

TEST_F(DownTaskFtpTest, ServerWithoutSizeStillCompletes)
{
    PatchFtp(*Sim, 0, {{"no_size", true}});
    auto task = NewTask(Small);
    task->SetFileSize(123);
    ASSERT_TRUE(Run(*task));
    EXPECT_TRUE(task->Completed());
    EXPECT_EQ(task->FileSize(), Small.Size);
    EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990001.mpg")) == MediaContent(Small.Number, Small.Size));
}

TEST_F(DownTaskFtpTest, ExplicitTls)
{
    // Certificates that verify (the simulator's CA trusted): accepted as they
    // are, nothing remembered.
    const QString pinFile = LocalAppData() + QStringLiteral("/") + Platform::ExecutableBaseName()
        + QStringLiteral("/FtpTlsKeys.txt");
    const struct { const char *name, *serverName; } verified[] = {
        {"address verified", ""},
        {"name verified", "localhost"},
        {"a display name: the address is verified", "电信一区"},
    };
    for (const auto &c : verified) {
        SCOPED_TRACE(c.name);
        Sim->Reset();
        QDir(Folder).removeRecursively();
        SharedAppData->SetSetting(QStringLiteral("FtpTls_CAFile"), Sim->Ready().value("tls_cert").toString());
        auto task = NewTask(Small, 1);
        TFtpAccount account = task->FtpAccount();
        account.ServerName = QString::fromUtf8(c.serverName);
        task->SetFtpAccount(account);
        ASSERT_TRUE(Run(*task));
        const QStringList commands = FtpCommands(*Sim, 1);
        EXPECT_TRUE(commands.contains(QStringLiteral("AUTH TLS"))) << commands.join(u',').toStdString();
        EXPECT_TRUE(commands.contains(QStringLiteral("PROT P")));
        EXPECT_TRUE(task->Completed());
        EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990001.mpg")) == MediaContent(Small.Number, Small.Size));
    }
    EXPECT_FALSE(QFile::exists(pinFile));
}

TEST_F(DownTaskFtpTest, ExplicitTlsTrustsASelfSignedKeyOnFirstUse)
{
    // The simulator's certificate is trusted by nobody here: its key is
    // remembered at first use, accepted while it stays, refused once it
    // differs, unless the chain verifies.
    const QString pinFile = LocalAppData() + QStringLiteral("/") + Platform::ExecutableBaseName()
        + QStringLiteral("/FtpTlsKeys.txt");
    SharedAppData->SetSetting(QStringLiteral("FtpTls_CAFile"), QString());
    const auto run = [&](const char *Name) {
        SCOPED_TRACE(Name);
        Sim->Reset();
        QDir(Folder).removeRecursively();
        {
            std::lock_guard lock(Trace.Lock);
            Trace.Errors.clear();
        }
        auto task = NewTask(Small, 1);
        TFtpAccount account = task->FtpAccount();
        account.ServerName = QStringLiteral("联通二区");
        task->SetFtpAccount(account);
        EXPECT_TRUE(Run(*task));
        return task;
    };
    const QString entry = QStringLiteral("127.0.0.1:%1 ").arg(Sim->FtpPort(1));

    auto first = run("first use");
    EXPECT_TRUE(first->Completed()) << first->ErrorText().toStdString();
    const QString pins = QString::fromUtf8(FileBytes(pinFile));
    EXPECT_TRUE(pins.startsWith(entry)) << pins.toStdString();
    // The key, and when it was first seen.
    EXPECT_EQ(pins.count(u'\n'), 2) << pins.toStdString();

    auto again = run("same key");
    EXPECT_TRUE(again->Completed()) << again->ErrorText().toStdString();
    EXPECT_EQ(QString::fromUtf8(FileBytes(pinFile)), pins);

    // Another key remembered for this server: as if its key had changed.
    const QString otherKey = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    WriteData(pinFile, (entry + otherKey + u'\n').toUtf8());
    auto changed = run("changed key");
    EXPECT_EQ(changed->State(), dksError);
    EXPECT_TRUE(changed->ErrorText().startsWith(QStringLiteral("下载服务器“联通二区”的证书已改变，为保护账号已拒绝连接！")))
        << changed->ErrorText().toStdString();
    const QStringList commands = FtpCommands(*Sim, 1);
    EXPECT_TRUE(commands.contains(QStringLiteral("AUTH TLS")));
    EXPECT_FALSE(commands.contains(QStringLiteral("USER mv02"))) << commands.join(u',').toStdString();
    {
        std::lock_guard lock(Trace.Lock);
        // Refused for good at once: no further attempts at that server.
        ASSERT_EQ(Trace.Errors.size(), 1);
        EXPECT_TRUE(Trace.Errors[0].startsWith(QStringLiteral("1|下载服务器“联通二区”的证书已改变")))
            << Trace.Errors[0].toStdString();
        EXPECT_TRUE(Trace.Errors[0].contains(QStringLiteral("[ERR-TLSKEY] ")));
    }
    // Not overwritten: the new key is only noted as offered.
    EXPECT_TRUE(QString::fromUtf8(FileBytes(pinFile)).startsWith(entry + otherKey + u'\n'));

    // A chain that verifies is accepted whatever was remembered.
    SharedAppData->SetSetting(QStringLiteral("FtpTls_CAFile"), Sim->Ready().value("tls_cert").toString());
    auto verified = run("verified chain");
    EXPECT_TRUE(verified->Completed()) << verified->ErrorText().toStdString();
}

TEST_F(DownTaskFtpTest, HttpProxyTunnel)
{
    TConnectProxy proxy;
    ASSERT_TRUE(proxy.Start());
    SharedAppData->SetSetting(QStringLiteral("Proxy_Type"), QStringLiteral("8"));
    SharedAppData->SetSetting(QStringLiteral("Proxy_Host"), QStringLiteral("127.0.0.1"));
    SharedAppData->SetSetting(QStringLiteral("Proxy_Port"), QString::number(proxy.Port()));
    auto task = NewTask(Small);
    ASSERT_TRUE(Run(*task));
    EXPECT_TRUE(task->Completed());
    EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990001.mpg")) == MediaContent(Small.Number, Small.Size));
    // The control connection and the data connection both went through it.
    const QStringList tunnels = proxy.Tunnels();
    EXPECT_GE(tunnels.size(), 2) << tunnels.join(u',').toStdString();
    for (const QString &tunnel : tunnels)
        EXPECT_TRUE(tunnel.startsWith(QStringLiteral("CONNECT 127.0.0.1:"))) << tunnel.toStdString();
}

TEST_F(DownTaskFtpTest, FtpProxyWithUserAtSite)
{
    // The simulator stands in for the proxy: the login it must see is
    // "USER <user>@<site>:<port>", on the proxy's address, not the site's.
    const QString site = QStringLiteral("192.0.2.1:%1").arg(Sim->FtpPort(0));
    PatchFtp(*Sim, 0, QJsonObject{{"user", QString(QStringLiteral("mv01@") + site)}});
    SharedAppData->SetSetting(QStringLiteral("Proxy_Type"), QStringLiteral("1"));
    SharedAppData->SetSetting(QStringLiteral("Proxy_Host"), QStringLiteral("127.0.0.1"));
    SharedAppData->SetSetting(QStringLiteral("Proxy_Port"), QString::number(Sim->FtpPort(0)));
    auto task = NewTask(Small);
    TFtpAccount account = task->FtpAccount();
    account.ServerIP = QStringLiteral("192.0.2.1");  // never reached directly
    task->SetFtpAccount(account);
    ASSERT_TRUE(Run(*task));
    EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
    EXPECT_TRUE(FtpCommands(*Sim, 0).contains(QStringLiteral("USER mv01@") + site));
}

TEST_F(DownTaskFtpTest, ADiskThatFillsDuringTheTransferSaysSo)
{
    // 1 MB of room for a 2 MB file; the free-space check before is set below it.
    const QString folder = Root() + QStringLiteral("/small/");
    QDir().mkpath(folder);
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
    struct TUnmount
    {
        QString Path;
        ~TUnmount() { ::umount2(QFile::encodeName(Path).constData(), MNT_DETACH); }
    } unmount{folder};
    SharedAppData->SetSetting(QStringLiteral("DiskFreeWarning"), QStringLiteral("0"));
    Folder = folder;
    auto task = NewTask(Medium);
    ASSERT_TRUE(Run(*task));
    EXPECT_EQ(task->State(), dksError);
    EXPECT_EQ(task->ErrorText(), QStringLiteral("磁盘空间不足！"));
    EXPECT_EQ(task->ErrorClass(), TFailureClass::DiskFull);
    EXPECT_TRUE(task->ErrorHint().contains(folder)) << task->ErrorHint().toStdString();
    // What arrived stays for a resume once there is room.
    EXPECT_GT(QFileInfo(task->DownDataFile()).size(), 0);
    std::lock_guard lock(Trace.Lock);
    ASSERT_FALSE(Trace.Errors.isEmpty());
    EXPECT_TRUE(Trace.Errors.last().startsWith(QStringLiteral("1|磁盘空间不足！|[ERR-DISKFULL] ")))
        << Trace.Errors.last().toStdString();
}

TEST_F(DownTaskFtpTest, FinishedFileNamesGetSuffixes)
{
    for (const char *expected : {"990001.mpg", "990001(1).mpg", "990001(2).mpg"}) {
        auto task = NewTask(Small);
        ASSERT_TRUE(Run(*task));
        ASSERT_TRUE(task->Completed());
        EXPECT_EQ(task->TargetFile(), QString::fromLatin1(expected));
        EXPECT_TRUE(FileBytes(Folder + QString::fromLatin1(expected)) == MediaContent(Small.Number, Small.Size));
    }
}

TEST_F(DownTaskFtpTest, AccountsAndAddressesThatWouldChangeWhatIsSentAreNeverSent)
{
    struct TCase
    {
        const char *name;
        std::function<void(TFtpAccount &)> change;
        const char *message;  // "" = the download goes ahead
        const char *tag;
    };
    const TCase cases[] = {
        {"a line break in the password runs no command", [](TFtpAccount &a) {
             a.Passwd = QStringLiteral("ftp-pass-01\r\nDELE 990001.mpg");
         }, "下载账号含有非法字符，已拒绝连接.", "[ERR-ACCOUNT] "},
        {"a line break in the user name", [](TFtpAccount &a) { a.UserName = QStringLiteral("mv01\nNOOP"); },
         "下载账号含有非法字符，已拒绝连接.", "[ERR-ACCOUNT] "},
        {"a tab in the password", [](TFtpAccount &a) { a.Passwd = QStringLiteral("ftp\tpass"); },
         "下载账号含有非法字符，已拒绝连接.", "[ERR-ACCOUNT] "},
        {"an address with @", [](TFtpAccount &a) { a.ServerIP = QStringLiteral("evil@127.0.0.1"); },
         "下载服务器地址不正确.", "[ERR-ADDRESS] "},
        {"an address with /", [](TFtpAccount &a) { a.ServerIP = QStringLiteral("127.0.0.1/mv"); },
         "下载服务器地址不正确.", "[ERR-ADDRESS] "},
        {"blanks around the address are trimmed", [](TFtpAccount &a) { a.ServerIP = u' ' + a.ServerIP + u'\t'; },
         "", ""},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sim->Reset();
        QDir(Folder).removeRecursively();
        {
            std::lock_guard lock(Trace.Lock);
            Trace.Errors.clear();
        }
        auto task = NewTask(Small);
        TFtpAccount account = task->FtpAccount();
        c.change(account);
        task->SetFtpAccount(account);
        task->Book();
        ASSERT_TRUE(Run(*task));
        if (!*c.message) {
            EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
            continue;
        }
        EXPECT_EQ(task->State(), dksError);
        EXPECT_EQ(task->ErrorText(), QString::fromUtf8(c.message));
        // Nothing reached the server; the account was refused once, for good.
        EXPECT_TRUE(FtpRecords(*Sim, 0).isEmpty()) << FtpCommands(*Sim, 0).join(u',').toStdString();
        std::lock_guard lock(Trace.Lock);
        ASSERT_EQ(Trace.Errors.size(), 1);
        EXPECT_TRUE(Trace.Errors[0].startsWith(QStringLiteral("1|") + QString::fromUtf8(c.message) + u'|'
                                               + QString::fromUtf8(c.tag)))
            << Trace.Errors[0].toStdString();
        EXPECT_FALSE(Trace.Errors[0].contains(QStringLiteral("DELE")));
        EXPECT_FALSE(task->Infomation().contains(QStringLiteral("DELE")));
    }
}

TEST_F(DownTaskFtpTest, AFolderPathWithDotDotStillStartsAtTheRoot)
{
    auto task = NewTask(Small);
    task->SetFileURL(QStringLiteral("/mv/../../mv/国语/990001.mpg"));
    ASSERT_TRUE(Run(*task));
    EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
    const QStringList commands = FtpCommands(*Sim, 0);
    const qsizetype root = commands.indexOf(QStringLiteral("CWD /"));
    ASSERT_GE(root, 0) << commands.join(u',').toStdString();
    EXPECT_EQ(commands.indexOf(QStringLiteral("CWD /mv/../../mv/国语")), root + 1) << commands.join(u',').toStdString();
}

TEST_F(DownTaskFtpTest, NamesTooLongForTheFilesystemAreShortened)
{
    // 100 Chinese letters: 300 bytes, more than a file name may hold.
    QString longName;
    for (int i = 0; i < 100; ++i)
        longName += QChar(0x4E00 + i);
    const QByteArray expected = MediaContent(Small.Number, Small.Size);
    {
        SCOPED_TRACE("task name");
        auto task = NewTask(Small);
        task->SetTaskName(longName);
        const QString dataName = QFileInfo(task->DownDataFile()).fileName();
        EXPECT_LE(QFile::encodeName(dataName).size(), 255);
        EXPECT_TRUE(dataName.endsWith(QStringLiteral(".td")));
        EXPECT_TRUE(longName.startsWith(dataName.chopped(3)));
        EXPECT_LE(QFile::encodeName(QFileInfo(task->TaskDataFile()).fileName()).size(), 255);
        ASSERT_TRUE(Run(*task));
        EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
        EXPECT_TRUE(FileBytes(Folder + QStringLiteral("990001.mpg")) == expected);
    }
    {
        SCOPED_TRACE("a 253-byte name already taken gets its (1) within the limit");
        const QString base = QString(249, u'a');
        const QString taken = base + QStringLiteral(".mpg");
        WriteData(Folder + taken, "other");
        auto task = NewTask(Small);
        task->SetTargetFile(taken);
        ASSERT_TRUE(Run(*task));
        EXPECT_TRUE(task->Completed()) << task->ErrorText().toStdString();
        EXPECT_EQ(task->TargetFile(), QString(248, u'a') + QStringLiteral("(1).mpg"));
        EXPECT_TRUE(FileBytes(Folder + task->TargetFile()) == expected);
        EXPECT_TRUE(FileBytes(Folder + taken) == "other");
    }
    {
        SCOPED_TRACE("a name that cannot be made to fit ends the task with a reason");
        auto task = NewTask(Small);
        task->SetTargetFile(QStringLiteral("x.") + QString(300, u'e'));
        task->Book();
        ASSERT_TRUE(Run(*task));
        EXPECT_FALSE(task->Completed());
        EXPECT_EQ(task->State(), dksError);  // not started again by the scheduler
        EXPECT_EQ(task->ErrorText(), QStringLiteral("下载的文件无法移到目标文件夹！"));
        EXPECT_EQ(QFileInfo(task->DownDataFile()).size(), Small.Size);  // kept
    }
}

// ------------------------------------------------------------- target checks

class DownTaskTargetTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InitDownloadResources();
        RepeatSpace = 0;
    }

    void TearDown() override
    {
        for (const QString &mount : Mounts)
            ::umount2(QFile::encodeName(mount).constData(), MNT_DETACH);
        FreeDownloadResources();
        SandboxTest::TearDown();
    }

    // A small tmpfs at Path; false when this process may not mount.
    bool MountTmpfs(const QString &Path, const char *Options)
    {
        QDir().mkpath(Path);
        if (::mount("tmpfs", QFile::encodeName(Path).constData(), "tmpfs", 0, Options) != 0)
            return false;
        Mounts << Path;
        return true;
    }

    // Runs a task toward Folder (it fails before any FTP) and answers its error.
    QString ErrorFor(const QString &TargetDir)
    {
        TTrace trace;
        TFtpTask task(&trace);
        task.SetTaskName(QStringLiteral("t"));
        task.SetTargetDir(TargetDir);
        task.SetPrepared(true);
        task.SetFileURL(QStringLiteral("/a/t.mpg"));
        TFtpAccount account;
        account.ServerIP = QStringLiteral("127.0.0.1");
        account.Port = ClosedPort();
        task.SetFtpAccount(account);
        task.Start();
        EXPECT_TRUE(WaitUntil([&] { return !task.HasDownloadThrd(); }, 20000));
        EXPECT_EQ(task.State(), dksError);
        LastClass = task.ErrorClass();
        LastHint = task.ErrorHint();
        return task.ErrorText();
    }

    QStringList Mounts;
    TFailureClass LastClass = TFailureClass::None;
    QString LastHint;
};

TEST_F(DownTaskTargetTest, FolderChecks)
{
    const QString file = WriteFile(QStringLiteral("plain-file"), "x");
    const struct { QString folder; const char *error; TFailureClass klass; QString named; } cases[] = {
        {QString(), "没有指定下载的目标路径！", TFailureClass::FolderNotWritable, QStringLiteral("设置")},
        {QStringLiteral("E:\\songs"), "驱动器E:不存在！", TFailureClass::FolderNotWritable,
         QStringLiteral("E:\\songs")},
        {file + QStringLiteral("/sub"), "指定的下载目标路径不正确！", TFailureClass::FolderNotWritable,
         file + QStringLiteral("/sub/")},
        // A folder that does not exist yet is created, then the transfer fails.
        {Root() + QStringLiteral("/new/deeper"), "访问服务器失败.", TFailureClass::ServerUnreachable,
         QStringLiteral("127.0.0.1")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        EXPECT_EQ(ErrorFor(c.folder), QString::fromUtf8(c.error));
        EXPECT_EQ(LastClass, c.klass);
        EXPECT_TRUE(LastHint.contains(c.named)) << LastHint.toStdString();
    }
    EXPECT_TRUE(QFileInfo(Root() + QStringLiteral("/new/deeper")).isDir());
}

TEST_F(DownTaskTargetTest, ReadOnlyFolder)
{
    // Root ignores permission bits; a read-only mount stops it as well.
    const QString folder = Root() + QStringLiteral("/readonly");
    if (!MountTmpfs(folder, "ro,size=1m"))
        GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
    EXPECT_EQ(ErrorFor(folder), QStringLiteral("文件夹只读！"));
    EXPECT_EQ(LastClass, TFailureClass::FolderNotWritable);
    EXPECT_TRUE(LastHint.contains(folder)) << LastHint.toStdString();
}

TEST_F(DownTaskTargetTest, NearlyFullFilesystem)
{
    const QString folder = Root() + QStringLiteral("/small");
    if (!MountTmpfs(folder, "size=4m"))
        GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
    // 4 MB free, below the default warning of 100 MB ...
    EXPECT_EQ(ErrorFor(folder), QStringLiteral("磁盘空间不足！"));
    // ... and enough for a warning of 2 MB (the check is in whole megabytes).
    SharedAppData->SetSetting(QStringLiteral("DiskFreeWarning"), QStringLiteral("2"));
    EXPECT_EQ(ErrorFor(folder), QStringLiteral("访问服务器失败."));
}
