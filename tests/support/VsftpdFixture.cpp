/*
 * Runs a real vsftpd as a child process and turns its log into a list of commands. Start lays out
 * the folders, writes the configuration, launches the server and polls the port until it accepts;
 * Put can then add files to the served folder, and Commands parses the log. Root, Put and Commands
 * take their paths from FFolder, which Start sets, so they need a Start first. Stop leaves the
 * folder in place, so the log can still be read afterwards.
 */
#include "VsftpdFixture.h"

#include "ChildProcess.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A port that was free a moment ago.
int FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    socklen_t length = sizeof address;
    // The port in address is still 0, so bind lets the kernel pick an unused one and getsockname
    // reads the choice back. When either call fails, 0 is returned.
    if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

// Whether something accepts connections on the port (and greets: vsftpd
// sends its banner at once, so a bare accept is enough here).
bool Accepts(int Port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(Port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

} // namespace

TVsftpd::TVsftpd() = default;

TVsftpd::~TVsftpd()
{
    Stop();
}

QString TVsftpd::Root() const
{
    return FFolder + QStringLiteral("/root");
}

bool TVsftpd::Start(const QString &Folder, int Port, const QString &CertFile, const QString &KeyFile)
{
    // Ends an earlier server of this object first, which frees its port for a restart on the same
    // number.
    Stop();
    FFolder = Folder;
    const QString empty = Folder + QStringLiteral("/empty");
    QDir().mkpath(empty);
    QDir().mkpath(Root());
    // The server drops to an unprivileged user inside its chroot: the served
    // folder must be readable by everybody and writable by nobody but root.
    for (const QString &path : {Folder, Root(), empty})
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    FPort = Port > 0 ? Port : FreePort();
    // background=NO keeps the server in the launched process, so the Running and Terminate calls
    // below act on the server itself. log_ftp_protocol needs xferlog_std_format=NO to write the
    // "FTP command" lines that Commands looks for.
    QStringList config = {
        QStringLiteral("listen=YES"),
        QStringLiteral("listen_ipv6=NO"),
        QStringLiteral("listen_address=127.0.0.1"),
        QStringLiteral("listen_port=%1").arg(FPort),
        QStringLiteral("background=NO"),
        QStringLiteral("anonymous_enable=YES"),
        QStringLiteral("no_anon_password=YES"),
        QStringLiteral("local_enable=NO"),
        QStringLiteral("write_enable=NO"),
        QStringLiteral("anon_root=") + Root(),
        QStringLiteral("ftp_username=ftp"),  // the package's user; its home must exist
        QStringLiteral("secure_chroot_dir=") + empty,
        QStringLiteral("seccomp_sandbox=NO"),
        QStringLiteral("isolate=NO"),
        QStringLiteral("isolate_network=NO"),
        QStringLiteral("log_ftp_protocol=YES"),
        QStringLiteral("xferlog_enable=YES"),
        QStringLiteral("xferlog_std_format=NO"),
        QStringLiteral("vsftpd_log_file=") + Folder + QStringLiteral("/vsftpd.log"),
        QStringLiteral("pasv_enable=YES"),
        QStringLiteral("port_enable=YES"),
    };
    if (!CertFile.isEmpty()) {
        // With require_ssl_reuse at its default, vsftpd refuses data connections that don't resume
        // the TLS session of the control connection; NO admits clients that open a new session.
        config << QStringLiteral("ssl_enable=YES") << QStringLiteral("allow_anon_ssl=YES")
               << QStringLiteral("force_anon_logins_ssl=YES") << QStringLiteral("force_anon_data_ssl=YES")
               << QStringLiteral("require_ssl_reuse=NO") << QStringLiteral("ssl_ciphers=HIGH")
               << QStringLiteral("rsa_cert_file=") + CertFile << QStringLiteral("rsa_private_key_file=") + KeyFile;
    }
    const QString configFile = Folder + QStringLiteral("/vsftpd.conf");
    QFile file(configFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        FLastError = QStringLiteral("cannot write ") + configFile;
        return false;
    }
    file.write(config.join(u'\n').toUtf8() + '\n');
    // Closing flushes the buffered text, which has to be on disk before vsftpd starts and reads
    // it.
    file.close();

    FProcess = std::make_unique<TChildProcess>();
    if (!FProcess->Start(QStringLiteral("/usr/sbin/vsftpd"), {configFile}, Folder + QStringLiteral("/vsftpd.out"))) {
        FLastError = FProcess->ErrorString();
        return false;
    }
    // The wait ends early when the process exits, say over a rejected option, so such a failure
    // doesn't use up the 5 s. The second Running check tells that exit apart from a server that
    // accepts.
    if (!WaitUntil([&] { return !FProcess->Running() || Accepts(FPort); }, 5000) || !FProcess->Running()) {
        QFile out(Folder + QStringLiteral("/vsftpd.out"));
        out.open(QIODevice::ReadOnly);
        FLastError = QStringLiteral("vsftpd did not come up: ") + QString::fromUtf8(out.readAll());
        Stop();
        return false;
    }
    return true;
}

void TVsftpd::Stop()
{
    if (!FProcess)
        return;
    if (FProcess->Running()) {
        FProcess->Terminate();
        if (!FProcess->WaitForFinished(3000))
            FProcess->Kill();
    }
    FProcess.reset();
}

bool TVsftpd::Put(const QString &RelativePath, const QByteArray &Content) const
{
    const QString path = Root() + u'/' + RelativePath;
    QDir dir = QFileInfo(path).absoluteDir();
    dir.mkpath(QStringLiteral("."));
    // Every folder between the root and the file must be searchable by the
    // server's unprivileged user.
    for (QString folder = dir.absolutePath(); folder.startsWith(Root()) && folder != Root();
         folder = QFileInfo(folder).absolutePath())
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                          | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool ok = file.write(Content) == Content.size();
    file.close();
    // Set explicitly because the mode of a newly created file depends on the umask of the test
    // process.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    return ok;
}

QStringList TVsftpd::Commands() const
{
    // The whole log is read on each call, so the result is cumulative; a caller that wants only
    // the newer commands must remember the earlier count.
    QFile file(FFolder + QStringLiteral("/vsftpd.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression line(QStringLiteral("FTP command: Client \"[^\"]*\", \"(.*)\"$"));
    QStringList result;
    for (const QString &text : QString::fromUtf8(file.readAll()).split(u'\n')) {
        const QRegularExpressionMatch match = line.match(text.trimmed());
        if (!match.hasMatch())
            continue;
        const QString command = match.captured(1);
        // Password lines are dropped from the list entirely, in either letter case. The fourth
        // letter matters: PASV doesn't match and stays.
        if (command.startsWith(QStringLiteral("PASS"), Qt::CaseInsensitive))
            continue;
        result << command;
    }
    return result;
}

bool TVsftpd::MakeCertificate(const QString &CertFile, const QString &KeyFile)
{
    TChildProcess openssl;
    // -nodes leaves the key without a passphrase, which vsftpd would otherwise need in order to
    // load it. The subjectAltName entry covers both the address and localhost, as TLS clients
    // match the host against it.
    if (!openssl.Start(QStringLiteral("/usr/bin/openssl"),
                       {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                        QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                        QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                        QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1"),
                        QStringLiteral("-keyout"), KeyFile, QStringLiteral("-out"), CertFile},
                       QStringLiteral("/dev/null")))
        return false;
    return openssl.WaitForFinished(30000) && openssl.NormalExit() && openssl.ExitCode() == 0
        && QFileInfo(CertFile).size() > 0 && QFileInfo(KeyFile).size() > 0;
}
