#pragma once
// A private vsftpd for tests: a child process with its own configuration,
// anonymous logins only, on 127.0.0.1 and a free port, serving the files of
// Root(). Every command it receives is logged; Commands() reads them back.
//
//   TVsftpd ftp;
//   ASSERT_TRUE(ftp.Start(folder)) << ftp.LastError().toStdString();
//   ftp.Put("mv/a.mpg", bytes);
//   ... connect to 127.0.0.1:ftp.Port() as "anonymous" ...
//   EXPECT_TRUE(ftp.Commands().contains("RETR a.mpg"));
//
// With Tls, explicit TLS (AUTH TLS) is required for the login and the data,
// with a self-signed certificate for 127.0.0.1 made by MakeCertificate.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class TChildProcess;

class TVsftpd
{
public:
    TVsftpd();
    ~TVsftpd();
    TVsftpd(const TVsftpd &) = delete;
    TVsftpd &operator=(const TVsftpd &) = delete;

    // Starts vsftpd with its files below Folder (created). Port 0 takes a free
    // port; a given port lets a test restart a server where clients know it.
    // CertFile/KeyFile (PEM): explicit TLS is required. False, with
    // LastError, when it did not come up within 5 s.
    bool Start(const QString &Folder, int Port = 0, const QString &CertFile = QString(),
               const QString &KeyFile = QString());
    // Stops it by its process id and waits for it. Safe to call twice.
    void Stop();

    int Port() const { return FPort; }
    // The folder served as "/".
    QString Root() const;
    // Writes a file below Root() (folders created, readable by the server).
    bool Put(const QString &RelativePath, const QByteArray &Content) const;
    // The commands received so far, in order: "USER anonymous", "CWD /", ...
    // ("PASS" with its argument left out).
    QStringList Commands() const;
    QString LastError() const { return FLastError; }

    // A self-signed certificate and key for 127.0.0.1 and localhost in
    // CertFile and KeyFile; false when openssl failed.
    static bool MakeCertificate(const QString &CertFile, const QString &KeyFile);

private:
    std::unique_ptr<TChildProcess> FProcess;
    QString FFolder;
    int FPort = 0;
    QString FLastError;
};
